#pragma once
// The rendezvous service: hosts register a 9-digit connection ID with their public key and keep
// it alive; viewers look hosts up and ask for relay allocations, which are announced to the host
// on its signaling connection (the connection it last registered on).
//
// A registration proves that the host holds the secret half of the key it names: the server
// answers the request with a challenge (a fresh X25519 key of its own and a nonce) and registers
// the host only once its RegisterProof answers it. An ID stays bound to the key that proved it
// while it is registered and for the reservation time after it went silent; a registration of
// that ID with another key is refused, and the public key alone (which lookups hand out)
// registers nothing. The connection that proved the key last holds the ID.
//
// Not thread-safe: the server and its relay run on one io_context thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/async.hpp"
#include "network/signaling.hpp"
#include "rendezvous/options.hpp"
#include "rendezvous/rate_limit.hpp"
#include "rendezvous/relay.hpp"

namespace vz::rendezvous {

namespace asio = boost::asio;

// Largest request body the server reads; every request the protocol defines is far smaller.
inline constexpr std::uint32_t kMaxRequestBody = 4096;
// Frames waiting to be written to one connection before it counts as stuck and is closed.
inline constexpr std::size_t kMaxQueuedFrames = 64;

class RendezvousServer {
public:
    RendezvousServer(asio::io_context& io, ServerOptions options);
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    // Binds the TCP listener and starts accepting. Failure: a text naming what failed.
    VZ_SPAWNS std::expected<void, std::string> start();
    // Stops accepting, closes every connection and relay session and forgets every registration
    // and rate-limit count: a server started again begins afresh.
    void stop();

    // Serves one signaling connection made elsewhere (the accept loop hands over each one it
    // takes): `peer` is the address its requests count as coming from, `local` the address it
    // reached the server at, `peer_text` its name in the log. Takes no room check: the caller
    // has made it.
    VZ_SPAWNS void serve(asio::ip::tcp::socket socket, const asio::ip::address& peer,
               const asio::ip::address& local, std::string peer_text);

    asio::ip::tcp::endpoint local_endpoint() const;
    std::size_t registration_count() const { return registry_.size(); }
    std::size_t connection_count() const { return clients_.size(); }
    const Relay& relay() const { return relay_; }

private:
    struct Client;
    struct Registration {
        std::array<std::uint8_t, 32> key{};
        asio::ip::address ip;
        std::uint32_t listen_port = 0;
        std::chrono::steady_clock::time_point last_seen;
        std::weak_ptr<Client> signaling;
        bool expired_logged = false;
    };

    async::Task<> accept_loop();
    async::Task<> read_loop(std::shared_ptr<Client> client);
    async::Task<> write_loop(std::shared_ptr<Client> client);
    VZ_SPAWNS void enqueue(Client& client, std::uint8_t tag, network::Bytes body);
    void close_client(Client& client);

    // Nothing when the request was answered with a challenge.
    VZ_SPAWNS std::optional<network::RegisterResponse> on_register(Client& client,
                                                         std::span<const std::uint8_t> body);
    network::RegisterResponse on_proof(Client& client, std::span<const std::uint8_t> body);
    network::PeerLookupResponse on_lookup(Client& client, std::span<const std::uint8_t> body);
    void on_keepalive(Client& client, std::span<const std::uint8_t> body);
    async::Task<network::RelayAllocResponse> on_alloc(std::shared_ptr<Client> client,
                                                      std::span<const std::uint8_t> body);

    bool live(const Registration& r, std::chrono::steady_clock::time_point now) const;
    // How many signaling connections may be open now, leaving descriptors for the relay.
    std::size_t connection_room() const;
    std::size_t per_address_cap() const;
    // Out of descriptors: frees the spare one to accept the next pending connection and close it
    // at once, so that a full server refuses quickly instead of leaving peers in the backlog.
    void shed_pending_connection();
    std::string draw_free_id();
    bool make_room();
    void sweep();

    asio::io_context& io_;
    ServerOptions options_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer sweep_timer_;
    Relay relay_;
    RateLimiter limiter_;
    std::unordered_map<std::string, Registration> registry_;
    std::unordered_set<std::shared_ptr<Client>> clients_;
    std::unordered_map<asio::ip::address, std::size_t> connections_per_ip_;
    // Descriptors the server may use for connections and relay sockets (the open-file limit
    // minus a reserve for the listener, the runtime and the spare descriptor).
    std::size_t descriptor_budget_ = 0;
    int spare_fd_ = -1;
    // Allocation requests waiting for a place (cancelled by stop).
    std::unordered_set<asio::steady_timer*> waits_;
    bool stopped_ = false;
};

// Descriptors kept free of connections and relay sockets.
inline constexpr std::size_t kDescriptorReserve = 64;

// Raises the soft limit on open files to the hard limit; returns the soft limit now in force.
std::size_t raise_open_file_limit();

// True for exactly 9 ASCII digits with a first digit of 1 to 9.
bool valid_connection_id(std::string_view id);

}  // namespace vz::rendezvous
