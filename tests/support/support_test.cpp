#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rendezvous.hpp"

using namespace vz::testing;

TEST(Support, XvfbAndPulseStart) {
    XvfbServer x(640, 480);
    int status = -1;
    auto out = run_capture("DISPLAY=" + x.display() + " xdpyinfo | grep dimensions", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("640x480"), std::string::npos) << out;

    PulseServer pulse;
    out = run_capture("PULSE_SERVER=" + pulse.server() + " pactl get-default-sink", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("vz_null"), std::string::npos) << out;
}

// The dimensions of the root window that a client started as `prefix` ... xdpyinfo sees on
// `display`, or "" when it reaches none.
std::string screen_seen(const std::vector<std::string>& prefix, const std::string& display) {
    std::string cmd;
    for (const auto& a : prefix) cmd += a + " ";
    int status = -1;
    auto out = run_capture(cmd + "xdpyinfo -display " + display + " 2>/dev/null", &status);
    auto at = out.find("dimensions:");
    if (status != 0 || at == std::string::npos) return {};
    at = out.find_first_not_of(' ', at + 11);
    return out.substr(at, out.find(' ', at) - at);
}

// An X server started elsewhere on the machine, in a network namespace of its own, on the same
// display number, replaces the machine's socket file of that number (and removes it when it
// ends). A test's own server is out of its reach: its clients in this network namespace and in
// others (through the socket file) still reach it, before and after the other one ends.
TEST(Support, XvfbSocketIsTheTestsAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network and mount namespaces)";
    XvfbServer x(640, 480);
    const std::vector<std::string> here, elsewhere = {"unshare", "--net"};
    ASSERT_EQ(screen_seen(elsewhere, x.display()), "640x480");
    EXPECT_TRUE(std::filesystem::is_socket(x.socket_path())) << x.socket_path();

    // The other server, in the machine's mount namespace and a network namespace of its own.
    std::vector<std::string> machine;
    if (!machine_mount_namespace().empty())
        machine = {"nsenter", "--mount=" + machine_mount_namespace(), "--"};
    std::vector<std::string> machine_elsewhere = machine;
    machine_elsewhere.insert(machine_elsewhere.end(), elsewhere.begin(), elsewhere.end());
    Process::Options o;
    o.args = machine_elsewhere;
    // (-nolock: whatever lock file of that number there is, as a server in a container of its
    // own would not see it.)
    for (const std::string a : {"Xvfb", x.display().c_str(), "-nolock", "-nolisten", "tcp",
                                "-screen", "0", "320x240x24"})
        o.args.push_back(a);
    o.pipe_stderr = true;
    o.stdout_to_null = true;
    Process other(std::move(o));
    // Up once a client beside it reaches it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen_seen(machine_elsewhere, x.display()) != "320x240") {
        ASSERT_TRUE(other.running()) << other.drain_stderr();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << other.drain_stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(screen_seen(here, x.display()), "640x480");
    EXPECT_EQ(screen_seen(elsewhere, x.display()), "640x480");

    other.signal(SIGTERM);
    EXPECT_GE(other.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(screen_seen(here, x.display()), "640x480");
    EXPECT_EQ(screen_seen(elsewhere, x.display()), "640x480");
}

// A rendezvous server is ready once it listens itself: a port that something else listens on
// (another test run's server that took it first) is not taken for the server's, and without a
// port of its own to start on the server gets a free one.
TEST(Support, RendezvousServerListensItself) {
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 8), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    Process server;
    RendezvousLaunch on_taken;
    on_taken.address = address;
    auto started = start_rendezvous(server, on_taken);
    EXPECT_FALSE(started) << "took " << *started << ", where this test listens, for the server's";

    Process other;
    auto own = start_rendezvous(other, RendezvousLaunch{});
    ASSERT_TRUE(own) << own.error();
    EXPECT_NE(*own, address);
    ::close(taken);
}

TEST(Support, ProcessPipes) {
    Process::Options o;
    o.args = {"sh", "-c", "read x; echo got:$x; echo $VZ_T"};
    o.env = {{"VZ_T", "env-ok"}};
    o.pipe_stdin = o.pipe_stdout = true;
    Process p(std::move(o));
    p.write_stdin("hello\n");
    EXPECT_EQ(p.read_line(std::chrono::seconds(5)), "got:hello");
    EXPECT_EQ(p.read_line(std::chrono::seconds(5)), "env-ok");
    EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0);
}

// Lines far longer than one read of the pipe arrive whole, and so do the short lines that share
// a read with their end.
TEST(Support, ProcessReadsMultiMegabyteLines) {
    constexpr size_t kLong = 6 * 1024 * 1024;
    Process::Options o;
    o.args = {"sh", "-c",
              "head -c " + std::to_string(kLong) + " /dev/zero | tr '\\0' a; echo; echo short; "
              "head -c " + std::to_string(kLong + 1) + " /dev/zero | tr '\\0' b; echo; "
              "printf 'no end'"};
    o.pipe_stdout = true;
    Process p(std::move(o));
    auto first = p.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), kLong);
    EXPECT_EQ(first->find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(p.read_line(std::chrono::seconds(60)), "short");
    auto second = p.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), kLong + 1);
    EXPECT_EQ(second->find_first_not_of('b'), std::string::npos);
    EXPECT_EQ(p.read_line(std::chrono::seconds(60)), "no end");
    EXPECT_EQ(p.read_line(std::chrono::seconds(5)), std::nullopt);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
}

