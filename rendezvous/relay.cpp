/*
 * Forwards UDP datagrams between a host and a viewer, each of which sends to a relay port of its
 * own. `allocate` checks the quotas, opens both sockets and arms a read wait on each;
 * `on_readable` then ties a side to the source that announces itself and passes its traffic
 * across. The session table, the ports in use and the three session counts have to change
 * together, which `close_session` handles on the way out. A repeating sweep ends sessions that
 * time out and remembers unanswered ones, and that memory decides who gives way when a host's
 * quota is full.
 */
#include "rendezvous/relay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "base/log.hpp"
#include "network/quic/engine.hpp"
#include "network/signaling.hpp"
#include "rendezvous/random.hpp"

namespace vz::rendezvous {
namespace {

constexpr std::string_view kRelayTarget = "vuzeruduze_rendezvous::relay";
// Indexed by side: 0 is the host and 1 the viewer, as in the session's arrays.
constexpr const char* kSideName[2] = {"host", "viewer"};
// Datagrams taken from one socket per wake-up before the others get their turn.
constexpr int kBatch = 64;
// Datagrams of an announced side that arrive before the other side has announced itself are
// kept, within these bounds, and sent on when it does (a QUIC handshake then does not wait for a
// retransmission); older ones are dropped.
constexpr std::size_t kMaxEarlyDatagrams = 8;
// Both bounds apply to each side separately. Datagrams of 3000 bytes reach this one first: five
// take 15,000 bytes and a sixth would pass 16,384.
constexpr std::size_t kMaxEarlyBytes = 16 * 1024;
constexpr auto kEarlyLifetime = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    return network::socket_address_text(ep);
}

}  // namespace

// An IPv6 socket reports an IPv4 peer in mapped form. Unwrapping it makes both forms compare
// equal, so the source check and the per-network counts see one client.
asio::ip::address normalize_ip(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
}

std::string random_session_id() {
    // Padded with zeros to 16 hex digits, so 255 becomes "00000000000000ff".
    return fmt::format("{:016x}", rng()());
}

// Owned jointly by the session table and by the pending read waits, so it can outlive its removal
// from the table.
struct Relay::Session {
    std::string id;
    std::string host_id;
    asio::ip::udp::socket sockets[2];
    asio::ip::address expected_ip[2];
    asio::ip::address requester_network;  // the network of expected_ip[1]
    // Empty until the side announces itself, then fixed for the rest of the session; a peer whose
    // address or port changes later counts as a foreign source.
    std::optional<asio::ip::udp::endpoint> bound[2];
    std::uint16_t ports[2] = {0, 0};
    Clock::time_point opened;
    // Moved on by traffic from either side, announcements included.
    Clock::time_point last_activity;
    // The last datagram the host side sent other than its announcement; none yet: unanswered.
    std::optional<Clock::time_point> host_heard;
    // Tells a handler that still holds the session that its sockets and counts are already
    // released.
    bool closed = false;
    struct Early {
        std::vector<std::uint8_t> data;
        Clock::time_point at;
    };
    std::vector<Early> early[2];  // from that side, waiting for the other side's announcement
    std::size_t early_bytes[2] = {0, 0};

    Session(asio::io_context& io, asio::ip::udp::socket host, asio::ip::udp::socket viewer)
        : sockets{std::move(host), std::move(viewer)} {
        (void)io;
    }
};

Relay::Relay(asio::io_context& io, RelayConfig config)
    : io_(io), config_(config), sweep_timer_(io) {}

// Closing what is left here is harmless after an explicit `stop`, since the table is then empty.
Relay::~Relay() {
    stop();
}

