/*
 * Runs a three-message Noise exchange over a duplex and turns its outcome into a session key, the
 * peer's fingerprint and a ready transport. establish_secure_connection creates the Noise state,
 * runs exchange under one deadline, releases the stream whatever the outcome, and then derives the
 * key. The two roles mirror each other: where one sends the other receives, so a step moved on one
 * side leaves both waiting or failing. The Noise state is passed by reference through the helpers
 * and advances with each message.
 */
#include "network/connection.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "crypto/blake3.hpp"

namespace vz::network {
namespace {

using crypto::HandshakeRole;
using crypto::NoiseHandshake;

constexpr std::string_view kConnectionTarget = "vuzeruduze_network::connection";

std::unexpected<NetworkError> failed(std::string text) {
    return std::unexpected(NetworkError::connection_failed(std::move(text)));
}

// One handshake message out: Noise, then one frame.
async::Task<NetResult<>> send_message(Duplex& control, NoiseHandshake& hs, int number) {
    auto msg = crypto::noise_write_message(hs);
    if (!msg) co_return failed(fmt::format("noise msg{} write: {}", number, msg.error().text()));
    auto written = co_await write_frame(control, *msg);
    if (!written) co_return std::unexpected(written.error());
    co_return NetResult<>{};
}

// One handshake message in: one frame, then Noise. Any payload is ignored.
async::Task<NetResult<>> receive_message(Duplex& control, NoiseHandshake& hs, int number) {
    auto frame = co_await read_frame(control);
    if (!frame) co_return std::unexpected(frame.error());
    // A successful read without a frame means that the stream ended; before message 3 is through,
    // that is a failure.
    if (!*frame) co_return failed("stream closed during handshake");
    auto payload = crypto::noise_read_message(hs, ***frame);
    if (!payload)
        co_return failed(fmt::format("noise msg{} read: {}", number, payload.error().text()));
    co_return NetResult<>{};
}

// The responder's read of the initiator's message `number`, after the stream's type byte for the
// first.
async::Task<NetResult<>> read_initiator_message(Duplex& control, NoiseHandshake& hs, int number) {
    // The initiator writes the type byte once, when it opens the stream, so message 3 arrives
    // without one.
    if (number == 1) {
        auto type = co_await read_stream_type(control);
        if (!type) co_return std::unexpected(type.error());
        if (*type != StreamType::Control)
            co_return failed(fmt::format("expected Control stream, got {}", to_string(*type)));
    }
    auto got = co_await receive_message(control, hs, number);
    co_return got;
}

// The same within the options' limit per message; tells the options' observer when it is in.
async::Task<NetResult<>> receive_initiator_message(Duplex& control, NoiseHandshake& hs, int number,
                                                   const HandshakeOptions& options) {
    NetResult<> got;
    // With a limit of 5 s, the type byte and message 1 share one span of 5 s, and message 3 gets a
    // new one. Zero selects the plain read below, bounded just by the overall deadline.
    if (options.message_timeout > std::chrono::steady_clock::duration::zero()) {
        auto read = read_initiator_message(control, hs, number);
        auto bounded_read = async::with_timeout(std::move(read), options.message_timeout);
        auto bounded = co_await std::move(bounded_read);
        // Two results are nested: the outer one is empty when time ran out, the inner one carries
        // the read's own error.
        if (!bounded)
            co_return failed(
                fmt::format("Noise handshake timed out waiting for message {}", number));
        got = std::move(*bounded);
    } else {
        auto read = read_initiator_message(control, hs, number);
        got = co_await std::move(read);
    }
    // The observer is told after a successful read and before the next step, so it sees 1 before
    // message 2 is written.
    if (got && options.on_message) options.on_message(number);
    co_return got;
}

// Everything that runs under the deadline: the stream's type byte and the three messages.
async::Task<NetResult<>> exchange(Duplex& control, NoiseHandshake& hs, HandshakeRole role,
                                  const HandshakeOptions& options) {
    if (role == HandshakeRole::Initiator) {
        auto opened = co_await write_stream_type(control, StreamType::Control);
        if (!opened) co_return std::unexpected(opened.error());
        auto m1 = co_await send_message(control, hs, 1);
        if (!m1) co_return m1;
        auto m2 = co_await receive_message(control, hs, 2);
        if (!m2) co_return m2;
        auto m3 = co_await send_message(control, hs, 3);
        if (!m3) co_return m3;
        // Message 3 was the last use of the stream. The caller closes it again, which a duplex
        // accepts.
        control.close();
        log::debug(kConnectionTarget, "initiator handshake complete");
    } else {
        auto m1 = co_await receive_initiator_message(control, hs, 1, options);
        if (!m1) co_return m1;
        auto m2 = co_await send_message(control, hs, 2);
        if (!m2) co_return m2;
        auto m3 = co_await receive_initiator_message(control, hs, 3, options);
        if (!m3) co_return m3;
        control.close();
        log::debug(kConnectionTarget, "responder handshake complete");
    }
    co_return NetResult<>{};
}

}  // namespace

std::array<uint8_t, 32> derive_session_key(const crypto::Key32& split_key,
                                           std::span<const uint8_t> handshake_hash) {
    // Both peers must feed the same bytes in the same order, label first and hash second. A change
    // to either gives the two ends different keys.
    crypto::Blake3Hasher hasher(split_key);
    hasher.update(kSessionKeyLabel);
    hasher.update(handshake_hash);
    return hasher.finalize();
}

async::Task<NetResult<SecureConnection>> establish_secure_connection(
    std::unique_ptr<Duplex> control, crypto::DeviceIdentity identity, HandshakeRole role,
    HandshakeOptions options) {
    auto hs = crypto::NoiseHandshake::create(role, identity.secret_key);
    if (!hs) co_return failed("noise init: " + hs.error().text());

    // The task keeps references to the duplex, the Noise state and the options. All three live in
    // this coroutine's frame and outlast the await below.
    auto steps = exchange(*control, *hs, role, options);
    auto done = co_await async::with_timeout(std::move(steps), options.timeout);
    // Runs before the result is looked at, so a timeout or an error releases the stream just as
    // success does.
    control->close();
    control.reset();
    if (!done) co_return failed("Noise handshake timed out (30s)");
    if (!*done) co_return std::unexpected(done->error());

    auto outcome = crypto::noise_into_transport(std::move(*hs));
    if (!outcome) co_return failed("noise transport: " + outcome.error().text());

    SecureConnection conn;
    conn.is_initiator = outcome->is_initiator;
    conn.remote_fingerprint = crypto::compute_fingerprint(outcome->remote_static);
    // first(32) below needs at least 32 bytes. A longer hash is cut to its first 32.
    if (outcome->handshake_hash.size() < 32)
        co_return failed("key derivation: " + crypto::CryptoError::invalid_key_material().text());
    // Both roles use the initiator's key, so they arrive at the same session key; the role flag
    // given to the transport is what differs between them.
    conn.session_key =
        derive_session_key(outcome->initiator_key, std::span(outcome->handshake_hash).first(32));
    conn.transport = crypto::SecureTransport(conn.session_key, conn.is_initiator);

    log::debug(kConnectionTarget, "VuzeRuduze connection established",
               {{"remote_fingerprint", conn.remote_fingerprint}});
    co_return conn;
}

}  // namespace vz::network
