/*
 * Builds the TLS and transport configuration of both roles and turns the library's errors into
 * text. The client and server builders first run the one-time TLS library setup, then create their
 * crypto object for the same protocol name, and leave the transport settings at their defaults.
 * build_transport_config is a separate step that checks, clamps and narrows the caller's numbers;
 * its result takes effect once it is installed in one of the two configurations.
 */
#include "network/config.hpp"

#include "base/log.hpp"
#include "network/quic/tls.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <mutex>

namespace vz::network {

namespace {

constexpr std::string_view kConfigTarget = "vuzeruduze_network::config";
constexpr unsigned kCertValidDays = 3650;
constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
// Durations are handed to the engine in nanoseconds; longer ones are clamped (about 95 years).
constexpr uint64_t kMaxDurationMs = 3'000'000'000'000;

// Installs the TLS library's process-wide defaults once; later calls change nothing.
void install_provider() {
    static std::once_flag once;
    // Concurrent first callers wait here until the initialisation has finished, so no builder goes
    // on with it half done.
    std::call_once(once, [] { gnutls_global_init(); });
}

}  // namespace

std::string NetworkError::text() const {
    switch (kind_) {
        case Kind::ConnectionFailed: return "connection failed: " + message_;
        case Kind::StreamError: return "stream error: " + message_;
        case Kind::NatTraversalFailed: return "NAT traversal failed";
        case Kind::StunError: return "STUN error: " + message_;
        case Kind::RelayError: return "relay error: " + message_;
        case Kind::Timeout: return "timeout";
    }
    // The switch covers every kind, so this is reached only by a value outside the enum.
    return message_;
}

const std::vector<uint8_t>& ServerConfig::certificate_der() const { return crypto->certificate_der(); }

NetResult<ClientConfig> build_client_config() {
    install_provider();
    auto crypto = quic::ClientCrypto::create({std::string(kProtocolId)});
    if (!crypto) return std::unexpected(NetworkError::connection_failed("QUIC config failed: " + crypto.error()));
    ClientConfig config;
    config.crypto = std::move(*crypto);
    config.verifier = std::make_shared<SkipServerVerification>();
    log::debug(kConfigTarget, "built client config (skip server verification)");
    return config;
}

NetResult<ServerConfig> build_server_config() {
    install_provider();
    auto cert = quic::make_self_signed(std::string(kProtocolId), kCertValidDays);
    if (!cert) return std::unexpected(NetworkError::connection_failed(cert.error()));
    auto crypto = quic::ServerCrypto::create(std::move(cert->cert_der), cert->key_pkcs8_der,
                                             {std::string(kProtocolId)}, /*alpn_mandatory=*/true);
    if (!crypto) return std::unexpected(NetworkError::connection_failed(crypto.error()));
    ServerConfig config;
    config.crypto = std::move(*crypto);
    log::debug(kConfigTarget, "built server config with self-signed certificate");
    return config;
}

NetResult<TransportConfig> build_transport_config(const NetworkConfig& config) {
    // The limit is that of a QUIC variable-length integer. 2^62 - 1 ms passes here and is clamped
    // below; 2^62 ms is refused.
    if (config.idle_timeout_ms > kMaxVarint)
        return std::unexpected(NetworkError::connection_failed(fmt::format(
            "invalid idle timeout {}ms: value must be below 2^62 (largest encodable: {})",
            config.idle_timeout_ms, kMaxVarint)));
    TransportConfig t;
    auto& s = t.settings;
    // The clamp keeps the later conversion to nanoseconds within 64 bits: 3e12 ms times 1e6 is
    // 3e18, below 2^63. The keep-alive interval has no range error and is just clamped.
    s.idle_timeout_ms = std::min(config.idle_timeout_ms, kMaxDurationMs);
    s.keep_alive_ms = std::min(config.keep_alive_interval_ms, kMaxDurationMs);
    // Higher bits are dropped, not saturated: 2^32 + 5 becomes 5, and 2^32 becomes 0 streams.
    s.max_bidi_streams = static_cast<uint32_t>(config.max_concurrent_bidi_streams & 0xffffffffu);
    s.max_uni_streams = static_cast<uint32_t>(config.max_concurrent_uni_streams & 0xffffffffu);
    s.stream_receive_window = 1'250'000;
    // The largest encodable value means the connection as a whole does not hold the peer back; the
    // per-stream window does.
    s.connection_receive_window = kMaxVarint;
    s.send_window = 10'000'000;
    s.initial_rtt_ms = 333;
    s.max_udp_payload = 1452;
    s.pmtud = true;
    s.gso = true;
    s.handshake_buffer = 16'384;
    return t;
}

}  // namespace vz::network