// Returns a bound, non-blocking socket whose port is entered in `ports_in_use_`. The caller has to
// take the port out again if no session comes to own it.
std::expected<asio::ip::udp::socket, std::string> Relay::open_socket() {
    asio::ip::udp::socket socket(io_);
    boost::system::error_code ec;
    socket.open(config_.bind_ip.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected("relay socket: " + ec.message());
    if (config_.port_low == 0) {
        socket.bind({config_.bind_ip, 0}, ec);
        if (ec) return std::unexpected("relay bind: " + ec.message());
    } else {
        // Draw from the free ports at random, so that nobody can tell which ports the next
        // allocation gets; a port another program holds is struck off and another one drawn.
        std::vector<std::uint16_t> free_ports;
        // The counter is wider than a port: with a high port of 65535, a 16-bit counter would wrap
        // to 0 and the loop would not end.
        for (std::uint32_t p = config_.port_low; p <= config_.port_high; ++p) {
            if (!ports_in_use_.count(static_cast<std::uint16_t>(p))) {
                free_ports.push_back(static_cast<std::uint16_t>(p));
            }
        }
        bool ok = false;
        while (!free_ports.empty() && !ok) {
            std::uniform_int_distribution<std::size_t> pick(0, free_ports.size() - 1);
            std::size_t i = pick(rng());
            socket.bind({config_.bind_ip, free_ports[i]}, ec);
            if (!ec) {
                ok = true;
            } else {
                // Overwriting with the last element removes the port without shifting the rest;
                // their order is irrelevant to a random draw. Each failed bind shortens the list,
                // so the loop ends.
                free_ports[i] = free_ports.back();
                free_ports.pop_back();
            }
        }
        if (!ok) return std::unexpected(std::string("no relay port available"));
    }
    // `on_readable` reads until the socket would block, and a blocking socket would halt the whole
    // relay there.
    socket.non_blocking(true, ec);
    if (ec) return std::unexpected("relay socket: " + ec.message());
    // Asking the socket gives the real port even when the system chose it.
    ports_in_use_.insert(socket.local_endpoint(ec).port());
    return socket;
}

// Each session needs two ports, so the range 40000-40999 with its 1000 ports carries 500 sessions
// even if 1000 are configured.
std::size_t Relay::session_capacity() const {
    if (config_.port_low == 0) return config_.max_sessions;
    std::size_t ports = std::size_t{config_.port_high} - config_.port_low + 1;
    return std::min(config_.max_sessions, ports / 2);
}

// Checks run from the relay's capacity to the requester's shares and last to the host's quota, the
// one check that can close another session. The counts rise only after both sockets are open, so
// the error returns have no counts to undo.
std::expected<Relay::Allocation, std::string> Relay::allocate(const asio::ip::address& host_ip,
                                                              const asio::ip::address& viewer_ip,
                                                              const std::string& host_id) {
    if (stopped_) return std::unexpected(std::string("relay is shutting down"));
    if (sessions_.size() >= session_capacity()) {
        return std::unexpected(std::string("relay capacity exhausted"));
    }
    const auto requester = normalize_ip(viewer_ip);
    const auto network = network::quic::network_of(requester);
    // The requester's own shares first: a requester that may not have another session makes no
    // room for one.
    if (auto it = sessions_per_network_.find(network);
        it != sessions_per_network_.end() && it->second >= config_.max_sessions_per_ip) {
        return std::unexpected(std::string("too many relay sessions from this network"));
    }
    const auto pair = std::pair{host_id, network};
    if (auto it = sessions_per_host_requester_.find(pair);
        it != sessions_per_host_requester_.end() &&
        it->second >= config_.max_sessions_per_host_requester) {
        return std::unexpected(
            std::string("too many relay sessions for this host from this network"));
    }
    // Eviction runs only when the host's quota is full and the tests before it hold. It may erase
    // the very count entry `it` points to, so `it` must not be used after that call.
    if (auto it = sessions_per_host_.find(host_id); it != sessions_per_host_.end() &&
                                                    it->second >= config_.max_sessions_per_host &&
                                                    !evict_unanswered(host_id, network)) {
        return std::unexpected(std::string(kHostFull));
    }
    auto host = open_socket();
    if (!host) return std::unexpected(host.error());
    auto viewer = open_socket();
    if (!viewer) {
        boost::system::error_code ec;
        // The host socket closes itself on return, but its port would stay marked as used without
        // this line.
        ports_in_use_.erase(host->local_endpoint(ec).port());
        return std::unexpected(viewer.error());
    }
    auto s = std::make_shared<Session>(io_, std::move(*host), std::move(*viewer));
    // The ID is the key of the session table, so one already in use is drawn again.
    do {
        s->id = random_session_id();
    } while (sessions_.count(s->id));
    s->host_id = host_id;
    s->expected_ip[0] = normalize_ip(host_ip);
    s->expected_ip[1] = requester;
    s->requester_network = network;
    ++sessions_per_host_[host_id];
    ++sessions_per_network_[network];
    ++sessions_per_host_requester_[pair];
    boost::system::error_code ec;
    s->ports[0] = s->sockets[0].local_endpoint(ec).port();
    s->ports[1] = s->sockets[1].local_endpoint(ec).port();
    s->opened = s->last_activity = Clock::now();
    sessions_.emplace(s->id, s);
    arm(s, 0);
    arm(s, 1);
    log::debug(kRelayTarget, "relay session opened",
               {{"session_id", s->id}, {"host_port", s->ports[0]}, {"viewer_port", s->ports[1]}});
    return Allocation{s->id, s->ports[0], s->ports[1]};
}

// Waits for readability without reading, so the shared buffer is not tied up by pending
// operations. The handler's copy of `s` keeps the session alive, and `closed` is checked because a
// handler may already be queued with success when the socket is closed.
void Relay::arm(const std::shared_ptr<Session>& s, int side) {
    s->sockets[side].async_wait(asio::ip::udp::socket::wait_read,
                                [this, s, side](const boost::system::error_code& ec) {
                                    if (ec || s->closed) return;
                                    on_readable(s, side);
                                });
}

void Relay::on_readable(const std::shared_ptr<Session>& s, int side) {
    // One receive buffer serves every socket of the relay: it runs on one thread and forwards
    // each datagram before it reads the next.
    auto& buffer = *buffer_;
    int other = 1 - side;
    for (int i = 0; i < kBatch; ++i) {
        asio::ip::udp::endpoint source;
        boost::system::error_code ec;
        std::size_t n = s->sockets[side].receive_from(asio::buffer(buffer), source, 0, ec);
        // The socket is drained. If the batch runs out first instead, the wait armed at the end
        // completes at once and the rest is read on the next turn.
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            // An ICMP error from an earlier send (connection refused) and the like: keep going.
            if (ec == asio::error::connection_refused) continue;
            break;
        }
        bool is_init = n == network::kRelayInitDatagram.size() &&
                       std::memcmp(buffer.data(), network::kRelayInitDatagram.data(), n) == 0;
        if (!s->bound[side]) {
            // Only the IP is compared, since the source port is not known before this datagram;
            // from here on both are fixed.
            if (is_init && normalize_ip(source.address()) == s->expected_ip[side]) {
                s->bound[side] = source;
                s->last_activity = Clock::now();
                log::info(kRelayTarget, "relay side announced",
                          {{"session_id", s->id},
                           {"side", kSideName[side]},
                           {"source", endpoint_text(source)}});
                if (s->bound[other])
                    log::info(kRelayTarget, "relay session paired", {{"session_id", s->id}});
                // Needs `bound[side]` set above, as that is where the waiting datagrams go. If the
                // other side has not announced itself either, its queue is empty and nothing is
                // sent.
                flush_early(*s, other);
            } else {
                ++stats_.dropped_datagrams;
                log::debug(kRelayTarget, "dropped datagram before announcement",
                           {{"session_id", s->id},
                            {"side", kSideName[side]},
                            {"source", endpoint_text(source)}});
            }
            continue;
        }
        if (source != *s->bound[side]) {
            ++stats_.dropped_datagrams;
            log::debug(kRelayTarget, "dropped datagram from a foreign source",
                       {{"session_id", s->id},
                        {"side", kSideName[side]},
                        {"source", endpoint_text(source)}});
            continue;
        }
        // Refreshed before announcements are filtered out, so repeating one counts as activity. It
        // does not count as an answer: `host_heard` moves only with other datagrams.
        s->last_activity = Clock::now();
        if (is_init) continue;  // a repeated announcement
        if (side == 0) s->host_heard = s->last_activity;
        if (!s->bound[other]) {
            auto& early = s->early[side];
            // When the queue is full the newcomer is dropped and the earlier datagrams stay, so a
            // handshake keeps its beginning.
            if (early.size() < kMaxEarlyDatagrams && s->early_bytes[side] + n <= kMaxEarlyBytes) {
                early.push_back(
                    {std::vector<std::uint8_t>(buffer.data(), buffer.data() + n), Clock::now()});
                s->early_bytes[side] += n;
            } else {
                ++stats_.dropped_datagrams;
            }
            continue;
        }
        boost::system::error_code send_ec;
        // Sent from the other side's socket, so the receiver sees the relay port it announced
        // itself to as the source.
        s->sockets[other].send_to(asio::buffer(buffer.data(), n), *s->bound[other], 0, send_ec);
        if (send_ec) {
            ++stats_.dropped_datagrams;
            continue;
        }
        ++stats_.forwarded_datagrams;
        stats_.forwarded_bytes += n;
    }
    // A wait fires once, so without arming it again this side would fall silent. That holds after
    // a read error as well.
    if (!s->closed) arm(s, side);
}

