/*
 * Turns a QUIC connection into an authenticated link by running the handshake over one
 * bidirectional stream. establish_secure_link wraps the connection in a QuicControlDuplex and
 * gives it to the network layer. Reads and writes both pass through ensure_stream, so the first of
 * them obtains the stream and later ones reuse it. QUIC errors become DuplexError on the way up.
 */
#include "core/secure_link.hpp"

namespace vz::core {

namespace quic = network::quic;
using network::DuplexError;
using network::DuplexResult;

namespace {
DuplexError duplex_error(const quic::Error& e) {
    switch (e.kind) {
        case quic::Error::Kind::Finished:
            return {DuplexError::Kind::EndOfStream, e.message};
        case quic::Error::Kind::Reset:
            return {DuplexError::Kind::Reset, e.message};
        default:
            return {DuplexError::Kind::Failed, e.message};
    }
}
}  // namespace

async::Task<DuplexResult<>> QuicControlDuplex::ensure_stream() {
    if (closed_)
        co_return std::unexpected(DuplexError{DuplexError::Kind::Failed, "stream released"});
    if (stream_) co_return DuplexResult<>{};
    auto conn = connection_;
    if (opener_) {
        auto s = co_await conn.open_bidi();
        if (!s) co_return std::unexpected(duplex_error(s.error()));
        stream_.emplace(std::move(*s));
    } else {
        // QUIC shows a stream to the peer only once a frame for it arrives, so this wait lasts
        // until the initiator has sent something.
        auto s = co_await conn.accept_bidi();
        if (!s) co_return std::unexpected(duplex_error(s.error()));
        stream_.emplace(std::move(*s));
    }
    co_return DuplexResult<>{};
}

async::Task<DuplexResult<>> QuicControlDuplex::write_all(std::span<const uint8_t> bytes) {
    auto ready = co_await ensure_stream();
    if (!ready) co_return ready;
    auto w = co_await stream_->send.write(bytes);
    if (!w) co_return std::unexpected(duplex_error(w.error()));
    co_return DuplexResult<>{};
}

async::Task<DuplexResult<>> QuicControlDuplex::read_exact(std::span<uint8_t> out) {
    auto ready = co_await ensure_stream();
    if (!ready) co_return ready;
    auto r = co_await stream_->recv.read_exact(out);
    if (!r) co_return std::unexpected(duplex_error(r.error()));
    co_return DuplexResult<>{};
}

void QuicControlDuplex::close() {
    // Set along with dropping the stream: otherwise the next read or write would find no stream
    // and ensure_stream would obtain a second one.
    closed_ = true;
    stream_.reset();  // the send half finishes after its queued bytes, the receive half stops
}

async::Task<std::expected<SecureLink, std::string>> establish_secure_link(
    quic::Connection connection, crypto::DeviceIdentity identity, crypto::HandshakeRole role,
    network::HandshakeOptions options) {
    auto remote = quic::to_string(connection.remote_address());
    // The duplex gets its own copy of the connection, which leaves `connection` usable for the
    // link once the handshake is done.
    std::unique_ptr<network::Duplex> control =
        std::make_unique<QuicControlDuplex>(connection, role == crypto::HandshakeRole::Initiator);
    auto handshake = network::establish_secure_connection(std::move(control), std::move(identity),
                                                          role, std::move(options));
    auto secure = co_await std::move(handshake);
    if (!secure) co_return std::unexpected(secure.error().text());
    SecureLink link{std::move(connection), std::move(*secure), std::move(remote)};
    co_return link;
}

}  // namespace vz::core
