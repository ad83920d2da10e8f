#pragma once
// The relay path of both roles. A viewer first tries the host's address directly for a short
// while; when that fails it asks the rendezvous server for a relay allocation, announces a fresh
// UDP socket to the relay with the init datagram and runs QUIC over that socket. A host announces
// its own fresh socket to its side of the relay and accepts the one viewer that comes through.
// Log target: "vuzeruduze_network::relay_client".
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "network/config.hpp"
#include "network/server.hpp"
#include "network/signaling.hpp"

namespace vz::network {

inline constexpr std::string_view kRelayClientLogTarget = "vuzeruduze_network::relay_client";

// How long the viewer's direct attempt may take (connect and QUIC/TLS handshake).
inline constexpr std::chrono::milliseconds kDirectAttemptLimit{4000};
// How long the host waits for the viewer's first packet on its relay socket.
inline constexpr std::chrono::milliseconds kRelayAcceptWait{30000};
// The pause between the host's init datagram and its endpoint.
inline constexpr std::chrono::milliseconds kRelayHostInitPause{50};

// A signaling failure as the network library reports it (same kind, same text).
NetworkError to_network_error(const SignalingError& e);

struct RelayedConnection {
    PeerConnection peer;
    bool relayed = false;
};

// Direct first (at most `direct_limit`), then through a relay the rendezvous server allocates
// over `signaling`. The direct failure is only logged; the result carries the relay path's error.
async::Task<NetResult<RelayedConnection>> connect_with_relay_fallback(
    quic::UdpAddress peer_addr, NetworkConfig config, SignalingConnection& signaling,
    std::string requester_id, std::string target_id, std::string peer_id,
    std::chrono::milliseconds direct_limit = kDirectAttemptLimit);

// A fresh UDP socket announced to `viewer_relay` with the init datagram, then QUIC over it.
// Failures: RelayError "bind UDP for relay: {}", "set nonblocking: {}", "send relay init: {}",
// "create relay endpoint: {}", "relay QUIC connect initiation: {}", "relay QUIC connect: {}".
async::Task<NetResult<PeerConnection>> connect_through_relay(quic::UdpAddress viewer_relay,
                                                             NetworkConfig config);

// The host's relay endpoint: a fresh UDP socket (config.bind_addr), the init datagram to
// `relay_addr`, a short pause, then a QUIC server endpoint on that socket.
// Failures: RelayError "bind UDP for relay host: {}", "set nonblocking: {}",
// "send relay init (host): {}", "create relay server endpoint: {}", or the settings' errors.
async::Task<NetResult<ServerEndpoint>> create_relay_server_endpoint(quic::UdpAddress relay_addr,
                                                                    NetworkConfig config);

// The one viewer that arrives on a relay endpoint. Waits at most `wait` for its first packet
// (Timeout); the handshake that follows is not covered by that limit. `arrived`, when given, is
// called once the viewer's attempt is there, before its handshake.
// Failures: Timeout, RelayError "relay endpoint closed", "relay accept failed: {}".
async::Task<NetResult<PeerConnection>> accept_relay_connection(
    quic::Endpoint endpoint, std::chrono::milliseconds wait = kRelayAcceptWait,
    std::function<void()> arrived = {});

}  // namespace vz::network
