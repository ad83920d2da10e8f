// Load program for vuzeruduze-rendezvous, on loopback only and bounded in count and time:
//   1. N hosts register, each on its own connection that stays open (default 10,000);
//   2. lookups from parallel connections for a fixed time (lookups per second, latency);
//   3. P relay pairs (default 100) allocated and echoing datagrams through the relay for a fixed
//      time (relay throughput);
// and the server's resident memory (/proc/<pid>/status) after each step.
//
// usage: vz_rendezvous_load [--registrations N] [--pairs P] [--seconds S] [--size BYTES]
#include <sys/resource.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <latch>
#include "base/lock.hpp"
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "crypto/noise.hpp"
#include "network/signaling.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz;
using network::SignalingConnection;
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Starts a rendezvous server as a child process and drives it through registrations, lookups and
// relay traffic, printing rates and memory after each step. The first two steps run coroutines on
// a shared runtime, and a latch tells the main thread when the workers are finished. The
// registered connections stay in Shared because the relay step reads its notices from them, so the
// steps must run in this order. Relay traffic then moves to two lanes, each with its own thread
// and event loop, while the main thread samples their counters.
struct Settings {
    int registrations = 10'000;
    int pairs = 100;
    double seconds = 3.0;
    std::size_t datagram_size = 1200;
    int lookup_workers = 32;
    int register_workers = 64;
    int window = 8;  // datagrams in flight per relay pair
};

// Takes the text after the colon and strips leading blanks, so a line with VmRSS and 5120 kB gives
// "5120 kB". If the process is gone the file cannot be read and the result is "? (peak ?)".
std::string rss_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, rss = "?", hwm = "?";
    while (std::getline(in, line)) {
        auto value = [&] {
            auto s = line.substr(line.find(':') + 1);
            s.erase(0, s.find_first_not_of(" \t"));
            return s;
        };
        if (line.starts_with("VmRSS:")) rss = value();
        if (line.starts_with("VmHWM:")) hwm = value();
    }
    return rss + " (peak " + hwm + ")";
}

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the port for the server to bind.
std::uint16_t free_tcp_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Gives nine-digit ids: host 42 is 100000042. The relay step numbers its requesters from
// 900000000, so the two ranges do not meet.
std::string host_id(int i) { return std::to_string(100'000'000 + i); }

// The hosts vector is sized before any worker starts and is not resized later, so workers can fill
// separate slots without a lock. The mutex guards first_error and latencies_us while workers run.
struct Shared {
    std::string server;
    Settings settings;
    std::vector<std::optional<SignalingConnection>> hosts;
    std::atomic<int> errors{0};
    std::string first_error;
    vz::Mutex mutex;
    std::vector<double> latencies_us;
    std::atomic<std::uint64_t> lookups{0};
    Clock::time_point lookup_deadline;

    void error(const std::string& text) {
        // The atomic increment returns the old value, so one caller alone sees 0 and stores its
        // text; later errors are just counted.
        if (errors++ == 0) {
            vz::Lock lock(mutex);
            first_error = text;
        }
    }
};

// Workers split the hosts by stride: with 64 workers, worker 3 takes hosts 3, 67, 131 and so on,
// so no two touch the same slot. Both pointers must stay valid until the latch is counted down.
async::Task<> register_worker(Shared* shared, int worker, std::latch* done) {
    for (int i = worker; i < shared->settings.registrations; i += shared->settings.register_workers) {
        std::string server = shared->server;
        auto c = co_await network::connect_rendezvous(server);
        if (!c) {
            shared->error(c.error().text());
            continue;
        }
        // Each registration proves its key, as the server asks: that is part of its cost.
        std::vector<std::uint8_t> secret(32, static_cast<std::uint8_t>(i));
        // The secret is the low byte of the host number repeated 32 times, which makes runs
        // repeatable. Keys recur every 256 hosts, so hosts 1 and 257 share one while their ids
        // differ.
        auto pub = crypto::x25519_public_key(secret);
        crypto::DeviceIdentity key(secret, std::vector<std::uint8_t>(pub->begin(), pub->end()));
        std::string id = host_id(i);
        auto r = co_await network::register_host(*c, id, key, "load-host", 4433);
        if (!r) shared->error(r.error().text());
        // The connection is stored even when registration was refused, so it stays open and counts
        // towards the server's memory. Slot i belongs to host i, which is how the relay step finds
        // it again.
        shared->hosts[static_cast<std::size_t>(i)].emplace(std::move(*c));
    }
    done->count_down();
}

