#pragma once
// An authenticated connection: the QUIC connection with the secure channel that the
// Noise handshake over its Control stream produced.
#include <expected>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "crypto/identity.hpp"
#include "crypto/noise.hpp"
#include "network/connection.hpp"
#include "network/duplex.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

struct SecureLink {
    network::quic::Connection connection;
    network::SecureConnection secure;
    std::string remote_addr;  // "1.2.3.4:5678", "[::1]:5678"
};

// The Control stream as the handshake sees it. The initiator opens the bidirectional stream and
// the responder accepts the peer's first one, both on the first read or write, so that the
// handshake's deadline covers that wait too.
class QuicControlDuplex final : public network::Duplex {
  public:
    QuicControlDuplex(network::quic::Connection connection, bool opener)
        : connection_(std::move(connection)), opener_(opener) {}

    async::Task<network::DuplexResult<>> write_all(std::span<const uint8_t> bytes) override;
    async::Task<network::DuplexResult<>> read_exact(std::span<uint8_t> out) override;
    void close() override;

  private:
    async::Task<network::DuplexResult<>> ensure_stream();

    network::quic::Connection connection_;
    bool opener_;
    bool closed_ = false;
    std::optional<network::quic::BidiStream> stream_;
};

// Runs the handshake on the connection. The error is the connection layer's text
// ("connection failed: ...").
async::Task<std::expected<SecureLink, std::string>> establish_secure_link(
    network::quic::Connection connection, crypto::DeviceIdentity identity,
    crypto::HandshakeRole role, network::HandshakeOptions options = {});

}  // namespace vz::core
