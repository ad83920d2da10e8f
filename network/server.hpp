#pragma once
// The host's side: the listening endpoint, accepting connections, closing.
#include "network/config.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>

namespace vz::network {

struct ServerEndpoint {
    quic::Endpoint endpoint;
    quic::UdpAddress local_addr;
};

// Binds the listening endpoint at config.bind_addr with a fresh server configuration.
quic::Task<NetResult<ServerEndpoint>> create_server_endpoint(NetworkConfig config);
// The same on a UDP socket the caller bound (the relay path); the endpoint takes it over.
NetResult<ServerEndpoint> create_server_endpoint_on(boost::asio::ip::udp::socket socket,
                                                    const NetworkConfig& config);

// The next established incoming connection; nothing once the endpoint is closed; an error
// ("accept failed: ...") when one attempt fails (the endpoint stays usable).
quic::Task<NetResult<std::optional<PeerConnection>>> accept_connection(quic::Endpoint endpoint);

// How long an incoming connection may take to finish its QUIC handshake.
inline constexpr std::chrono::seconds kAcceptHandshakeTimeout{10};

// Waits, at most `deadline`, for the QUIC handshake of one incoming connection attempt (from
// Endpoint::accept). On failure or time-out ("accept failed: ...") the attempt is closed.
quic::Task<NetResult<PeerConnection>> finish_accept(
    quic::Connection connection,
    std::chrono::steady_clock::duration deadline = kAcceptHandshakeTimeout);

// Closes with code 0 and "connection closed"; never waits. Idempotent.
void close_connection(quic::Connection& connection);
// Closes every connection with code 0 and "server shutdown" and stops accepting; never waits.
void close_server(quic::Endpoint& endpoint);

}  // namespace vz::network
