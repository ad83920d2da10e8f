#pragma once
// QUIC and TLS configuration of every endpoint, and the network library's error type.
//
// Order of use: build_client_config / build_server_config, then build_transport_config from a
// NetworkConfig, then install() the transport settings, then create the endpoint
// (network/client.hpp, network/server.hpp).
#include "network/quic/engine.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::network {

// The application protocol (ALPN) and the TLS server name of every connection.
inline constexpr std::string_view kProtocolId = "vuzeruduze";

// The error type of the whole network library.
class NetworkError {
public:
    enum class Kind { ConnectionFailed, StreamError, NatTraversalFailed, StunError, RelayError, Timeout };

    static NetworkError connection_failed(std::string m) { return {Kind::ConnectionFailed, std::move(m)}; }
    static NetworkError stream_error(std::string m) { return {Kind::StreamError, std::move(m)}; }
    static NetworkError nat_traversal_failed() { return {Kind::NatTraversalFailed, {}}; }
    static NetworkError stun_error(std::string m) { return {Kind::StunError, std::move(m)}; }
    static NetworkError relay_error(std::string m) { return {Kind::RelayError, std::move(m)}; }
    static NetworkError timeout() { return {Kind::Timeout, {}}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }  // the payload text
    std::string text() const;                                 // "connection failed: ..."
    bool operator==(const NetworkError&) const = default;

private:
    NetworkError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

template <class T = void>
using NetResult = std::expected<T, NetworkError>;

// Transport settings of one endpoint.
struct NetworkConfig {
    boost::asio::ip::udp::endpoint bind_addr{boost::asio::ip::address_v4::any(), 0};
    uint64_t idle_timeout_ms = 90'000;
    uint64_t keep_alive_interval_ms = 15'000;
    uint64_t max_concurrent_bidi_streams = 16;  // low 32 bits used
    uint64_t max_concurrent_uni_streams = 32;   // low 32 bits used
};

// The QUIC transport settings built from a NetworkConfig.
struct TransportConfig {
    quic::TransportSettings settings;
};

// The client's server-certificate verifier: accepts every certificate and signature. It names
// the signature schemes the client announces.
struct SkipServerVerification {
    static constexpr std::string_view name() { return "SkipServerVerification"; }
    // TLS code points, in the order announced.
    static constexpr uint16_t kSchemes[9] = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                             0x0804, 0x0601, 0x0501, 0x0401};
};

struct ClientConfig {
    std::shared_ptr<const quic::ClientCrypto> crypto;
    std::shared_ptr<const SkipServerVerification> verifier;
    uint32_t quic_version = 1;
    quic::TransportSettings transport;  // the engine's defaults until install()

    void install(const TransportConfig& t) { transport = t.settings; }
    quic::ClientSetup setup() const { return {crypto, transport}; }
};

struct ServerConfig {
    std::shared_ptr<const quic::ServerCrypto> crypto;
    quic::TransportSettings transport;

    void install(const TransportConfig& t) { transport = t.settings; }
    quic::ServerSetup setup() const { return {crypto, transport}; }
    const std::vector<uint8_t>& certificate_der() const;
};

NetResult<ClientConfig> build_client_config();
// A new ECDSA P-256 key and self-signed certificate on every call.
NetResult<ServerConfig> build_server_config();
NetResult<TransportConfig> build_transport_config(const NetworkConfig& config);

// A connection together with the peer's address as the connection reports it.
struct PeerConnection {
    quic::Connection connection;
    quic::UdpAddress remote_addr;
};

}  // namespace vz::network
