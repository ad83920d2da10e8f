/*
 * Builds QUIC server endpoints and takes connections from them. Both ways of making an endpoint
 * first turn the NetworkConfig into server settings, then pass the bound or adopted endpoint
 * through one helper that reads its address and maps the error. Connections come out either
 * through one call that accepts and waits for the handshake, or through a separate step that takes
 * an already accepted attempt and puts a time limit on its handshake.
 */
#include "network/server.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace vz::network {

namespace {

constexpr std::string_view kServerTarget = "vuzeruduze_network::server";

NetResult<ServerConfig> server_config(const NetworkConfig& config) {
    auto server = build_server_config();
    if (!server) return std::unexpected(server.error());
    auto transport = build_transport_config(config);
    if (!transport) return std::unexpected(transport.error());
    server->install(*transport);
    return server;
}

NetResult<ServerEndpoint> finish(quic::Result<quic::Endpoint> ep) {
    if (!ep) return std::unexpected(NetworkError::connection_failed("bind failed: " + ep.error().text()));
    // Read from the endpoint, not from the config: a bind to port 0 gets its real port from the
    // system.
    auto local = ep->local_address();
    log::debug(kServerTarget, "QUIC server listening", {{"local_addr", quic::to_string(local)}});
    return ServerEndpoint{std::move(*ep), local};
}

}  // namespace

quic::Task<NetResult<ServerEndpoint>> create_server_endpoint(NetworkConfig config) {
    auto server = server_config(config);
    if (!server) co_return std::unexpected(server.error());
    auto ep = quic::Endpoint::bind(config.bind_addr, /*dual_stack=*/false, std::nullopt, server->setup());
    co_return finish(std::move(ep));
}

// The socket is held by value, so a settings error closes it when the parameter is destroyed.
NetResult<ServerEndpoint> create_server_endpoint_on(boost::asio::ip::udp::socket socket,
                                                    const NetworkConfig& config) {
    auto server = server_config(config);
    if (!server) return std::unexpected(server.error());
    auto ep = quic::Endpoint::adopt(std::move(socket), std::nullopt, server->setup());
    return finish(std::move(ep));
}

quic::Task<NetResult<std::optional<PeerConnection>>> accept_connection(quic::Endpoint endpoint) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return std::optional<PeerConnection>{};
    // No limit applies here, so a slow handshake holds this call back; with finish_accept the
    // caller can accept further attempts meanwhile.
    auto hs = co_await incoming->handshake();
    if (!hs) co_return std::unexpected(NetworkError::connection_failed("accept failed: " + hs.error().text()));
    auto remote = incoming->remote_address();
    log::debug(kServerTarget, "accepted connection", {{"remote_addr", quic::to_string(remote)}});
    co_return std::optional<PeerConnection>(PeerConnection{*incoming, remote});
}

quic::Task<NetResult<PeerConnection>> finish_accept(quic::Connection connection,
                                                    std::chrono::steady_clock::duration deadline) {
    auto wait = connection.handshake();
    auto bounded = async::with_timeout(std::move(wait), deadline);
    auto hs = co_await std::move(bounded);
    if (!hs) {
        // The limit applies to the waiting; closing the attempt is a separate step, done here and
        // after a failed handshake.
        connection.close(0, "handshake timed out");
        // The cast drops fractions: the default reads as 10s, 1500 ms would read as 1s.
        co_return std::unexpected(NetworkError::connection_failed(fmt::format(
            "accept failed: QUIC handshake timed out ({}s)",
            std::chrono::duration_cast<std::chrono::seconds>(deadline).count())));
    }
    if (!*hs) {
        connection.close(0, "handshake failed");
        co_return std::unexpected(
            NetworkError::connection_failed("accept failed: " + hs->error().text()));
    }
    // Taken before the connection is moved into the result.
    auto remote = connection.remote_address();
    log::debug(kServerTarget, "accepted connection", {{"remote_addr", quic::to_string(remote)}});
    co_return PeerConnection{std::move(connection), remote};
}

void close_connection(quic::Connection& connection) { connection.close(0, "connection closed"); }

void close_server(quic::Endpoint& endpoint) {
    endpoint.close(0, "server shutdown");
    log::debug(kServerTarget, "QUIC server closed");
}

}  // namespace vz::network
