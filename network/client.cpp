/*
 * Builds client endpoints and opens connections on them. Both endpoint makers assemble the same
 * client setup, hand it to the engine with a bind address or an open socket, and pass the result
 * through one helper that converts an engine error and logs the local address. They give no server
 * setup, so such an endpoint dials out and accepts nothing. connect_to_server then works in two
 * steps on an endpoint: it starts the connection and awaits its handshake, with a separate error
 * text for each step.
 */
#include "network/client.hpp"

#include "base/log.hpp"

namespace vz::network {

namespace {

constexpr std::string_view kClientTarget = "vuzeruduze_network::client";

NetResult<ClientConfig> client_config(const NetworkConfig& config) {
    auto client = build_client_config();
    if (!client) return std::unexpected(client.error());
    auto transport = build_transport_config(config);
    if (!transport) return std::unexpected(transport.error());
    // Must come before setup() is called: setup() copies the transport settings, so a later
    // install() would not reach the endpoint.
    client->install(*transport);
    return client;
}

NetResult<quic::Endpoint> finish(quic::Result<quic::Endpoint> ep, const NetworkConfig& config) {
    if (!ep) return std::unexpected(NetworkError::connection_failed("bind failed: " + ep.error().text()));
    auto local = ep->local_address();
    // The configured address is logged when the endpoint reports port 0.
    log::debug(kClientTarget, "QUIC client created",
               {{"local_addr", quic::to_string(local.port() ? local : config.bind_addr)}});
    return std::move(*ep);
}

}  // namespace

NetResult<quic::Endpoint> create_client_endpoint(const NetworkConfig& config) {
    auto client = client_config(config);
    if (!client) return std::unexpected(client.error());
    auto ep = quic::Endpoint::bind(config.bind_addr, /*dual_stack=*/true, client->setup(), std::nullopt);
    return finish(std::move(ep), config);
}

NetResult<quic::Endpoint> create_client_endpoint_on(boost::asio::ip::udp::socket socket,
                                                    const NetworkConfig& config) {
    auto client = client_config(config);
    if (!client) return std::unexpected(client.error());
    auto ep = quic::Endpoint::adopt(std::move(socket), client->setup(), std::nullopt);
    return finish(std::move(ep), config);
}

quic::Result<quic::Connection> quic_connect(quic::Endpoint& endpoint, const quic::UdpAddress& addr) {
    return endpoint.connect(addr, kProtocolId);
}

// The endpoint comes by value, so the coroutine holds its own handle while it is suspended in the
// handshake.
quic::Task<NetResult<PeerConnection>> connect_to_server(quic::Endpoint endpoint, quic::UdpAddress addr) {
    auto conn = quic_connect(endpoint, addr);
    if (!conn)
        co_return std::unexpected(NetworkError::connection_failed("connect initiation failed: " + conn.error().text()));
    auto hs = co_await conn->handshake();
    if (!hs) co_return std::unexpected(NetworkError::connection_failed("connect failed: " + hs.error().text()));
    log::debug(kClientTarget, "connected to server", {{"remote_addr", quic::to_string(addr)}});
    co_return PeerConnection{*conn, conn->remote_address()};
}

}  // namespace vz::network