// Each worker has one connection and waits for each answer before asking again, so the number of
// lookups in flight is at most the number of workers.
async::Task<> lookup_worker(Shared* shared, unsigned seed, std::latch* done) {
    std::string server = shared->server;
    auto c = co_await network::connect_rendezvous(server);
    if (!c) {
        shared->error(c.error().text());
        // The early exit must count down too, or the main thread would wait on the latch forever.
        done->count_down();
        co_return;
    }
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, shared->settings.registrations - 1);
    std::vector<double> latencies;
    // The deadline is checked between lookups, so a worker may run past it by the length of one
    // lookup.
    while (Clock::now() < shared->lookup_deadline) {
        std::string id = host_id(pick(rng));
        auto t0 = Clock::now();
        auto r = co_await network::lookup_peer(*c, id);
        auto t1 = Clock::now();
        if (!r) {
            shared->error(r.error().text());
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        shared->lookups++;
    }
    {
        // Samples are gathered locally and merged once at the end, which keeps lock waits out of
        // the measured loop.
        vz::Lock lock(shared->mutex);
        shared->latencies_us.insert(shared->latencies_us.end(), latencies.begin(), latencies.end());
    }
    done->count_down();
}

// One relay pair: the viewer sends, the host echoes, the viewer counts and sends again.
struct Pair {
    udp::socket host;
    udp::socket viewer;
    udp::endpoint host_relay;
    udp::endpoint viewer_relay;
    // The receive buffers and the sender endpoints below are written by pending asynchronous
    // receives, so the pair must stay at one address while its lane runs. Lanes hold pairs by
    // unique_ptr, so growing the vector does not move them.
    std::vector<char> host_buf, viewer_buf, payload;
    udp::endpoint host_from, viewer_from;
    std::uint64_t round_trips = 0;
    std::uint64_t seen_at_last_check = 0;