// Sends on what `from` sent before the other side announced itself, now that it has.
void Relay::flush_early(Session& s, int from) {
    const int to = 1 - from;
    const auto now = Clock::now();
    for (auto& d : s.early[from]) {
        // The age is checked only here, at delivery: what waited longer than three seconds is
        // counted as dropped, and the rest goes out in the order it came.
        if (now - d.at > kEarlyLifetime) {
            ++stats_.dropped_datagrams;
            continue;
        }
        boost::system::error_code ec;
        s.sockets[to].send_to(asio::buffer(d.data), *s.bound[to], 0, ec);
        if (ec) {
            ++stats_.dropped_datagrams;
            continue;
        }
        ++stats_.forwarded_datagrams;
        stats_.forwarded_bytes += d.data.size();
    }
    // The queue stays empty from now on, because datagrams are forwarded directly once both sides
    // are bound.
    s.early[from].clear();
    s.early_bytes[from] = 0;
}

// Releases the sockets, ports and counts once; a second call returns early, so no count drops
// twice. The session stays in the table, which lets callers close sessions while iterating and
// erase them in their own way.
void Relay::close_session(Session& s) {
    if (s.closed) return;
    s.closed = true;
    for (auto& socket : s.sockets) {
        boost::system::error_code ec;
        socket.close(ec);
    }
    ports_in_use_.erase(s.ports[0]);
    ports_in_use_.erase(s.ports[1]);
    // An entry that reaches zero is erased, so the maps hold only hosts and networks with open
    // sessions.
    auto release = [](auto& counts, const auto& key) {
        auto it = counts.find(key);
        if (it != counts.end() && --it->second == 0) counts.erase(it);
    };
    release(sessions_per_host_, s.host_id);
    release(sessions_per_network_, s.requester_network);
    release(sessions_per_host_requester_, std::pair{s.host_id, s.requester_network});
}

