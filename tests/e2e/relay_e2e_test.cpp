// Connect by ID through the relay against a real vuzeruduze-rendezvous, with two real backends:
// the admission rules of the direct path hold on the relay path, stopping the host ends its
// registration, signaling and relay traffic, and a registration outlives a server restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/json.hpp"
#include "network/signaling.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/e2e/rendezvous.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
using Wall = std::chrono::system_clock;

// The wall-clock time at the start of a server log line ("2026-01-02T03:04:05.123456Z ...").
std::optional<Wall::time_point> log_time(const std::string& line) {
    std::tm tm{};
    const char* rest = ::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest || *rest != '.') return std::nullopt;
    const long micros = std::strtol(rest + 1, nullptr, 10);
    return Wall::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// The integer value of `key=` in a log line.
std::optional<long> log_field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

double seconds_between(Wall::time_point from, Wall::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class RelayE2E : public ::testing::Test {
  protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    Backend make_host() { return Backend(host_home_.path(), {{"DISPLAY", xvfb_.display()}}); }
    // A viewer that skips the direct attempt, so that connect by ID takes the relay.
    Backend make_viewer(const std::string& home) {
        return Backend(home, {{"VUZERUDUZE_RELAY_ONLY", "1"}});
    }

    std::string register_host(Backend& host, RendezvousServer& server) {
        auto r = host.call("register_with_server", {{"serverAddr", server.v4()}});
        EXPECT_TRUE(r.contains("ok")) << r.dump() << host.stderr_text();
        return r.contains("ok") ? r["ok"].get<std::string>() : std::string();
    }
    // connect_via_id; the relay road takes a few seconds, so the answer is awaited generously.
    Json connect_by_id(Backend& viewer, RendezvousServer& server, const std::string& id) {
        auto pending = viewer.send_async("connect_via_id",
                                         {{"connectionId", id}, {"serverAddr", server.v4()}});
        return viewer.answer(pending, 90s);
    }
    // Through the relay with the host's prompt: both sides confirm and run relayed.
    void admit_through_relay(Backend& host, Backend& viewer, RendezvousServer& server,
                             const std::string& id) {
        auto pending = viewer.send_async("connect_via_id",
                                         {{"connectionId", id}, {"serverAddr", server.v4()}});
        auto prompt = host.wait_event("viewer-fingerprint", 90s);
        ASSERT_TRUE(prompt) << host.stderr_text();
        EXPECT_EQ((*prompt)["relayed"], true);
        auto info = viewer.answer(pending, 90s);
        ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
        ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
        auto confirmed = viewer.call("confirm_fingerprint", {{"accepted", true}});
        ASSERT_EQ(confirmed["ok"], nullptr) << confirmed.dump() << viewer.stderr_text();
        ASSERT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
        EXPECT_EQ(host.status()["relayed"], true);
        EXPECT_EQ(viewer.status()["relayed"], true);
    }
    // A first admission on the direct path makes the viewer a known (trusted) peer of the host.
    void become_known(Backend& host, Backend& viewer, const std::string& addr) {
        ASSERT_NO_FATAL_FAILURE(connect_and_confirm(host, viewer, addr, 30s));
        ASSERT_EQ(viewer.call("disconnect")["ok"], nullptr);
        ASSERT_TRUE(host.wait_status("Listening", 30s)) << host.status().dump();
    }

    std::string pointer() {
        return run_capture("DISPLAY=" + xvfb_.display() + " xdotool getmouselocation");
    }
    // Sends pointer moves to (x, y) until the host's pointer is there, or the time is up.
    bool input_moves_pointer(Backend& viewer, int x, int y, std::chrono::milliseconds limit) {
        const std::string want = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
        auto deadline = Clock::now() + limit;
        do {
            Json params = {{"eventType", "mouseMove"}, {"x", x}, {"y", y}};
            EXPECT_EQ(viewer.call("send_input", {{"params", params}})["ok"], nullptr);
            if (pointer().starts_with(want)) return true;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return false;
    }

    // Where most tests here start: a rendezvous server, the host listening and registered with
    // it, and a viewer that takes the relay.
    struct Relay {
        Relay(RelayE2E& test, std::vector<std::string> server_args)
            : server(std::move(server_args)),
              host(test.make_host()),
              viewer(test.make_viewer(test.viewer_home_.path())) {}
        RendezvousServer server;
        Backend host;
        Backend viewer;
        std::string id;  // the host's connection ID
    };
    // Starts `relay_` (`server_args`: further options of the server).
    void start_relay(std::vector<std::string> server_args = {}) {
        relay_ = std::make_unique<Relay>(*this, std::move(server_args));
        ASSERT_TRUE(relay_->server.ready());
        start_host(relay_->host);
        relay_->id = register_host(relay_->host, relay_->server);
        ASSERT_EQ(relay_->id.size(), 9u);
    }

    XvfbServer xvfb_{kWidth, kHeight};
    TempDir host_home_;
    TempDir viewer_home_;
    std::unique_ptr<Relay> relay_;  // ends before the display and the homes
};

// A viewer the host already knows comes back through the relay; the host's standing for it
// decides, as on the direct path: unattended access admits a trusted peer without asking, a
// peer limited to watching is asked about and then gets no input through.
struct KnownPeerCase {
    const char* name;
    bool unattended;   // the host sets an unattended password (auto-accept of trusted peers)
    const char* role;  // the role the host gives the peer
    bool prompted;
    bool input_lands;
};

class RelayAdmission : public RelayE2E, public ::testing::WithParamInterface<KnownPeerCase> {};

TEST_P(RelayAdmission, KnownViewerThroughTheRelayGetsItsStanding) {
    const KnownPeerCase& c = GetParam();
    RendezvousServer server;
    ASSERT_TRUE(server.ready());
    Backend host = make_host();
    Backend viewer = make_viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    become_known(host, viewer, addr);
    auto peers = host.call("get_trusted_peers")["ok"];
    ASSERT_TRUE(peers.is_array() && peers.size() == 1) << peers.dump();
    auto role =
        host.call("set_peer_role", {{"fingerprint", peers[0]["fingerprint"]}, {"role", c.role}});
    ASSERT_TRUE(role.contains("ok")) << role.dump();
    if (c.unattended) {
        auto armed = host.call("set_unattended_password", {{"password", "correct horse"}});
        ASSERT_TRUE(armed.contains("ok")) << armed.dump();
    }
    const std::string id = register_host(host, server);
    ASSERT_EQ(id.size(), 9u);

    if (c.prompted) {
        admit_through_relay(host, viewer, server, id);
        if (HasFatalFailure()) return;
    } else {
        auto info = connect_by_id(viewer, server, id);
        ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
        ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr)
            << viewer.stderr_text();
        ASSERT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
        EXPECT_FALSE(host.wait_event("viewer-fingerprint", 200ms));
        EXPECT_EQ(host.status()["relayed"], true);
        EXPECT_EQ(viewer.status()["relayed"], true);
    }
    ASSERT_TRUE(viewer.wait_event("frame", 30s)) << viewer.stderr_text();

    if (c.input_lands) {
        EXPECT_TRUE(input_moves_pointer(viewer, 123, 45, 20s)) << pointer();
    } else {
        // The session runs, yet 2 s of moves leave the pointer where it was.
        EXPECT_FALSE(input_moves_pointer(viewer, 123, 45, 2s)) << pointer();
        EXPECT_FALSE(pointer().starts_with("x:123 y:45 ")) << pointer();
        EXPECT_EQ(host.status()["type"], "Connected");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Standings, RelayAdmission,
    ::testing::Values(KnownPeerCase{"TrustedUnderUnattendedAccess", true, "operator", false, true},
                      KnownPeerCase{"ViewOnly", false, "viewonly", true, false}),
    [](const ::testing::TestParamInfo<KnownPeerCase>& p) { return p.param.name; });

// One prompt at a time on the relay path too: a second viewer that arrives through the relay
// while the first waits for the host's answer is refused, and the first goes on undisturbed.
TEST_F(RelayE2E, SecondViewerThroughTheRelayDuringAPromptIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    auto& [server, host, first, id] = *relay_;
    TempDir second_home;
    Backend second = make_viewer(second_home.path());

    auto pending =
        first.send_async("connect_via_id", {{"connectionId", id}, {"serverAddr", server.v4()}});
    auto prompt = host.wait_event("viewer-fingerprint", 90s);
    ASSERT_TRUE(prompt) << host.stderr_text();
    ASSERT_TRUE(first.answer(pending, 90s).contains("ok"));

    auto other = connect_by_id(second, server, id);
    ASSERT_TRUE(other.contains("err"))
        << other.dump() << second.stderr_text() << host.stderr_text() << server.log_text();
    EXPECT_TRUE(second.wait_status("Disconnected"));
    EXPECT_FALSE(host.wait_event("viewer-fingerprint", 300ms));
    auto status = host.status();
    EXPECT_EQ(status["type"], "VerifyingFingerprint");
    EXPECT_EQ(status["fingerprint"], (*prompt)["fingerprint"]);

    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    EXPECT_EQ(first.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
    EXPECT_EQ(host.status()["relayed"], true);
}

// A relay allocation for `id` asked for from a signaling connection of the given source address,
// never used; true when the server granted it.
bool unused_relay_allocation(const std::string& from, const std::string& server,
                             const std::string& id) {
    vz::async::Runtime rt{1};
    boost::asio::ip::tcp::socket socket(rt.executor());
    boost::system::error_code ec;
    socket.open(boost::asio::ip::tcp::v4(), ec);
    socket.bind({boost::asio::ip::make_address(from), 0}, ec);
    auto to = vz::network::parse_socket_address(server);
    if (ec || !to) return false;
    socket.connect({to->address(), to->port()}, ec);
    if (ec) return false;
    vz::network::SignalingConnection conn(std::move(socket));
    auto granted = vz::async::block_on(
        rt.executor(),
        vz::network::request_relay_allocation(conn, "666666666", id, "viewer-666666666"));
    conn.close();
    return granted.has_value();
}

// Relay allocations that one address asks for every 10 s and never uses delay no real viewer:
// the host answers each request on its own, so a viewer that connects by relay meanwhile is
// through within 5 s (it takes well under one alone).
TEST_F(RelayE2E, UnusedRelayAllocationsOfAStrangerDelayNoViewer) {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    auto& [server, host, viewer, id] = *relay_;

    // The stranger sits in another network than the viewer's, so that the relay's own per-network
    // share does not come into it.
    std::atomic<bool> stop{false};
    std::atomic<int> granted{0};
    std::thread stranger([&] {
        while (!stop) {
            if (unused_relay_allocation("127.1.0.9", server.v4(), id)) ++granted;
            for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // The host is waiting for the stranger's viewer when the real one comes.
    auto deadline = Clock::now() + 10s;
    while (granted == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GT(granted.load(), 0) << server.log_text();
    std::this_thread::sleep_for(1s);

    const auto asked = Clock::now();
    auto info = connect_by_id(viewer, server, id);
    const auto took = std::chrono::duration<double>(Clock::now() - asked).count();
    stop = true;
    stranger.join();
    ASSERT_TRUE(info.contains("ok"))
        << info.dump() << viewer.stderr_text() << host.stderr_text() << server.log_text();
    EXPECT_LE(took, 5.0) << "the viewer waited behind the stranger's allocations"
                         << host.stderr_text() << server.log_text();
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", 30s)) << host.stderr_text();
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
    EXPECT_EQ(host.status()["relayed"], true);
}

// `networks` networks (one address in each of as many /24s) each hold relay allocations for the
// host that they never use, and ask again every second, so that the host's eight places stay
// taken: a real viewer still goes through the relay within 5 s. A session that its host has not
// answered gives way to the viewer once it is older than a host takes to answer; networks that
// never use their places do not take them back from each other, nor from the viewer, whose own
// session is answered and then keeps its place.
class RelayQuotaE2E : public RelayE2E {
  protected:
    void keep_no_viewer_out(int networks);
};

TEST_F(RelayQuotaE2E, EightNetworksHoldingUnusedAllocationsKeepNoViewerOut) {
    keep_no_viewer_out(8);
}

// More networks than the host has places: they would take the places from each other, and from
// a viewer whose host has not answered yet, for as long as they keep asking.
TEST_F(RelayQuotaE2E, TwelveNetworksHoldingUnusedAllocationsKeepNoViewerOut) {
    keep_no_viewer_out(12);
}

void RelayQuotaE2E::keep_no_viewer_out(int networks) {
    // Unused sessions are not closed by age during the test, so only giving way frees a place.
    ASSERT_NO_FATAL_FAILURE(start_relay({"--relay-answer-timeout", "60"}));
    auto& [server, host, viewer, id] = *relay_;

    const int kNetworks = networks;
    std::atomic<bool> stop{false};
    std::atomic<int> granted_networks{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> strangers;
    for (int n = 1; n <= kNetworks; ++n) {
        strangers.emplace_back([&, n] {
            const std::string from = "127.2." + std::to_string(n) + ".9";
            bool held = false;
            while (!stop) {
                if (unused_relay_allocation(from, server.v4(), id)) {
                    if (!held) ++granted_networks;
                    held = true;
                } else {
                    ++refused;
                }
                for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
            }
        });
    }
    auto finish = [&] {
        stop = true;
        for (auto& t : strangers) t.join();
        strangers.clear();
    };
    // Every network holds a place and the host's places are full: asking again is refused.
    ASSERT_TRUE(eventually([&] { return granted_networks == kNetworks; }, 60s))
        << granted_networks << server.log_text();
    const int refused_before = refused;
    const bool full = eventually([&] { return refused > refused_before; }, 60s);
    if (!full) finish();
    ASSERT_TRUE(full) << server.log_text();
    auto host_full = server.log_lines("too many relay sessions for this host");
    EXPECT_TRUE(std::any_of(host_full.begin(), host_full.end(), [](const std::string& line) {
        return line.find("from this network") == std::string::npos;
    })) << server.log_text();

    const auto asked = Clock::now();
    auto info = connect_by_id(viewer, server, id);
    const auto took = std::chrono::duration<double>(Clock::now() - asked).count();
    finish();
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text() << server.log_text();
    EXPECT_LE(took, 5.0) << "the viewer waited behind the strangers' allocations"
                         << server.log_text();
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", 30s)) << host.stderr_text();
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
    EXPECT_EQ(host.status()["relayed"], true);
    EXPECT_EQ(viewer.status()["relayed"], true);
    ASSERT_TRUE(viewer.wait_event("frame", 30s)) << viewer.stderr_text();
}

// stop_host ends the registration (the server stops finding the ID), the signaling client and
// the relay host, and the relayed session: the viewer's side ends and, as the relay sees it, no
// datagram crosses it more than 3 s after the stop.
TEST_F(RelayE2E, StoppingTheHostEndsRegistrationSignalingAndRelayTraffic) {
    // A relay session without traffic for 4 s is closed and logged with how long it was idle.
    ASSERT_NO_FATAL_FAILURE(start_relay({"--relay-idle-timeout", "4"}));
    auto& [server, host, viewer, id] = *relay_;
    TempDir looker_home;
    Backend looker(looker_home.path());
    admit_through_relay(host, viewer, server, id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(viewer.wait_event("frame", 30s)) << viewer.stderr_text();
    // The running session keeps its relay session busy.
    EXPECT_TRUE(server.log_lines("relay session expired").empty()) << server.log_text();

    const auto stopped_at = Wall::now();
    ASSERT_EQ(host.call("stop_host")["ok"], nullptr);

    // The registration is gone as soon as stop_host has answered.
    auto lookup =
        looker.call("connect_via_id", {{"connectionId", id}, {"serverAddr", server.v4()}});
    ASSERT_TRUE(lookup.contains("err")) << lookup.dump();
    EXPECT_TRUE(lookup["err"].get<std::string>().starts_with(
        "Peer lookup failed: connection failed: peer not found: "))
        << lookup.dump();
    auto offline = server.wait_log("host offline connection_id=" + id, 10s);
    ASSERT_TRUE(offline) << server.log_text();
    ASSERT_TRUE(log_time(*offline)) << *offline;
    EXPECT_LE(seconds_between(stopped_at, *log_time(*offline)), 3.0) << *offline;

    // The viewer's session ends; the host's relay host has ended with its signaling client.
    EXPECT_TRUE(viewer.wait_status("Disconnected", 30s)) << viewer.status().dump();
    EXPECT_NE(host.stderr_text().find("relay connect channel closed, stopping relay accept loop"),
              std::string::npos);

    // The relay saw its last datagram within 3 s of the stop.
    auto expired = server.wait_log("relay session expired", 60s);
    ASSERT_TRUE(expired) << server.log_text();
    auto at = log_time(*expired);
    auto idle = log_field(*expired, "idle_ms");
    ASSERT_TRUE(at && idle) << *expired;
    const auto last_datagram = *at - std::chrono::milliseconds(*idle);
    EXPECT_LE(seconds_between(stopped_at, last_datagram), 3.0) << *expired;
}

// The signaling client reconnects to a restarted server and registers the same ID again; a
// viewer then reaches the host by that ID, through the relay the new server allocates.
TEST_F(RelayE2E, RegistrationSurvivesARestartOfTheServer) {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    auto& [server, host, viewer, id] = *relay_;

    const std::string registered = "host registered connection_id=" + id;
    const size_t before = server.log_lines(registered).size();
    server.kill();
    ASSERT_TRUE(server.start_again()) << server.log_text();
    // The client notices the broken connection at once and retries with its back-off (2 s, 4 s,
    // ...): the ID is registered again within a few attempts.
    auto deadline = Clock::now() + 60s;
    while (server.log_lines(registered).size() <= before && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GT(server.log_lines(registered).size(), before) << server.log_text();
    EXPECT_EQ(host.status()["type"], "Listening");
    EXPECT_EQ(host.call("generate_invite_link")["ok"], "vuzeruduze://connect/" + id);

    admit_through_relay(host, viewer, server, id);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(viewer.wait_event("frame", 30s)) << viewer.stderr_text();
}

// While the server is away, the host's page is told that viewers cannot reach its ID; once the
// client has registered the same ID again, that they can.
TEST_F(RelayE2E, TheHostIsToldWhileItsIdCannotBeReached) {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    auto& [server, host, viewer, id] = *relay_;
    auto told = [&](bool reachable) {
        return [&id, reachable](const Json& p) {
            return p["connection_id"] == id && p["reachable"] == reachable;
        };
    };
    server.kill();
    auto lost = host.wait_event("registration-state", 30s, told(false));
    ASSERT_TRUE(lost) << host.stderr_text();
    EXPECT_EQ(host.status()["type"], "Listening");
    ASSERT_TRUE(server.start_again()) << server.log_text();
    auto back = host.wait_event("registration-state", 60s, told(true));
    ASSERT_TRUE(back) << host.stderr_text();
    EXPECT_EQ(host.call("generate_invite_link")["ok"], "vuzeruduze://connect/" + id);
}

}  // namespace