    // The sockets bind to kernel-chosen loopback ports. A 65,536-byte buffer holds the largest UDP
    // datagram, so nothing is cut short before it is echoed.
    Pair(asio::io_context& io, std::size_t size)
        : host(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          viewer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          host_buf(65536), viewer_buf(65536), payload(size, 'r') {}
};

// One thread runs each lane, so its handlers never overlap and the pairs need no lock. The sending
// flag is atomic because the main thread clears it. The io context comes first so that it is
// destroyed after the sockets and timer built on it.
struct Lane {
    asio::io_context io{1};
    std::vector<std::unique_ptr<Pair>> pairs;
    std::atomic<bool> sending{true};
    asio::steady_timer topup{io};
    int window = 8;
};

// The send error is dropped on purpose of the flow: a datagram that never leaves looks like a lost
// one, and arm_topup restarts a pair that has stalled.
void send_payload(Pair& p) {
    boost::system::error_code ec;
    p.viewer.send_to(asio::buffer(p.payload), p.viewer_relay, 0, ec);
}

void host_receive(Lane& lane, Pair& p) {
    p.host.async_receive_from(asio::buffer(p.host_buf), p.host_from,
                              [&lane, &p](const boost::system::error_code& ec, std::size_t n) {
                                  if (ec) return;
                                  boost::system::error_code send_ec;
                                  // The echo goes out before the next receive is armed, because
                                  // that receive writes into the same buffer. It is addressed to
                                  // the relay rather than to the recorded sender.
                                  p.host.send_to(asio::buffer(p.host_buf.data(), n), p.host_relay, 0,
                                                 send_ec);
                                  host_receive(lane, p);
                              });
}

void viewer_receive(Lane& lane, Pair& p) {
    p.viewer.async_receive_from(asio::buffer(p.viewer_buf), p.viewer_from,
                                [&lane, &p](const boost::system::error_code& ec, std::size_t) {
                                    if (ec) return;
                                    ++p.round_trips;
                                    // One send for each arrival keeps the number in flight at the
                                    // starting window. Once sending is cleared, arrivals are still
                                    // counted but start nothing new.
                                    if (lane.sending) send_payload(p);
                                    viewer_receive(lane, p);
                                });
}

// A pair that made no progress since the last check lost its datagrams: start its window again.
void arm_topup(Lane& lane) {
    lane.topup.expires_after(100ms);
    lane.topup.async_wait([&lane](const boost::system::error_code& ec) {
        if (ec || !lane.sending) return;
        for (auto& p : lane.pairs) {
            // Only a complete stall triggers a refill. If 3 of 8 datagrams are lost, the other 5
            // keep circulating and the pair goes on with 5 until no round trip completes between
            // two checks.
            if (p->round_trips == p->seen_at_last_check) {
                for (int i = 0; i < lane.window; ++i) send_payload(*p);
            }
            p->seen_at_last_check = p->round_trips;
        }
        arm_topup(lane);
    });
}

// Reorders the vector in place instead of sorting it fully. For 1,000 samples and q of 0.99 the
// index is 990; the cap at the last element covers q of 1, and an empty vector gives 0.
double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

int run(const Settings& s) {
    // Every host keeps its connection open: raise the descriptor limit to what the system allows.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // The margin of 1,000 leaves room for sockets beyond the registered hosts: 10,000
    // registrations need a limit of at least 11,000. The server is started afterwards and inherits
    // the raised limit.
    if (limit.rlim_cur < static_cast<rlim_t>(s.registrations + 1000)) {
        std::fprintf(stderr, "descriptor limit %llu too low for %d registrations\n",
                     static_cast<unsigned long long>(limit.rlim_cur), s.registrations);
        return 1;
    }

    std::uint16_t port = free_tcp_port();
    async::Runtime rt{4};  // outlives the connections in `shared`
    Shared shared;
    shared.settings = s;
    shared.server = "127.0.0.1:" + std::to_string(port);
    shared.hosts.resize(static_cast<std::size_t>(s.registrations));

    testing::Process::Options o;
    const std::string big = "100000000";
    // The limits are set above what the load needs, so the server's capacity is measured and not
    // its throttling. The per-address limit matches the total because every connection comes from
    // 127.0.0.1.
    o.args = {VZ_RENDEZVOUS_PROGRAM, "--listen", shared.server, "--relay-ports", "0",
              "--registration-timeout", "600", "--max-connections", std::to_string(s.registrations + 1000),
              "--max-connections-per-ip", std::to_string(s.registrations + 1000),
              "--max-relay-sessions", std::to_string(s.pairs + 10), "--register-limit", big,
              "--lookup-limit", big, "--alloc-limit", big};
    o.env = {{"NO_COLOR", "1"}, {"VUZERUDUZE_LOG", "warn"}};
    testing::Process server(std::move(o));
    // Polls until the server accepts a connection, up to 500 tries with 10 ms between them, about
    // 5 seconds of waiting. Each try uses a fresh socket.
    for (int i = 0; i < 500; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) break;
        std::this_thread::sleep_for(10ms);
    }
    std::printf("rendezvous load on loopback, server pid %d\n", server.pid());
    std::printf("  server RSS at start:               %s\n", rss_of(server.pid()).c_str());

