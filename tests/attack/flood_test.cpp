// Floods of connection attempts on a real hosting vuzeruduze-ipc from many loopback addresses,
// kept up while a real viewer (a second vuzeruduze-ipc) connects: QUIC handshakes that are never
// continued, and Noise handshakes that stop after their first message. Whatever the flood, the
// viewer reaches the host's prompt, and the host's threads and descriptors come back to what they
// were. And a viewer on another QUIC implementation that the host refuses learns it at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/attack/peer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
namespace quic = vz::network::quic;
namespace asio = boost::asio;
using vz::attack::Resources;
using vz::attack::resources_of;

// The i-th flooding address: 127.<net>.x.y, a different one for each i.
asio::ip::address_v4 flood_address(uint8_t net, size_t i) {
    return asio::ip::address_v4(0x7f000000u | (uint32_t{net} << 16) |
                                static_cast<uint32_t>(((i / 250) << 8) + 1 + i % 250));
}

// A UDP socket bound to `ip` (any port); -1 when it cannot be had.
int udp_socket_on(const asio::ip::address_v4& ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip.to_uint());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Client Initials of `n` real connection attempts, caught at a socket of ours: each one, sent to
// the host, opens an attempt there that nobody continues (again once the host has forgotten it).
std::vector<std::vector<uint8_t>> record_initials(size_t n) {
    std::vector<std::vector<uint8_t>> initials;
    auto endpoint = vz::network::create_client_endpoint(vz::network::NetworkConfig{});
    if (!endpoint) return initials;
    const int sink = udp_socket_on(asio::ip::address_v4::loopback());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len);
    const quic::UdpAddress to(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
    std::vector<quic::Connection> attempts;
    std::vector<uint8_t> buf(65536);
    while (initials.size() < n) {
        auto c = vz::network::quic_connect(*endpoint, to);
        if (!c) break;
        attempts.push_back(*c);
        pollfd p{sink, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        auto got = ::recv(sink, buf.data(), buf.size(), 0);
        if (got > 0 && (buf[0] & 0x80)) initials.emplace_back(buf.begin(), buf.begin() + got);
    }
    for (auto& c : attempts) c.close(0, "");
    ::close(sink);
    return initials;
}

// Sends recorded Initials from `addresses` source addresses, with junk datagrams between them, in
// small bursts until stopped.
class InitialFlood {
  public:
    InitialFlood(const std::string& host, size_t addresses) : initials_(record_initials(512)) {
        auto target = vz::attack::udp_address(host);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(target.port());
        to_.sin_addr.s_addr = htonl(target.address().to_v4().to_uint());
        for (size_t i = 0; i < addresses; ++i) {
            int fd = udp_socket_on(flood_address(1, i));
            if (fd >= 0) sockets_.push_back(fd);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~InitialFlood() {
        stop_ = true;
        thread_.join();
        for (int fd : sockets_) ::close(fd);
    }
    bool ready() const { return initials_.size() == 512 && !sockets_.empty(); }
    uint64_t sent() const { return sent_; }

  private:
    void run() {
        std::mt19937_64 rng(7);
        std::vector<uint8_t> junk(1200);
        size_t next = 0;
        while (!stop_ && ready()) {
            // 200 Initials and 1,000 junk datagrams a second: the table of 64 is full again
            // within a third of a second, and a sanitizer build on two cores still keeps up.
            for (int k = 0; k < 4; ++k, ++next) {
                const auto& d = initials_[next % initials_.size()];
                send(sockets_[next % sockets_.size()], d);
            }
            for (int k = 0; k < 20; ++k) {
                for (auto& b : junk) b = static_cast<uint8_t>(rng());
                send(sockets_[rng() % sockets_.size()], junk);
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    void send(int fd, const std::vector<uint8_t>& d) {
        if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                     sizeof to_) > 0)
            ++sent_;
    }

    std::vector<std::vector<uint8_t>> initials_;
    std::vector<int> sockets_;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// Peers that finish the QUIC handshake, send the first Noise message and fall silent, from
// `addresses` source addresses with `per_address` attempts each; an attempt the host lets go is
// started again at once.
class NoiseFlood {
  public:
    NoiseFlood(const std::string& host, size_t addresses, size_t per_address)
        : host_(vz::attack::udp_address(host)) {
        for (size_t i = 0; i < addresses; ++i) {
            vz::network::NetworkConfig config;
            config.bind_addr = quic::UdpAddress(flood_address(2, i), 0);
            auto endpoint = vz::network::create_client_endpoint(config);
            if (!endpoint) continue;
            endpoints_.push_back(*endpoint);
            for (size_t k = 0; k < per_address; ++k) {
                ++*running_;
                vz::async::spawn_detached(runtime_.executor(),
                                          stall(*endpoint, host_, stop_, stalled_, running_));
            }
        }
    }
    ~NoiseFlood() {
        *stop_ = true;
        // Each attempt looks at the stop flag at least every 200 ms; none may still wait on a
        // connection once the runtime goes.
        for (auto deadline = Clock::now() + 20s; *running_ > 0 && Clock::now() < deadline;)
            std::this_thread::sleep_for(50ms);
        runtime_.stop();
    }
    // Attempts that have sent their first message and wait.
    size_t stalled() const { return *stalled_; }

  private:
    static vz::async::Task<> stall(quic::Endpoint endpoint, quic::UdpAddress to,
                                   std::shared_ptr<std::atomic<bool>> stop,
                                   std::shared_ptr<std::atomic<size_t>> stalled,
                                   std::shared_ptr<std::atomic<size_t>> running) {
        auto identity = vz::attack::fresh_identity();
        while (!*stop) {
            auto c = vz::network::quic_connect(endpoint, to);
            if (!c) break;
            auto connection = *c;
            // An attempt the host does not answer (yet) is given up after 5 s; the stop flag is
            // looked at meanwhile.
            std::optional<quic::Result<>> shook;
            for (auto until = Clock::now() + 5s; !shook && !*stop && Clock::now() < until;) {
                auto hs = connection.handshake();
                shook = co_await vz::async::with_timeout(std::move(hs), 200ms);
            }
            if (shook && *shook) {
                auto noise = vz::crypto::NoiseHandshake::create(
                    vz::crypto::HandshakeRole::Initiator, identity.secret_key);
                auto msg1 = vz::crypto::noise_write_message(*noise);
                auto open = vz::network::open_bidi(connection, vz::network::StreamType::Control);
                auto stream = co_await std::move(open);
                if (stream && msg1) {
                    auto write = vz::network::write_frame(stream->send, *msg1);
                    auto written = co_await std::move(write);
                    if (written) {
                        ++*stalled;
                        while (!*stop && !connection.is_closed()) {
                            auto closed = connection.closed();
                            (void)co_await vz::async::with_timeout(std::move(closed), 200ms);
                        }
                        --*stalled;
                    }
                }
            }
            connection.close(0, "");
        }
        --*running;
    }

    quic::UdpAddress host_;
    vz::async::Runtime runtime_{2};
    std::vector<quic::Endpoint> endpoints_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<size_t>> stalled_ = std::make_shared<std::atomic<size_t>>(0);
    std::shared_ptr<std::atomic<size_t>> running_ = std::make_shared<std::atomic<size_t>>(0);
};

class FloodTest : public vz::attack::HostOnDisplay {};

TEST_F(FloodTest, RealViewerIsPromptedWhileTheFloodGoesOn) {
    Backend host = make_host();
    const std::string addr = start_host(host, {{"quality", "low"}});
    ASSERT_FALSE(addr.empty());
    TempDir viewer_home;
    Backend viewer(viewer_home.path());
    // The viewer connects and the host's user is asked; the time until the prompt is returned.
    auto prompted = [&]() -> std::optional<std::chrono::milliseconds> {
        const auto start = Clock::now();
        auto connected = viewer.call("connect_to_peer", {{"addr", addr}});
        EXPECT_TRUE(connected.contains("ok")) << connected.dump();
        auto prompt = host.wait_event("viewer-fingerprint", 30s);
        if (!prompt) return std::nullopt;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
        EXPECT_TRUE(host.wait_status("Listening", 30s));
        EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
        return took;
    };
    // A whole attempt first, so that whatever the first connection starts once is there.
    ASSERT_TRUE(prompted()) << host.stderr_text();
    std::this_thread::sleep_for(1s);
    const Resources before = resources_of(host.pid());

    struct Case {
        std::string label;
        size_t initial_addresses;  // abandoned QUIC handshakes from this many addresses
        size_t noise_addresses;    // half-finished Noise handshakes, 8 from each
    };
    const Case cases[] = {
        {"abandoned QUIC handshakes from 8 addresses", 8, 0},
        {"abandoned QUIC handshakes from 64 addresses", 64, 0},
        {"abandoned QUIC handshakes from 200 addresses", 200, 0},
        {"half-finished Noise handshakes from 12 addresses", 0, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<InitialFlood> initials;
        std::optional<NoiseFlood> noise;
        if (c.initial_addresses) {
            initials.emplace(addr, c.initial_addresses);
            ASSERT_TRUE(initials->ready());
            // The flood has filled the table before the viewer comes.
            ASSERT_TRUE(eventually([&] { return initials->sent() > 1500; }));
        } else {
            noise.emplace(addr, c.noise_addresses, 8);
            ASSERT_TRUE(eventually([&] { return noise->stalled() >= 48; }))
                << "stalled attempts: " << noise->stalled();
        }
        auto took = prompted();
        ASSERT_TRUE(took) << host.stderr_text();
        std::cout << "[ measure  ] " << c.label << ": prompted after " << took->count()
                  << " ms (load average "
                  << run_capture("cut -d' ' -f1 /proc/loadavg | tr -d '\\n'") << ")";
        if (noise) std::cout << ", stalled attempts at the time " << noise->stalled();
        std::cout << "\n";
        const Resources during = resources_of(host.pid());
        initials.reset();
        noise.reset();

        // The flood's attempts end at their deadlines; then everything is given back.
        Resources after;
        vz::attack::resources_come_back(host.pid(), before, after, 60s);
        std::cout << "[ measure  ] " << c.label << ": host threads " << before.threads << " / "
                  << during.threads << " / " << after.threads << ", descriptors " << before.fds
                  << " / " << during.fds << " / " << after.fds << " (before / flood / after)\n";
        EXPECT_EQ(host.status()["type"], "Listening");
    }
}

// A viewer on another QUIC implementation (quic-go), refused because the host is busy with
// another viewer, learns it at once: the close reaches it whatever keys it holds by then.
TEST_F(FloodTest, RefusedViewerOnAnotherQuicImplementationSeesTheClose) {
    ASSERT_TRUE(fs::exists(VZ_QUIC_GO_CLIENT)) << "the quic-go test client was not built";
    Backend host = make_host();
    const std::string addr = start_host(host, {{"quality", "low"}});
    ASSERT_FALSE(addr.empty());
    TempDir viewer_home;
    Backend viewer(viewer_home.path());
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", 30s)) << host.stderr_text();

    for (int i = 0; i < 3; ++i) {
        Process::Options o;
        o.args = {VZ_QUIC_GO_CLIENT, addr};
        o.pipe_stdout = o.pipe_stderr = true;
        Process client(std::move(o));
        std::optional<std::string> line;
        for (auto deadline = Clock::now() + 90s; Clock::now() < deadline;) {
            line = client.read_line(1s);
            if (line && line->starts_with("closed ")) break;
        }
        ASSERT_TRUE(line && line->starts_with("closed ")) << client.drain_stderr();
        const long ms = std::stol(line->substr(7));
        std::cout << "[ measure  ] refused quic-go viewer: " << *line << " (load average "
                  << run_capture("cut -d' ' -f1 /proc/loadavg | tr -d '\\n'") << ")\n";
        EXPECT_EQ(line->find("timeout"), std::string::npos) << *line;
        EXPECT_LT(ms, 5000) << *line;
    }
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
}

}  // namespace
