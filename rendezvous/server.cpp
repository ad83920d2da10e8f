/*
 * Accepts TCP connections from hosts and viewers, registers hosts under nine-digit connection IDs,
 * answers lookups and hands out UDP relay sessions. A connection passes from accept_loop through
 * serve to its own read_loop, which dispatches frames to the handlers; replies go through enqueue,
 * which starts write_loop when needed. A registration takes two messages: on_register stores a
 * pending challenge in the client, and on_proof checks the answer and writes the registry. A
 * registration points weakly at its connection, over which on_alloc tells the host about a relay
 * session. The state has no locks, so everything must run on one io_context thread.
 */
#include "rendezvous/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>

#include "base/log.hpp"
#include "crypto/key_proof.hpp"
#include "rendezvous/random.hpp"

namespace vz::rendezvous {
namespace {

constexpr std::string_view kServerTarget = "vuzeruduze_rendezvous::server";
// Awaits with this token yield the error code as a value instead of throwing, so the loops below
// can inspect it and carry on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Read and write buffers of one connection: requests and replies are small.
constexpr std::size_t kConnectionBuffer = 256;
// Longest requester or peer ID the server passes on.
constexpr std::size_t kMaxPeerIdLength = 64;
// Longest device name accepted in a registration.
constexpr std::size_t kMaxDeviceNameLength = 256;

using Clock = std::chrono::steady_clock;

}  // namespace

// Lifts the soft descriptor limit to the hard one, which needs no privilege, and returns the limit
// now in force. If raising it fails, the old soft limit is returned; if it cannot even be read,
// 1024 is assumed.
std::size_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // Half of the largest value still means "no limit" in practice, but leaves room for callers to
    // add to it without wrapping around.
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max() / 2;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// Accepts exactly nine ASCII digits with a nonzero first one, the same range that draw_free_id
// draws from: "100000000" passes, "012345678" and "12345678" do not. The size test comes first, so
// an empty ID never reaches id[0].
bool valid_connection_id(std::string_view id) {
    return id.size() == 9 && id[0] >= '1' && id[0] <= '9' &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// State of one connection. It must be owned by a shared_ptr, because enqueue and on_proof derive
// further pointers from it; the reading and writing tasks hold shared ones, so the object outlives
// its removal from clients_ for as long as either still runs.
struct RendezvousServer::Client : std::enable_shared_from_this<Client> {
    network::SignalingConnection conn;
    asio::ip::address ip;        // the peer's address
    // Advertised to this side as the relay address when neither a public IP nor a specific listen
    // address is configured.
    asio::ip::address local_ip;  // the address the peer reached us at
    std::string peer_text;
    // Tag and body of frames not yet handed to the socket, oldest first; enqueue bounds the
    // length.
    std::deque<std::pair<std::uint8_t, network::Bytes>> out;
    // Time of the last valid request; sweep closes the connection once this is older than the
    // registration timeout.
    Clock::time_point last_rx;
    // Set once by close_client and never cleared. A closed client stays in clients_, and still
    // counts against the connection limits, until its read_loop finishes.
    bool closed = false;
    bool writing = false;  // a writer task is draining `out`
    std::string held_id;   // the connection ID this connection registered last
    // A registration waiting for the answer to its challenge.
    struct Pending {
        // Kept apart from `id` because the client is not told a drawn ID before it has answered:
        // the challenge message carries only a public key and a nonce, so the proof can only be
        // made for the name the client sent.
        std::string proposed;  // the ID the request named (what the proof is made for)
        std::string id;        // the ID it is to be registered under
        std::array<std::uint8_t, 32> key{};
        std::uint32_t listen_port = 0;
        std::string device_name;
        crypto::KeyChallengeSecret challenge;
    };
    // Null unless a challenge is outstanding; a new register request replaces it and a proof
    // consumes it.
    std::unique_ptr<Pending> pending;

    explicit Client(asio::ip::tcp::socket socket) : conn(std::move(socket), kConnectionBuffer) {}
};

// The relay and the limiter are built from options_, not from the moved-from parameter, so
// options_ must stay declared before them in the class. The relay settings not named here, such as
// the grace time for unanswered sessions, keep the defaults of RelayConfig.
RendezvousServer::RendezvousServer(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      acceptor_(io),
      sweep_timer_(io),
      relay_(io,
             RelayConfig{.bind_ip = options_.listen.address(),
                         .port_low = options_.relay_port_low,
                         .port_high = options_.relay_port_high,
                         .idle_timeout = options_.relay_idle_timeout,
                         .announce_timeout = options_.relay_announce_timeout,
                         .answer_timeout = options_.relay_answer_timeout,
                         .max_sessions = options_.max_relay_sessions,
                         .max_sessions_per_host = options_.max_relay_per_host,
                         .max_sessions_per_ip = options_.max_relay_per_ip,
                         .max_sessions_per_host_requester = options_.max_relay_per_host_requester}),
      limiter_(options_.register_limit, options_.lookup_limit, options_.alloc_limit) {}

RendezvousServer::~RendezvousServer() {
    stop();
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

// Measures the descriptor budget, opens the listener and starts the background work. A failure to
// open, bind or listen returns before the relay, the sweep or the accept loop has been started.
std::expected<void, std::string> RendezvousServer::start() {
    std::size_t open_files = raise_open_file_limit();
    // Everything that admits connections or relay sessions is measured against this budget. A
    // limit at or below the reserve gives 0 rather than wrapping around, and then no connection is
    // admitted.
    descriptor_budget_ = open_files > kDescriptorReserve ? open_files - kDescriptorReserve : 0;
    // A descriptor held in reserve for shed_pending_connection, which gives it up when the process
    // has run out.
    if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    boost::system::error_code ec;
    acceptor_.open(options_.listen.protocol(), ec);
    if (ec) return std::unexpected("open listener: " + ec.message());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(options_.listen, ec);
    if (ec) {
        return std::unexpected(fmt::format(
            "bind {}: {}", network::socket_address_text(options_.listen), ec.message()));
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("listen: " + ec.message());
    // Must be cleared before sweep() and accept_loop() run, since both give up as soon as they see
    // it set.
    stopped_ = false;
    relay_.start();
    sweep();
    async::spawn_detached(io_.get_executor(), accept_loop());
    log::info(kServerTarget, "rendezvous server listening",
              {{"addr", network::socket_address_text(local_endpoint())},
               {"relay_ports",
                options_.relay_port_low == 0
                    ? std::string("system-chosen")
                    : fmt::format("{}-{}", options_.relay_port_low, options_.relay_port_high)},
               {"relay_sessions", relay_.session_capacity()},
               {"open_files", open_files},
               {"max_connections", connection_room()},
               {"max_connections_per_ip", per_address_cap()}});
    return {};
}

// Repeated calls do nothing. The flag is set before anything is cancelled, so that each task woken
// by the cancellations below finds it set and ends instead of carrying on.
void RendezvousServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    sweep_timer_.cancel();
    // close_client only marks and closes; the entries are erased later by each read_loop, so the
    // set does not change under this iteration.
    for (const auto& c : clients_) close_client(*c);
    relay_.stop();
    // Wakes allocations that wait for a place. Cancelling a timer queues its handler and does not
    // run it here, so waits_ stays unchanged during the loop.
    for (auto* wait : waits_) wait->cancel();
    registry_.clear();
    limiter_.clear();
}

// Gives the port actually bound, which matters when the options ask for port 0; without an open
// listener the result is a default endpoint.
asio::ip::tcp::endpoint RendezvousServer::local_endpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

async::Task<> RendezvousServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        if (stopped_ || ec == asio::error::operation_aborted) break;
        // Both the per-process and the system-wide descriptor limit end up here. The connection
        // stays in the kernel's backlog after such a failure, so merely accepting again would fail
        // at once, over and over.
        if (ec == asio::error::no_descriptors ||
            ec == boost::system::errc::too_many_files_open_in_system) {
            shed_pending_connection();
            continue;
        }
        if (ec) {
            // Anything else: wait a little instead of spinning.
            log::warn(kServerTarget, "accept failed", {{"error", ec.message()}});
            asio::steady_timer pause(io_);
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        boost::system::error_code ep_ec;
        auto remote = socket.remote_endpoint(ep_ec);
        auto local = socket.local_endpoint(ep_ec);
        if (ep_ec) continue;
        auto ip = normalize_ip(remote.address());
        // Indexing creates a zero entry for an address seen for the first time. A refusal has to
        // remove it again, or refused addresses would pile up in the map; an admitted connection
        // is counted in serve.
        std::size_t& per_ip = connections_per_ip_[ip];
        if (clients_.size() >= connection_room() || per_ip >= per_address_cap()) {
            if (per_ip == 0) connections_per_ip_.erase(ip);
            log::debug(kServerTarget, "connection refused: too many connections",
                       {{"peer", network::socket_address_text(remote)}});
            continue;  // the socket closes here
        }
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        serve(std::move(socket), ip, local.address(), network::socket_address_text(remote));
    }
    log::debug(kServerTarget, "accept loop ended");
}

// Counts the connection and puts it in clients_ in one go; read_loop undoes both when it ends. The
// spawned task shares ownership of the client, so erasing it from the set does not destroy it
// under the task.
void RendezvousServer::serve(asio::ip::tcp::socket socket, const asio::ip::address& peer,
                             const asio::ip::address& local, std::string peer_text) {
    auto client = std::make_shared<Client>(std::move(socket));
    client->ip = normalize_ip(peer);
    client->local_ip = normalize_ip(local);
    client->peer_text = std::move(peer_text);
    client->last_rx = Clock::now();
    ++connections_per_ip_[client->ip];
    clients_.insert(client);
    log::debug(kServerTarget, "connection accepted", {{"peer", client->peer_text}});
    async::spawn_detached(io_.get_executor(), read_loop(client));
}

// Handles one frame at a time until the connection ends, and is the one place that takes a client
// out of clients_. Other code that wants to drop a connection calls close_client, which makes the
// pending read end and leads to the cleanup below.
async::Task<> RendezvousServer::read_loop(std::shared_ptr<Client> client) {
    while (!client->closed) {
        auto frame = co_await client->conn.read_frame(kMaxRequestBody);
        if (!frame) {
            log::debug(kServerTarget, "connection ended",
                       {{"peer", client->peer_text}, {"reason", frame.error().text()}});
            break;
        }
        // Activity (what keeps a connection from being closed as silent) is marked by the
        // handlers, for valid requests only.
        std::span<const std::uint8_t> body = frame->body;
        switch (frame->tag) {
            case network::signaling_tag::kRegisterRequest: {
                // An empty result means that the challenge has already been queued and the answer
                // will follow from on_proof.
                if (auto reply = on_register(*client, body))
                    enqueue(*client, reply->kTag, network::encode_message(*reply));
                break;
            }
            case network::signaling_tag::kRegisterProof: {
                auto reply = on_proof(*client, body);
                enqueue(*client, reply.kTag, network::encode_message(reply));
                break;
            }
            case network::signaling_tag::kPeerLookupRequest: {
                auto reply = on_lookup(*client, body);
                enqueue(*client, reply.kTag, network::encode_message(reply));
                break;
            }
            case network::signaling_tag::kKeepAlive:
                on_keepalive(*client, body);
                break;
            case network::signaling_tag::kRelayAllocRequest: {
                // May wait a moment for a place; later requests of this connection wait behind it
                // (replies go out in the order of the requests).
                auto reply = co_await on_alloc(client, body);
                enqueue(*client, reply.kTag, network::encode_message(reply));
                break;
            }
            default:
                log::debug(kServerTarget, "ignored frame",
                           {{"peer", client->peer_text}, {"tag", frame->tag}});
                break;
        }
    }
    close_client(*client);
    if (!client->held_id.empty()) {
        auto it = registry_.find(client->held_id);
        // The registration may meanwhile belong to a newer connection of the same host, in which
        // case the host is not offline. The entry itself stays, so the ID remains tied to its key
        // until the reservation runs out or the space is needed.
        if (it != registry_.end() && it->second.signaling.lock() == client)
            log::info(kServerTarget, "host offline", {{"connection_id", client->held_id}});
    }
    if (clients_.erase(client)) {
        auto it = connections_per_ip_.find(client->ip);
        if (it != connections_per_ip_.end() && --it->second == 0) connections_per_ip_.erase(it);
    }
}

// Runs while frames wait: an idle connection holds no writer task.
async::Task<> RendezvousServer::write_loop(std::shared_ptr<Client> client) {
    while (!client->closed && !client->out.empty()) {
        // The frame leaves the queue before the write suspends, because enqueue may append to the
        // deque in the meantime.
        auto [tag, body] = std::move(client->out.front());
        client->out.pop_front();
        auto written = co_await client->conn.write_frame(tag, body);
        if (!written) {
            log::debug(kServerTarget, "write failed",
                       {{"peer", client->peer_text}, {"reason", written.error().text()}});
            close_client(*client);
        }
    }
    // No suspension lies between the last look at the queue and this line, so on the single thread
    // no frame can be queued in between and left without a writer.
    client->writing = false;
}

// Queues a frame and starts a writer if none is running, so at most one task writes to a
// connection and frames keep their order. A closed client's frames are dropped. A full queue
// closes the connection, which also hits a host that does not read its relay announcements.
void RendezvousServer::enqueue(Client& client, std::uint8_t tag, network::Bytes body) {
    if (client.closed) return;
    if (client.out.size() >= kMaxQueuedFrames) {
        log::warn(kServerTarget, "closing connection that does not read its replies",
                  {{"peer", client.peer_text}});
        close_client(client);
        return;
    }
    client.out.emplace_back(tag, std::move(body));
    if (!client.writing) {
        client.writing = true;
        async::spawn_detached(io_.get_executor(), write_loop(client.shared_from_this()));
    }
}

// Can be called any number of times, also while clients_ is being iterated, since it erases
// nothing.
void RendezvousServer::close_client(Client& client) {
    if (client.closed) return;
    client.closed = true;
    client.conn.close();
}

// How many connections fit beside the relay's sockets, two for each session. With a budget of 1000
// and 50 open sessions, 900 remain, or max_connections if that is lower. The result shrinks as
// sessions open; connections already accepted are not closed for it.
std::size_t RendezvousServer::connection_room() const {
    std::size_t relay_sockets = 2 * relay_.session_count();
    std::size_t budget =
        descriptor_budget_ > relay_sockets ? descriptor_budget_ - relay_sockets : 0;
    return std::min(options_.max_connections, budget);
}

// A few addresses must not fill the descriptor budget: none gets more than an eighth of it.
std::size_t RendezvousServer::per_address_cap() const {
    // A budget of 800 allows 100 per address. Below 8 the division gives 0, which is raised to 1
    // so that an address is not shut out altogether.
    return std::min(options_.max_connections_per_ip,
                    std::max<std::size_t>(1, descriptor_budget_ / 8));
}

// Frees the spare descriptor, uses it to accept the waiting connection, closes that at once and
// takes the spare back. The peer sees its connection close instead of hanging in the backlog.
void RendezvousServer::shed_pending_connection() {
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
        spare_fd_ = -1;
    }
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The accept can fail, for instance when the peer has already gone; then there is nothing to
    // close and the spare is simply reopened.
    if (fd >= 0) ::close(fd);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    log::warn(kServerTarget, "out of descriptors: refused a connection");
}

// Separates registrations that can be looked up from those that merely keep their ID reserved. An
// age exactly equal to the timeout still counts as live.
bool RendezvousServer::live(const Registration& r, Clock::time_point now) const {
    return now - r.last_seen <= options_.registration_timeout;
}

// Tries 64 random IDs and returns an empty string if all are taken, which callers must check. The
// ID is not reserved by this: another registration can take it before the proof arrives, so
// on_proof looks again.
std::string RendezvousServer::draw_free_id() {
    std::uniform_int_distribution<std::uint32_t> dist(100'000'000, 999'999'999);
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string id = std::to_string(dist(rng()));
        if (!registry_.count(id)) return id;
    }
    return {};
}

// Makes room for one more registration by dropping the oldest silent one; false when every
// registration is live.
bool RendezvousServer::make_room() {
    if (registry_.size() < options_.max_registrations) return true;
    auto now = Clock::now();
    auto oldest = registry_.end();
    for (auto it = registry_.begin(); it != registry_.end(); ++it) {
        // Live hosts are never pushed out. With a timeout of 120 s and entries last seen 30 s, 200
        // s and 300 s ago, the first is skipped and the third is dropped, which also ends its
        // claim to the ID.
        if (live(it->second, now)) continue;
        if (oldest == registry_.end() || it->second.last_seen < oldest->second.last_seen)
            oldest = it;
    }
    if (oldest == registry_.end()) return false;
    registry_.erase(oldest);
    return true;
}

namespace {

network::RegisterResponse refuse_registration(std::string_view id, std::string_view peer,
                                              std::string reason) {
    log::info(kServerTarget, "registration refused",
              {{"connection_id", id}, {"peer", peer}, {"reason", reason}});
    return network::RegisterResponse{false, "", std::move(reason)};
}

}  // namespace

// First half of a registration: checks the request, settles the ID and sends a challenge. It
// returns a response only to refuse; the registry stays untouched until on_proof has seen the key
// proven.
std::optional<network::RegisterResponse> RendezvousServer::on_register(
    Client& client, std::span<const std::uint8_t> body) {
    auto refuse = [&](std::string_view id, std::string reason) {
        return refuse_registration(id, client.peer_text, std::move(reason));
    };
    // Any new register request, even a malformed one, voids the earlier challenge.
    client.pending.reset();
    auto request = network::decode_message<network::RegisterRequest>(body);
    if (!request) return refuse("", "malformed request: " + request.error());
    if (!limiter_.allow(client.ip, RequestKind::Register)) {
        return refuse(request->connection_id, "rate limit exceeded");
    }
    if (request->proof_version < network::kRegisterProofVersion) {
        // A client that cannot prove its key (one older than the proof): told so in words.
        return refuse(request->connection_id,
                      "this rendezvous server requires proof of the identity key; update the "
                      "program to register");
    }
    // The copy below writes into a fixed array of 32 bytes, so any other length has to be turned
    // away first.
    if (request->public_key.size() != 32)
        return refuse(request->connection_id, "public key must be 32 bytes");
    if (request->device_name.size() > kMaxDeviceNameLength) {
        return refuse(request->connection_id, "device name too long");
    }
    auto pending = std::make_unique<Client::Pending>();
    std::copy(request->public_key.begin(), request->public_key.end(), pending->key.begin());
    pending->proposed = request->connection_id;
    pending->id = request->connection_id;
    // A missing or badly formed ID is not an error: the host is given a drawn one and learns it
    // from the final response.
    if (!valid_connection_id(pending->id)) {
        pending->id = draw_free_id();
        if (pending->id.empty()) return refuse(request->connection_id, "no connection ID available");
    }
    // The same key may register its ID again, for example after a reconnect; only a different key
    // is refused. This spares a pointless challenge, but the binding check is the one in on_proof,
    // as the entry can change between the two messages.
    if (auto it = registry_.find(pending->id); it != registry_.end() && it->second.key != pending->key)
        return refuse(pending->id, "connection ID is registered to another device");
    auto challenge = crypto::make_key_challenge();
    if (!challenge) return refuse(pending->id, "server error: " + challenge.error().text());
    pending->challenge = std::move(*challenge);
    pending->listen_port = request->listen_port;
    pending->device_name = std::move(request->device_name);
    const auto& asked = pending->challenge.challenge;
    network::RegisterChallenge message{network::Bytes(asked.public_key.begin(), asked.public_key.end()),
                                       network::Bytes(asked.nonce.begin(), asked.nonce.end())};
    client.pending = std::move(pending);
    enqueue(client, message.kTag, network::encode_message(message));
    return std::nullopt;
}

// Second half of a registration: checks the answer against the stored challenge and only then
// creates or refreshes the registry entry.
network::RegisterResponse RendezvousServer::on_proof(Client& client,
                                                     std::span<const std::uint8_t> body) {
    // Moving it out uses up the challenge whatever the outcome, so after a wrong proof the client
    // has to start again with a new register request.
    auto pending = std::move(client.pending);  // one answer per challenge
    auto refuse = [&](std::string_view id, std::string reason) {
        return refuse_registration(id, client.peer_text, std::move(reason));
    };
    if (!pending) return refuse("", "no registration is waiting for a proof");
    auto proof = network::decode_message<network::RegisterProof>(body);
    if (!proof) return refuse(pending->id, "malformed request: " + proof.error());
    if (!crypto::check_key_proof(pending->challenge, pending->key,
                                 network::registration_proof_context(pending->proposed),
                                 proof->proof)) {
        return refuse(pending->id, "the identity key was not proven");
    }
    const std::string& id = pending->id;
    auto now = Clock::now();
    auto it = registry_.find(id);
    if (it != registry_.end()) {
        // Bound meanwhile by another key's proof.
        if (it->second.key != pending->key)
            return refuse(id, "connection ID is registered to another device");
    } else {
        // Only a new entry needs room, so a known host can renew its registration in a full
        // registry. Room is made before the insertion because it may erase another entry.
        if (!make_room()) return refuse(id, "server full");
        it = registry_.emplace(id, Registration{}).first;
        it->second.key = pending->key;
    }
    Registration& r = it->second;
    r.ip = client.ip;
    r.listen_port = pending->listen_port;
    r.last_seen = now;
    r.expired_logged = false;
    // The connection that proved the key last carries the relay announcements: a host whose
    // earlier connection went silent without closing takes its ID back at once.
    r.signaling = client.weak_from_this();
    client.held_id = id;
    client.last_rx = now;
    log::info(kServerTarget, "host registered",
              {{"connection_id", id},
               {"peer", client.peer_text},
               {"listen_port", r.listen_port},
               {"device_name", pending->device_name}});
    return network::RegisterResponse{true, id, ""};
}

// Answers with the host's address, port and public key, or with an error text. Malformed and
// rate-limited requests return before the activity time is set, so they do not keep the connection
// open.
network::PeerLookupResponse RendezvousServer::on_lookup(Client& client,
                                                        std::span<const std::uint8_t> body) {
    network::PeerLookupResponse reply;
    auto request = network::decode_message<network::PeerLookupRequest>(body);
    if (!request) {
        reply.error_message = "malformed request: " + request.error();
        return reply;
    }
    if (!limiter_.allow(client.ip, RequestKind::Lookup)) {
        reply.error_message = "rate limit exceeded";
        return reply;
    }
    client.last_rx = Clock::now();
    auto it = registry_.find(request->target_id);
    // A host is found only while the connection that holds its registration is open: a host that
    // stops hosting closes that connection, and a viewer must not be sent to it afterwards.
    auto reachable = [&](const Registration& r) {
        auto holder = r.signaling.lock();
        return holder && !holder->closed && live(r, Clock::now());
    };
    // Unknown, expired and disconnected hosts get the same answer.
    if (it == registry_.end() || !reachable(it->second)) {
        log::debug(kServerTarget, "lookup found nothing",
                   {{"target_id", request->target_id}, {"peer", client.peer_text}});
        reply.error_message = "no host is registered under this connection ID";
        return reply;
    }
    const Registration& r = it->second;
    reply.found = true;
    reply.peer_public_address = r.ip.to_string();
    reply.peer_listen_port = r.listen_port;
    reply.peer_public_key.assign(r.key.begin(), r.key.end());
    log::debug(kServerTarget, "lookup",
               {{"target_id", request->target_id}, {"peer", client.peer_text}});
    return reply;
}

// Refreshes both the registration and its connection. No reply is sent in any case, and a
// keep-alive that is malformed or names an ID this connection does not hold changes nothing, so
// such a connection is still closed as silent.
void RendezvousServer::on_keepalive(Client& client, std::span<const std::uint8_t> body) {
    auto message = network::decode_message<network::KeepAlive>(body);
    if (!message) return;
    auto it = registry_.find(message->connection_id);
    if (it == registry_.end()) return;
    // Only the connection that holds the registration keeps it alive.
    auto holder = it->second.signaling.lock();
    if (!holder || &*holder != &client) return;
    it->second.last_seen = Clock::now();
    it->second.expired_logged = false;
    client.last_rx = it->second.last_seen;
    log::trace(kServerTarget, "keep-alive", {{"connection_id", message->connection_id}});
}

// Opens a relay session between the requester and a registered host, tells the host and returns
// the reply for the requester. The client comes as a shared_ptr because the coroutine may suspend,
// and the reference taken from it must stay valid across the wait.
async::Task<network::RelayAllocResponse> RendezvousServer::on_alloc(
    std::shared_ptr<Client> client_ptr, std::span<const std::uint8_t> body) {
    Client& client = *client_ptr;
    network::RelayAllocResponse reply;
    auto refuse = [&](std::string reason) {
        log::info(kServerTarget, "relay allocation refused",
                  {{"peer", client.peer_text}, {"reason", reason}});
        reply.error_message = std::move(reason);
        return reply;
    };
    auto request = network::decode_message<network::RelayAllocRequest>(body);
    if (!request) co_return refuse("malformed request: " + request.error());
    if (!limiter_.allow(client.ip, RequestKind::Alloc)) co_return refuse("rate limit exceeded");
    client.last_rx = Clock::now();
    if (request->requester_id.size() > kMaxPeerIdLength ||
        request->peer_id.size() > kMaxPeerIdLength) {
        co_return refuse("malformed request: ID too long");
    }
    // A host whose places are all held by sessions it has not answered: the request waits until
    // one of them is old enough to give way (never longer than the relay's place wait).
    const auto wait_until = Clock::now() + relay_.place_wait();
    std::shared_ptr<Client> host;
    std::expected<Relay::Allocation, std::string> allocation;
    for (;;) {
        // Looked up afresh in each round: during a wait the host may have expired, closed its
        // connection or registered through another one.
        auto it = registry_.find(request->target_id);
        if (it == registry_.end() || !live(it->second, Clock::now())) {
            co_return refuse("no host is registered under this connection ID");
        }
        host = it->second.signaling.lock();
        if (!host || host->closed)
            co_return refuse("the host is not connected to the rendezvous server");
        // Counts the two sockets of the session about to open. With a budget of 1000 and 900
        // connections, 49 open sessions allow one more (900 + 100), while 50 do not (900 + 102).
        if (clients_.size() + 2 * (relay_.session_count() + 1) > descriptor_budget_) {
            co_return refuse("server busy");
        }
        allocation = relay_.allocate(host->ip, client.ip, request->target_id);
        // Only the refusal for a full host is worth waiting out; success and every other error
        // leave the loop. The comparison is on the text, so the relay must return exactly this
        // constant.
        if (allocation || allocation.error() != Relay::kHostFull) break;
        auto frees = relay_.place_frees_at(request->target_id, client.ip);
        // When no session can give way, or not before the deadline, the loop ends with the relay's
        // refusal still in `allocation`.
        if (!frees || *frees > wait_until) break;
        asio::steady_timer wait(io_);
        // At least 10 ms ahead, so that a time already past does not turn the loop into a busy
        // one.
        wait.expires_at(std::max(*frees, Clock::now() + std::chrono::milliseconds(10)));
        // Registered only while suspended, so that stop() can cancel it; the pointer must be gone
        // from the set before the timer leaves scope.
        waits_.insert(&wait);
        co_await wait.async_wait(kTuple);
        waits_.erase(&wait);
        // Tested before the registry is consulted again, because stop() has emptied it and the
        // requester would be told that the host is unknown.
        if (stopped_) co_return refuse("relay is shutting down");
        if (client.closed) co_return refuse("connection closed");
    }
    if (!allocation) co_return refuse(allocation.error());

    // Picks the address a side is told to send to: the configured public IP, else a specific
    // listen address, else the one that side reached the server at. In the last case the host and
    // the viewer can be given different addresses, each one known to work for its own side.
    auto advertised = [&](const Client& side) {
        if (!options_.public_ip.is_unspecified()) return options_.public_ip;
        if (!options_.listen.address().is_unspecified()) return options_.listen.address();
        return side.local_ip;
    };
    std::string host_addr = network::socket_address_text(
        asio::ip::udp::endpoint(advertised(*host), allocation->host_port));
    std::string viewer_addr = network::socket_address_text(
        asio::ip::udp::endpoint(advertised(client), allocation->viewer_port));

    // The host hears of the session before the requester's reply is queued, as the relay closes a
    // session whose host side does not announce itself in time.
    network::RelayConnect notice{allocation->session_id, host_addr, request->peer_id};
    enqueue(*host, notice.kTag, network::encode_message(notice));

    reply.success = true;
    reply.session_id = allocation->session_id;
    reply.host_relay_addr = host_addr;
    reply.viewer_relay_addr = viewer_addr;
    // Rounded up to whole seconds: 60,000 ms gives 60 and 1,500 ms gives 2.
    reply.ttl_seconds = static_cast<std::uint32_t>(
        std::ceil(std::chrono::duration<double>(options_.relay_idle_timeout).count()));
    log::info(kServerTarget, "relay allocated",
              {{"session_id", reply.session_id},
               {"target_id", request->target_id},
               {"host_relay", host_addr},
               {"viewer_relay", viewer_addr}});
    co_return reply;
}

void RendezvousServer::sweep() {
    // A timer handler that was already queued when stop() cancelled the timer still arrives
    // without an error, and this keeps it from starting the cycle again.
    if (stopped_) return;
    auto now = Clock::now();
    for (auto it = registry_.begin(); it != registry_.end();) {
        Registration& r = it->second;
        // Two ages apply: past registration_timeout an entry is no longer found but keeps its ID
        // for its key, and past id_reservation it is erased and the ID is free for anyone.
        if (now - r.last_seen > options_.id_reservation) {
            it = registry_.erase(it);
            continue;
        }
        // The flag makes the expiry appear in the log once per silence; a keep-alive or a new
        // registration clears it.
        if (!r.expired_logged && !live(r, now)) {
            r.expired_logged = true;
            log::info(kServerTarget, "registration expired", {{"connection_id", it->first}});
        }
        ++it;
    }
    for (const auto& c : clients_) {
        if (!c->closed && now - c->last_rx > options_.registration_timeout) {
            log::debug(kServerTarget, "closing silent connection", {{"peer", c->peer_text}});
            close_client(*c);
        }
    }
    limiter_.sweep(now);

    // A quarter of the timeout, held between 50 ms and 1 s: a timeout of 40 s would give 10 s and
    // is cut to 1 s. Silence is thus noticed at most about one interval late.
    auto interval = std::clamp<std::chrono::milliseconds>(options_.registration_timeout / 4,
                                                          std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(1000));
    sweep_timer_.expires_after(interval);
    // Each run arms the next. Cancelling the timer delivers an error here, which ends the chain.
    sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) sweep();
    });
}

}  // namespace vz::rendezvous
