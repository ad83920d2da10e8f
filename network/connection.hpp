#pragma once
// The secure connection: one Noise XX handshake (Noise_XX_25519_ChaChaPoly_BLAKE2s) over the
// connection's Control stream, under one deadline, giving both peers the same session key and
// each the other's device fingerprint.
//
// The handshake runs on a Duplex that stands for the Control stream: the initiator (the viewer)
// writes the stream-type byte and the three messages go as frames; the responder (the host)
// reads and checks the type byte first. The handshake does not judge the remote key: callers
// compare `remote_fingerprint` and decide.
//
// On a QUIC connection the duplex is a bidirectional stream that is opened by the initiator's
// first write and accepted by the responder's first read, so opening and accepting count
// against the deadline as the reads and writes do.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "crypto/identity.hpp"
#include "crypto/noise.hpp"
#include "crypto/transport.hpp"
#include "network/streams.hpp"

namespace vz::network {

inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// The label the session key is derived for; the same in every build that talks to another.
inline constexpr std::string_view kSessionKeyLabel = "vuzeruduze-aes256gcm-v1";
static_assert(kSessionKeyLabel.size() == 23);

struct SecureConnection {
    // From session_key and is_initiator (the all-zero key only in a default-made value).
    crypto::SecureTransport transport{std::array<uint8_t, 32>{}, true};
    std::array<uint8_t, 32> session_key{};  // every channel key is derived from it
    std::string remote_fingerprint;         // of the peer's static public key
    bool is_initiator = false;
};

struct HandshakeOptions {
    // The whole exchange (opening or accepting the stream and the three messages) must finish
    // within this time. Tests shorten it; the program uses the default.
    std::chrono::steady_clock::duration timeout = kHandshakeTimeout;
    // The responder's longest wait for each message of the initiator (the stream's type byte
    // with message 1, then message 3), within the whole deadline; zero: no such limit. A peer
    // that goes silent half-way is then let go after a few of its round trips, not at the end.
    std::chrono::steady_clock::duration message_timeout{};
    // Called on the responder after each message of the initiator has been read (1, then 3).
    std::function<void(int)> on_message{};
};

// Runs the handshake for `role` with the identity's secret key as the static key, on `control`,
// which it takes over and releases when its last message is written or read. Errors are
// ConnectionFailed ("noise init: ...", "expected Control stream, got ...", "stream closed during
// handshake", "noise msgN write: ..." / "noise msgN read: ...", "Noise handshake timed out (30s)",
// "Noise handshake timed out waiting for message N",
// "noise transport: ...", "key derivation: ...") or the stream helpers' StreamError unchanged.
async::Task<NetResult<SecureConnection>> establish_secure_connection(
    std::unique_ptr<Duplex> control, crypto::DeviceIdentity identity, crypto::HandshakeRole role,
    HandshakeOptions options = {});

// The session key: BLAKE3 keyed with the first key of the Noise Split(), over the label followed
// by the handshake hash.
std::array<uint8_t, 32> derive_session_key(const crypto::Key32& split_key,
                                           std::span<const uint8_t> handshake_hash);

}  // namespace vz::network
