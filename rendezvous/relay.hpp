#pragma once
// The UDP relay: each allocation owns two UDP sockets, one for the host side and one for the
// viewer side. A side is bound to the first source that announces itself with the init datagram
// and comes from the IP address that the allocation expects for that side; once both sides are
// bound, every datagram from one side's source is sent on from the other side's socket to the
// other side's source; a few datagrams of a side that arrive before the other side has announced
// itself are kept for it (bounded in count, bytes and age). Anything else is dropped. An
// allocation without traffic for the idle timeout is closed, and so is one whose host side has not
// announced itself within the announce timeout.
//
// Not thread-safe: everything runs on one io_context thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vz::rendezvous {

namespace asio = boost::asio;

struct RelayConfig {
    asio::ip::address bind_ip = asio::ip::address_v4::any();
    // Port range for relay sockets; 0-0 lets the system choose each port.
    std::uint16_t port_low = 0;
    std::uint16_t port_high = 0;
    std::chrono::milliseconds idle_timeout{60'000};
    // A host answers an allocation within a round trip or two; one whose host side is still
    // silent after this long is not coming and gives its place back.
    std::chrono::milliseconds announce_timeout{5'000};
    std::chrono::milliseconds answer_timeout{10'000};
    // A real viewer's host answers within a round trip or two of its announcement. When a host's
    // places are all taken, a newcomer displaces a session that its host has not answered once
    // that session is older than this; the newcomer waits for that at most this long (and no
    // longer than it would have to wait had it come a moment before the session opened).
    std::chrono::milliseconds unanswered_grace{2'000};
    // How long a network's sessions for a host that ended unanswered (given way, or timed out)
    // count against it when places are shared out: a network that keeps asking for places it
    // never uses cannot take one back from another such network, only a newcomer can.
    std::chrono::milliseconds unanswered_memory{60'000};
    // Never more than the port range holds (two ports a session).
    std::size_t max_sessions = 1000;
    // Open allocations for one host connection ID, asked for from one network, and for one host
    // from one network (kept below the per-host cap, so that one requester cannot spend a host's
    // whole quota).
    std::size_t max_sessions_per_host = 8;
    std::size_t max_sessions_per_ip = 16;
    std::size_t max_sessions_per_host_requester = 2;
};

struct RelayStats {
    std::uint64_t forwarded_datagrams = 0;
    std::uint64_t forwarded_bytes = 0;
    std::uint64_t dropped_datagrams = 0;
};

class Relay {
  public:
    Relay(asio::io_context& io, RelayConfig config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    struct Allocation {
        std::string session_id;
        std::uint16_t host_port = 0;
        std::uint16_t viewer_port = 0;
    };

    // Opens the two sockets of a new allocation on ports drawn at random from the free ones.
    // `host_ip` and `viewer_ip` are the addresses the two sides must announce themselves from;
    // `host_id` the connection ID of the host. Failure: a reason for the requester.
    std::expected<Allocation, std::string> allocate(const asio::ip::address& host_ip,
                                                    const asio::ip::address& viewer_ip,
                                                    const std::string& host_id = {});

    // Refusal of `allocate` when the host's places are all taken.
    static constexpr std::string_view kHostFull = "too many relay sessions for this host";

    // After a refusal with `kHostFull`: when a place can next be made for a requester from
    // `viewer_ip` (a session that it may displace becomes old enough); nothing when no session
    // may ever give way to it (all of them answered, or from networks that hold no more of the
    // host's sessions than the requester's does).
    std::optional<std::chrono::steady_clock::time_point> place_frees_at(
        const std::string& host_id, const asio::ip::address& viewer_ip) const;
    // The longest a requester waits for a place.
    std::chrono::milliseconds place_wait() const { return config_.unanswered_grace; }

    // The most sessions open at once: the configured cap, bounded by the port range.
    std::size_t session_capacity() const;

    // Starts the expiry sweep.
    void start();
    // Closes every allocation and stops the sweep.
    void stop();

    std::size_t session_count() const { return sessions_.size(); }
    bool has_session(const std::string& session_id) const {
        return sessions_.count(session_id) != 0;
    }
    const RelayStats& stats() const { return stats_; }
    std::chrono::milliseconds idle_timeout() const { return config_.idle_timeout; }

  private:
    struct Session;
    void arm(const std::shared_ptr<Session>& s, int side);
    void on_readable(const std::shared_ptr<Session>& s, int side);
    void flush_early(Session& s, int from);
    void close_session(Session& s);
    // A network's claim on a host's places: the host's sessions it holds plus its sessions for
    // the host that ended unanswered within the memory time. The fewer, the stronger its claim.
    std::size_t weight(const std::string& host_id, const asio::ip::address& network,
                       const std::map<asio::ip::address, std::size_t>& held) const;
    // The host's sessions that a requester from `network` may displace: those its host has not
    // answered, from networks that weigh more than `network` does.
    std::vector<std::shared_ptr<Session>> displaceable(const std::string& host_id,
                                                       const asio::ip::address& network) const;
    // Closes one of those that is older than the grace time, from the network that weighs the
    // most, the oldest there; false when there is none to close.
    bool evict_unanswered(const std::string& host_id, const asio::ip::address& network);
    // Closes a session and forgets it; one its host never answered counts against its network.
    void end_session(const std::shared_ptr<Session>& s);
    void forget_old_unanswered(std::chrono::steady_clock::time_point now);
    void sweep();
    std::expected<asio::ip::udp::socket, std::string> open_socket();

    asio::io_context& io_;
    RelayConfig config_;
    asio::steady_timer sweep_timer_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::set<std::uint16_t> ports_in_use_;
    std::unordered_map<std::string, std::size_t> sessions_per_host_;
    std::unordered_map<asio::ip::address, std::size_t> sessions_per_network_;
    std::map<std::pair<std::string, asio::ip::address>, std::size_t> sessions_per_host_requester_;
    // Per host and network: how many of its sessions ended unanswered, and when the last did.
    struct Unanswered {
        std::size_t count = 0;
        std::chrono::steady_clock::time_point last{};
    };
    std::map<std::pair<std::string, asio::ip::address>, Unanswered> unanswered_;
    RelayStats stats_;
    bool stopped_ = false;
    std::unique_ptr<std::array<std::uint8_t, 65536>> buffer_ =
        std::make_unique_for_overwrite<std::array<std::uint8_t, 65536>>();
};

// An IPv4-mapped IPv6 address as the IPv4 address it carries; other addresses unchanged.
asio::ip::address normalize_ip(const asio::ip::address& ip);

// A fresh random identifier of 16 lowercase hex digits.
std::string random_session_id();

}  // namespace vz::rendezvous
