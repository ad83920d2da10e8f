#pragma once
// The viewer's side: a client endpoint and connections to a peer.
#include "network/config.hpp"

#include <boost/asio/ip/udp.hpp>

namespace vz::network {

// Binds a client endpoint at config.bind_addr (an IPv6 address is made dual-stack when the
// system allows). Its connections use the client configuration with the config's transport.
NetResult<quic::Endpoint> create_client_endpoint(const NetworkConfig& config);
// The same on a UDP socket the caller bound (the relay path); the endpoint takes it over.
NetResult<quic::Endpoint> create_client_endpoint_on(boost::asio::ip::udp::socket socket,
                                                    const NetworkConfig& config);

// Starts a connection with the server name "vuzeruduze" under the endpoint's default client
// configuration; the handshake is awaited with Connection::handshake().
quic::Result<quic::Connection> quic_connect(quic::Endpoint& endpoint, const quic::UdpAddress& addr);

// Connects and waits for the handshake ("connect initiation failed: ", "connect failed: ").
quic::Task<NetResult<PeerConnection>> connect_to_server(quic::Endpoint endpoint,
                                                        quic::UdpAddress addr);

}  // namespace vz::network