    // 1. Registrations.
    {
        // The latch lives in this block, so the wait below must finish before the block ends; the
        // workers hold a pointer to it.
        std::latch done(s.register_workers);
        auto t0 = Clock::now();
        for (int w = 0; w < s.register_workers; ++w) {
            async::spawn_detached(rt.executor(), register_worker(&shared, w, &done));
        }
        done.wait();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("  registrations:                     %d in %.2f s = %.0f /s (each on its own "
                    "connection, kept open), errors %d\n",
                    s.registrations, secs, s.registrations / secs, shared.errors.load());
        std::printf("  server RSS after registrations:    %s\n", rss_of(server.pid()).c_str());
    }

    // 2. Lookups.
    {
        std::latch done(s.lookup_workers);
        shared.lookup_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(s.seconds));
        auto t0 = Clock::now();
        for (int w = 0; w < s.lookup_workers; ++w) {
            async::spawn_detached(rt.executor(), lookup_worker(&shared, static_cast<unsigned>(w) + 1, &done));
        }
        done.wait();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // All workers have finished by now, so the latencies are read without the lock. The error
        // count is cumulative and includes those from registration.
        std::printf("  lookups:                           %" PRIu64 " in %.2f s = %.0f /s (%d connections), "
                    "latency p50 %.0f us, p99 %.0f us, errors %d\n",
                    shared.lookups.load(), secs, static_cast<double>(shared.lookups.load()) / secs,
                    s.lookup_workers, percentile(shared.latencies_us, 0.5),
                    percentile(shared.latencies_us, 0.99), shared.errors.load());
        std::printf("  server RSS after lookups:          %s\n", rss_of(server.pid()).c_str());
    }

    // 3. Relay pairs.
    Lane lanes[2];
    {
        std::string server_text = shared.server;
        auto viewer = async::block_on(rt.executor(), [](std::string srv) -> async::Task<std::optional<network::SignalingResult<SignalingConnection>>> {
            auto c = co_await network::connect_rendezvous(std::move(srv));
            co_return std::optional<network::SignalingResult<SignalingConnection>>(std::move(c));
        }(server_text));
        if (!viewer || !*viewer) {
            std::fprintf(stderr, "viewer connection failed\n");
            return 1;
        }
        SignalingConnection& vc = **viewer;
        int notices = 0;
        // A single viewer connection requests every allocation, one after another, under a
        // different requester id each time. Pair p goes to host p, so there may not be more pairs
        // than registrations.
        for (int p = 0; p < s.pairs; ++p) {
            std::string requester = std::to_string(900'000'000 + p);
            auto a = async::block_on(rt.executor(),
                                     network::request_relay_allocation(vc, requester, host_id(p),
                                                                       "viewer-" + requester));
            if (!a) {
                std::fprintf(stderr, "allocation %d failed: %s\n", p, a.error().text().c_str());
                return 1;
            }
            // The host hears of it on its signaling connection.
            auto& host_conn = *shared.hosts[static_cast<std::size_t>(p)];
            // The timeout keeps a missing notice from hanging the run. A timeout, a failed read or
            // another tag leaves the notice uncounted but does not stop the setup.
            auto notice = async::block_on(rt.executor(),
                                          async::with_timeout(network::read_signaling_frame(host_conn), 5s));
            if (notice && *notice && (*notice)->tag == network::signaling_tag::kRelayConnect) ++notices;
            // Pairs alternate between the lanes: with 100 pairs, even numbers fill lane 0 and odd
            // ones lane 1, 50 each.
            Lane& lane = lanes[p % 2];
            auto pair = std::make_unique<Pair>(lane.io, s.datagram_size);
            pair->host_relay = a->host_relay;
            pair->viewer_relay = a->viewer_relay;
            const std::string init(network::kRelayInitDatagram);
            // Both sides send their init datagram from the same sockets that later carry the
            // payload, and the pause after this loop gives the datagrams time to arrive before
            // traffic starts.
            pair->host.send_to(asio::buffer(init), pair->host_relay);
            pair->viewer.send_to(asio::buffer(init), pair->viewer_relay);
            lane.pairs.push_back(std::move(pair));
        }
        std::printf("  relay allocations:                 %d, RelayConnect notices received %d\n",
                    s.pairs, notices);
    }
    std::this_thread::sleep_for(200ms);
    std::vector<std::thread> threads;
    for (auto& lane : lanes) {
        lane.window = s.window;
        for (auto& p : lane.pairs) {
            // Receives are armed and the first window is sent before the lane's thread exists, so
            // the sockets are not used from two threads at once. The pending receives also give
            // the event loop work, without which run would return at once.
            host_receive(lane, *p);
            viewer_receive(lane, *p);
            for (int i = 0; i < s.window; ++i) send_payload(*p);
        }
        arm_topup(lane);
        threads.emplace_back([&lane] { lane.io.run(); });
    }
    auto total_round_trips = [&] {
        std::uint64_t n = 0;
        for (auto& lane : lanes) {
            // Read on the lane's own thread would be exact; a racy read is fine for a rate.
            for (auto& p : lane.pairs) n += std::atomic_ref<std::uint64_t>(p->round_trips).load(std::memory_order_relaxed);
        }
        return n;
    };
    std::this_thread::sleep_for(500ms);  // warm-up
    std::uint64_t start_count = total_round_trips();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    std::uint64_t end_count = total_round_trips();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Memory is read while the lanes are still sending, so the figure reflects the server under
    // load.
    std::string relay_rss = rss_of(server.pid());
    for (auto& lane : lanes) {
        lane.sending = false;
        // Stopping makes run return with receives still pending. The threads are joined before the
        // lanes and their sockets are destroyed.
        lane.io.stop();
    }
    for (auto& t : threads) t.join();

    double round_trips = static_cast<double>(end_count - start_count);
    // A round trip crosses the relay twice, once each way. For 300,000 round trips in 3 seconds at
    // 1,200 bytes this gives 200,000 datagrams per second, 240 MB/s or 1,920 Mbit/s.
    double forwarded = 2 * round_trips / secs;
    double mbytes = forwarded * static_cast<double>(s.datagram_size) / 1e6;
    std::printf("  relay traffic:                     %d pairs, %zu-byte datagrams, %d in flight per "
                "pair, %.2f s\n",
                s.pairs, s.datagram_size, s.window, secs);
    std::printf("                                     %.0f datagrams/s forwarded = %.1f MB/s "
                "(%.1f Mbit/s) payload, %.0f round trips/s per pair\n",
                forwarded, mbytes, mbytes * 8, round_trips / secs / s.pairs);
    std::printf("  server RSS during relay traffic:   %s\n", relay_rss.c_str());

    // The hosts' connections are still held open here, so the server is asked to shut down with
    // its clients attached. The program succeeds only if it exits with status 0 and no worker
    // reported an error.
    server.signal(SIGTERM);
    int status = server.wait(10s);
    std::printf("  server exit status after SIGTERM:  %d\n", status);
    if (shared.errors) std::printf("  first error: %s\n", shared.first_error.c_str());
    return shared.errors == 0 && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    // Options are read as name and value pairs. Numbers outside the allowed range are clamped to
    // it, while an unknown name prints the usage and returns 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--registrations") s.registrations = std::clamp(std::stoi(value), 1, 15'000);
        else if (name == "--pairs") s.pairs = std::clamp(std::stoi(value), 1, std::min(500, s.registrations));
        else if (name == "--seconds") s.seconds = std::clamp(std::stod(value), 0.5, 30.0);
        else if (name == "--size") s.datagram_size = static_cast<std::size_t>(std::clamp(std::stoi(value), 16, 1452));
        else {
            std::fprintf(stderr, "usage: %s [--registrations N] [--pairs P] [--seconds S] [--size BYTES]\n", argv[0]);
            return 2;
        }
    }
    // The clamp on pairs above uses the registrations known at that point. With "--pairs 400
    // --registrations 50" it lets 400 through, and this line cuts it to 50 so that each pair has a
    // host.
    s.pairs = std::min(s.pairs, s.registrations);
    return run(s);
}