// A fault report of a sanitizer build on a child's piped stderr is passed on to the test's own
// stderr (where ctest fails the test on it), whether the test reads the pipe or not.
TEST(Support, ProcessPassesOnSanitizerReports) {
    const std::string report = "engine.cpp:12:7: runtime error: signed integer overflow";
    for (bool read_by_test : {true, false}) {
        ::testing::internal::CaptureStderr();
        {
            Process::Options o;
            o.args = {"sh", "-c", "echo 'ordinary log line' >&2; echo \"$0\" >&2", report};
            o.pipe_stderr = true;
            Process p(std::move(o));
            EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
            if (read_by_test) {
                EXPECT_NE(p.drain_stderr().find(report), std::string::npos);
            }
        }
        const std::string passed = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(passed.find(report), std::string::npos) << "read by the test: " << read_by_test;
    }

    ::testing::internal::CaptureStderr();
    {
        Process::Options o;
        o.args = {"sh", "-c", "echo 'ordinary log line' >&2"};
        o.pipe_stderr = true;
        Process p(std::move(o));
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The emulated link between two namespaces: what it does to datagrams sent across it.
TEST(Support, NetnsLinkShapesWhatCrosses) {
    if (auto why = NetnsLink::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsLink link;
    int rx = -1, tx = -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    ASSERT_EQ(inet_pton(AF_INET, link.address(NetnsLink::B).c_str(), &to.sin_addr), 1);
    link.run_in(NetnsLink::B, [&] {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    });
    link.run_in(NetnsLink::A, [&] { tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);

    // Sends `count` datagrams from A to B and counts what arrives within `wait` of the last.
    // (The receiver reads as it goes, so its socket buffer never overflows.)
    auto cross = [&](int count, std::chrono::milliseconds wait) {
        int got = 0;
        char b[8];
        for (int i = 0; i < count; ++i) {
            sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (recv(rx, b, sizeof b, MSG_DONTWAIT) > 0) ++got;
        }
        pollfd p{rx, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            while (recv(rx, b, sizeof b, MSG_DONTWAIT) > 0) ++got;
        }
        return got;
    };

    struct Case {
        const char* name;
        LinkShape shape;
        int min_arrived, max_arrived;
    };
    const Case cases[] = {
        {"clear", LinkShape{}, 400, 400},
        {"30 % loss", LinkShape{0.3}, 200, 360},
        {"outage", LinkShape{1.0}, 0, 0},
    };
    for (const auto& c : cases) {
        link.shape(c.shape);
        int got = cross(400, std::chrono::milliseconds(300));
        EXPECT_GE(got, c.min_arrived) << c.name;
        EXPECT_LE(got, c.max_arrived) << c.name;
    }
    auto counted = link.counters(NetnsLink::A);
    EXPECT_GE(counted.forwarded, 600u);
    EXPECT_GE(counted.dropped, 400u);

    // Delay: nothing arrives before its time (only a lower bound, whatever the machine's speed).
    LinkShape slow;
    slow.delay = std::chrono::milliseconds(100);
    link.shape(slow);
    auto sent = std::chrono::steady_clock::now();
    sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));

    // A byte queue: at 1000 bytes a second a burst of forty 1000-byte datagrams finds room for
    // about three behind the first; the rest are dropped at once (a second of stall between two
    // sends would be needed to let another one in).
    LinkShape narrow;
    narrow.rate_bytes_per_s = 1000;
    narrow.queue_bytes = 4000;
    link.shape(narrow);
    const uint64_t dropped_before = link.counters(NetnsLink::A).dropped;
    const std::vector<char> big(1000, 'y');
    for (int i = 0; i < 40; ++i)
        sendto(tx, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint64_t dropped = 0;
    for (int tries = 0; tries < 200 && dropped < 30; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dropped = link.counters(NetnsLink::A).dropped - dropped_before;
    }
    EXPECT_GE(dropped, 30u);

    const std::string a = link.name(NetnsLink::A);
    close(rx);
    close(tx);
    {
        NetnsLink gone;  // a second link in the same process gets its own names
        EXPECT_NE(gone.name(NetnsLink::A), a);
    }
}

// The link removes its namespaces, and programs run inside them see only their own side.
TEST(Support, NetnsLinkRunsProgramsInsideAndCleansUp) {
    if (auto why = NetnsLink::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    std::string name;
    {
        NetnsLink link;
        name = link.name(NetnsLink::A);
        Process::Options o;
        o.args = link.exec_prefix(NetnsLink::A);
        for (auto a : {"ip", "-o", "-4", "addr", "show", "dev", "vzlink"}) o.args.push_back(a);
        o.pipe_stdout = true;
        Process p(std::move(o));
        auto line = p.read_line(std::chrono::seconds(10));
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(link.address(NetnsLink::A)), std::string::npos) << *line;
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
    }
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}