// Sums the sessions a network holds for this host now and those remembered as unanswered. Two open
// and three remembered give 5; a network with neither weighs 0.
std::size_t Relay::weight(const std::string& host_id, const asio::ip::address& network,
                          const std::map<asio::ip::address, std::size_t>& held) const {
    std::size_t w = 0;
    if (auto it = held.find(network); it != held.end()) w += it->second;
    if (auto it = unanswered_.find(std::pair{host_id, network}); it != unanswered_.end())
        w += it->second.count;
    return w;
}

std::vector<std::shared_ptr<Relay::Session>> Relay::displaceable(
    const std::string& host_id, const asio::ip::address& network) const {
    // Answered sessions count towards the weight too, although they cannot be displaced
    // themselves.
    std::map<asio::ip::address, std::size_t> held;
    for (const auto& [id, s] : sessions_) {
        if (s->host_id == host_id) ++held[s->requester_network];
    }
    std::map<asio::ip::address, std::size_t> weights;
    for (const auto& [net, n] : held) weights[net] = weight(host_id, net, held);
    const std::size_t own = weight(host_id, network, held);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [id, s] : sessions_) {
        if (s->host_id != host_id || s->host_heard) continue;
        // Equal weight is not enough, so two equally loaded networks cannot push each other out. A
        // newcomer of weight 1 can displace a session of a network weighing 2, but not one of a
        // network weighing 1.
        if (weights[s->requester_network] <= own) continue;  // no weightier than the newcomer's
        out.push_back(s);
    }
    // The weightiest network's first, the oldest there.
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        // The weight is negated so that the ascending sort puts the largest first; the opening
        // time breaks ties.
        auto rank = [&](const Session& s) {
            return std::pair(-static_cast<long>(weights[s.requester_network]), s.opened);
        };
        return rank(*a) < rank(*b);
    });
    return out;
}

// Closes at most one session and returns whether it did, which is the one place `allocate` needs.
bool Relay::evict_unanswered(const std::string& host_id, const asio::ip::address& network) {
    // Younger than the grace time, a session may be a real viewer's whose host has yet to answer.
    const auto ripe = Clock::now() - config_.unanswered_grace;
    for (const auto& s : displaceable(host_id, network)) {
        // Skips instead of stopping: the list is sorted by weight first, so an older session of a
        // lighter network may follow a young one.
        if (s->opened > ripe) continue;
        log::info(kRelayTarget,
                  "relay session closed: its place went to a requester from a quieter network",
                  {{"session_id", s->id}, {"host_id", host_id}});
        end_session(s);
        return true;
    }
    return false;
}

