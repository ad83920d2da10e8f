#pragma once
// The task that keeps a host's registration with the rendezvous server alive: its own
// connection, a re-registration under the assigned ID, a keep-alive every 20 s, relay requests
// handed to the relay host, reconnection with back-off (2 s doubling to 30 s). It ends when its
// stop channel closes (every sender gone) or yields; ending closes the relay-request channel.
// Log target: "vuzeruduze_network::signaling".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/async.hpp"
#include "network/signaling.hpp"

namespace vz::network {

// One RelayConnect the server pushed, for the relay host.
struct RelayRequest {
    std::string session_id;
    asio::ip::udp::endpoint relay_addr;
    std::string peer_id;
    std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now();
};

// How long after its RelayConnect a relay request is still worth answering: the rendezvous server
// closes a relay session whose host has not announced itself within a few seconds.
inline constexpr std::chrono::milliseconds kRelayRequestLifetime{5000};

inline constexpr std::size_t kRelayRequestCapacity = 16;

struct SignalingClientTiming {
    std::chrono::milliseconds keepalive_period{20'000};
    std::chrono::milliseconds read_pass{1'000};
    std::chrono::seconds first_backoff{2};
    std::chrono::seconds max_backoff{30};
    // A server that never completes the connection or never answers the registration would hold
    // the client for ever; either step counts as failed after this long.
    std::chrono::milliseconds attempt_limit{10'000};
};

struct SignalingClientParams {
    std::string server;
    std::string connection_id;
    crypto::DeviceIdentity identity;  // its key pair proves each re-registration
    std::string device_name;
    std::uint32_t listen_port = 0;
    SignalingClientTiming timing;
};

// Told whether viewers can reach the ID now: true once it is registered on a live connection,
// false once that connection is lost or a new one cannot be opened or registered on. Only
// changes are told; nothing is told once the client is stopped.
using ReachabilityListener = std::function<void(bool reachable)>;

// `first_connection`, when given, is a connection on which the host has just registered under
// `params.connection_id`: the client serves it first, without registering on it again, instead
// of opening one of its own, so the ID is never without a live connection between the
// registration and the client's start (the server finds a host only while the connection holding
// its registration is open), and a relay notice the server pushes on it at once is not taken for
// the answer to a registration.
async::Task<> run_signaling_client(
    SignalingClientParams params, async::Receiver<std::monostate> stop,
    async::Sender<RelayRequest> relay_requests,
    std::optional<SignalingConnection> first_connection = std::nullopt,
    ReachabilityListener on_reachable = {});

// The 9-digit connection ID drawn from the wall clock (BLAKE3 of the nanoseconds since 1970 as
// 16 little-endian bytes; the first 8 digest bytes little-endian, modulo 900,000,000, plus
// 100,000,000).
std::string generate_connection_id();
// `nanos` is the clock reading; its 16-byte form has the upper 8 bytes zero until the year 2554.
std::string connection_id_from_nanos(uint64_t nanos);

}  // namespace vz::network