// Records an unanswered session against its network before closing it. The caller must hold its
// own pointer, as the list from `displaceable` does, because the table's pointer is erased here.
void Relay::end_session(const std::shared_ptr<Session>& s) {
    if (!s->host_heard && !stopped_) {
        auto& u = unanswered_[std::pair{s->host_id, s->requester_network}];
        ++u.count;
        u.last = Clock::now();
    }
    close_session(*s);
    sessions_.erase(s->id);
}

// Forgets an entry as a whole, not one count at a time. Each new unanswered session renews `last`,
// so the full count lasts until the network has been quiet for longer than the memory time.
void Relay::forget_old_unanswered(Clock::time_point now) {
    for (auto it = unanswered_.begin(); it != unanswered_.end();) {
        if (now - it->second.last > config_.unanswered_memory)
            it = unanswered_.erase(it);
        else
            ++it;
    }
}

// Gives the earliest moment at which a displaceable session passes its grace time, or nothing if
// this requester may displace none. With sessions opened at seconds 0 and 2 and a grace time of 3
// seconds the answer is second 3, which may already lie in the past.
std::optional<Clock::time_point> Relay::place_frees_at(const std::string& host_id,
                                                       const asio::ip::address& viewer_ip) const {
    const auto network = network::quic::network_of(normalize_ip(viewer_ip));
    std::optional<Clock::time_point> at;
    for (const auto& s : displaceable(host_id, network)) {
        const auto ripe = s->opened + config_.unanswered_grace;
        if (!at || ripe < *at) at = ripe;
    }
    return at;
}

// Clears the stop flag first, since `sweep` returns at once while it is set and would not arm the
// timer.
void Relay::start() {
    stopped_ = false;
    sweep();
}

void Relay::sweep() {
    if (stopped_) return;
    auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Tested before the answer timeout because a host that has not announced itself has not
        // answered either. Closed here, the session is not held against the requester's network.
        if (!it->second->bound[0] && now - it->second->opened > config_.announce_timeout) {
            log::info(kRelayTarget, "relay session closed: the host never announced itself",
                      {{"session_id", it->first}, {"host_id", it->second->host_id}});
            close_session(*it->second);
            it = sessions_.erase(it);
        } else if (!it->second->host_heard && now - it->second->opened > config_.answer_timeout) {
            log::info(kRelayTarget, "relay session closed: the host never answered",
                      {{"session_id", it->first}, {"host_id", it->second->host_id}});
            // Repeats the bookkeeping of `end_session`, which cannot be called here: it would
            // erase the element `it` points to and break the iteration.
            auto& u = unanswered_[std::pair{it->second->host_id, it->second->requester_network}];
            ++u.count;
            u.last = now;
            close_session(*it->second);
            it = sessions_.erase(it);
        } else if (now - it->second->last_activity > config_.idle_timeout ||
                   (it->second->host_heard &&
                    now - *it->second->host_heard > config_.idle_timeout)) {
            // Measured from the last activity of either side, so it can be shorter than the
            // timeout: with a host silent for 61 seconds and a viewer heard one second ago, it
            // logs about 1000 ms.
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - it->second->last_activity);
            log::info(kRelayTarget, "relay session expired",
                      {{"session_id", it->first}, {"idle_ms", idle.count()}});
            close_session(*it->second);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    forget_old_unanswered(now);
    // A quarter of the shortest timeout limits how late a session is closed. Timeouts of 60, 5 and
    // 10 seconds give 1250 ms; the clamp keeps very short ones from causing a busy loop.
    auto interval = std::clamp<std::chrono::milliseconds>(
        std::min({config_.idle_timeout, config_.announce_timeout, config_.answer_timeout}) / 4,
        std::chrono::milliseconds(50), std::chrono::milliseconds(5000));
    sweep_timer_.expires_after(interval);
    // A cancelled timer reports an error and ends the chain. If the handler was already queued
    // when `stop` ran, the check of `stopped_` in `sweep` ends it.
    sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) sweep();
    });
}

void Relay::stop() {
    stopped_ = true;
    sweep_timer_.cancel();
    // `close_session` leaves the table untouched, so this loop stays valid; the table is emptied
    // afterwards.
    for (auto& [id, s] : sessions_) close_session(*s);
    sessions_.clear();
    unanswered_.clear();
}

}  // namespace vz::rendezvous
