// Two real backends on loopback: a host on its own X display and a viewer, driven over their
// JSON-line IPC like the frontend drives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audit/chain.hpp"
#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "crypto/identity.hpp"
#include "network/signaling.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/e2e/frames.hpp"
#include "tests/e2e/rendezvous.hpp"
#include "tests/support/process.hpp"

using namespace vz::e2e;

namespace {

// The kinds of a recording file's picture records (1 picture, 2 key frame), in file order.
std::vector<int> frame_record_kinds(const std::string& path) {
    std::vector<int> kinds;
    auto bytes = vz::file::read_all(path);
    if (!bytes) return kinds;
    const std::string& b = *bytes;
    size_t at = 32;  // file header
    while (at + 13 <= b.size()) {
        const int kind = static_cast<uint8_t>(b[at]);
        uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(b[at + 9 + i]);
        if (kind == 1 || kind == 2) kinds.push_back(kind);
        at += 13 + len;
    }
    return kinds;
}

// What the host's user's answer to a prompt whose viewer went away gets.
constexpr const char* kLateAnswer =
    "No pending host fingerprint confirmation: the viewer left before the answer";

class SessionE2E : public ::testing::Test {
  protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    void paint(const std::string& colour) { ASSERT_EQ(paint_root(xvfb_.display(), colour), 0); }

    Backend make_host() { return Backend(host_home_.path(), {{"DISPLAY", xvfb_.display()}}); }

    // Starts hosting on a free port and returns the address a viewer dials.
    std::string start_host(Backend& host) {
        std::string addr = vz::e2e::start_host(host);
        EXPECT_EQ(host.status()["type"], "Listening");
        return addr;
    }

    // Waits for a frame whose centre shows `colour`.
    bool see_colour(Backend& viewer, const Rgb& colour) {
        auto frame = viewer.wait_event("frame", std::chrono::seconds(10), [&](const Json& p) {
            auto f = decode_frame(p);
            return f && p["width"] == f->width && p["height"] == f->height &&
                   f->width == kWidth && f->height == kHeight && close_to(f->centre, colour);
        });
        return frame.has_value();
    }

    // connect_to_peer, the host's prompt, both confirmations: both sides Connected.
    void connect_and_confirm(Backend& host, Backend& viewer, const std::string& addr) {
        auto info = viewer.call("connect_to_peer", {{"addr", addr}});
        ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
        auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(10));
        ASSERT_TRUE(prompt) << host.stderr_text();
        EXPECT_EQ((*prompt)["fingerprint"].get<std::string>().size(), 39u);
        EXPECT_EQ(viewer.status()["type"], "VerifyingFingerprint");
        EXPECT_EQ(host.status()["type"], "VerifyingFingerprint");
        EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
        auto confirmed = viewer.call("confirm_fingerprint", {{"accepted", true}});
        ASSERT_EQ(confirmed["ok"], nullptr) << confirmed.dump() << viewer.stderr_text();
        EXPECT_TRUE(host.wait_status("Connected")) << host.stderr_text();
        EXPECT_EQ(viewer.status()["type"], "Connected");
        EXPECT_EQ(viewer.status()["mode"], "viewer");
        EXPECT_EQ(host.status()["mode"], "host");
    }

    XvfbServer xvfb_{kWidth, kHeight};
    TempDir host_home_;
    TempDir viewer_home_;
};

TEST_F(SessionE2E, ViewerSeesTheHostScreenAndEitherSideEndsTheSession) {
    paint("#d02020");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);

    auto info = viewer.call("connect_to_peer", {{"addr", addr}});
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(10));
    ASSERT_TRUE(prompt) << host.stderr_text();
    // Each side sees the other's fingerprint.
    auto viewer_status = viewer.status();
    EXPECT_EQ(viewer_status["type"], "VerifyingFingerprint");
    EXPECT_EQ(viewer_status["fingerprint"], info["ok"]["fingerprint"]);
    EXPECT_EQ(info["ok"]["is_trusted"], false);
    EXPECT_EQ((*prompt)["is_trusted"], false);
    EXPECT_EQ((*prompt)["peer_name"], nullptr);
    EXPECT_NE((*prompt)["fingerprint"], info["ok"]["fingerprint"]);

    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    auto confirmed = viewer.call("confirm_fingerprint", {{"accepted", true}});
    ASSERT_EQ(confirmed["ok"], nullptr) << confirmed.dump() << viewer.stderr_text();
    EXPECT_TRUE(host.wait_status("Connected")) << host.stderr_text();
    EXPECT_EQ(viewer.status()["type"], "Connected");
    EXPECT_TRUE(host.wait_event("viewer-joined", std::chrono::seconds(5)));

    EXPECT_TRUE(see_colour(viewer, {0xd0, 0x20, 0x20}))
        << viewer.stderr_text() << host.stderr_text();
    paint("#2040e0");
    EXPECT_TRUE(see_colour(viewer, {0x20, 0x40, 0xe0}))
        << viewer.stderr_text() << host.stderr_text();
    auto metrics = host.call("get_pipeline_metrics")["ok"];
    EXPECT_GT(metrics["frames_sent"].get<uint64_t>(), 0u) << metrics.dump();

    // The viewer leaves: the host ends its session and listens for the next viewer.
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    auto left = host.wait_event("viewer-left", std::chrono::seconds(10));
    ASSERT_TRUE(left) << host.stderr_text();
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
    EXPECT_EQ(host.call("get_pipeline_metrics")["ok"], nullptr);

    // The next viewer is admitted on the same server; this time the host ends the session.
    connect_and_confirm(host, viewer, addr);
    paint("#20c040");
    EXPECT_TRUE(see_colour(viewer, {0x20, 0xc0, 0x40})) << viewer.stderr_text();
    EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
    EXPECT_EQ(host.status()["type"], "Disconnected");
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    EXPECT_TRUE(host.wait_event("viewer-left", std::chrono::seconds(10)));

    // The host's audit file holds both admissions and both session starts, and verifies.
    size_t auth = 0, started = 0;
    for (const auto& entry : fs::directory_iterator(host.data_dir() / "audit")) {
        auto report = vz::audit::verify_chain_file(entry.path());
        ASSERT_TRUE(report.has_value()) << report.error().message();
        auto text = vz::file::read_all(entry.path());
        ASSERT_TRUE(text);
        for (size_t at = 0; (at = text->find("\"AuthAttempt\"", at)) != std::string::npos; ++at)
            ++auth;
        for (size_t at = 0; (at = text->find("\"SessionStarted\"", at)) != std::string::npos; ++at)
            ++started;
    }
    EXPECT_EQ(auth, 2u);
    EXPECT_EQ(started, 2u);
}

// The host's end reaches the viewer with its reason: turned away, hosting stopped (by
// stop_host or by the host's disconnect); a kick naming no viewer of this host changes nothing
// and says so.
TEST_F(SessionE2E, TheViewerLearnsWhyTheHostEndedTheSession) {
    paint("#808080");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    const Json kicked = {
        {"type", "Disconnected"}, {"ended_by_peer", true}, {"end_reason", "kicked"}};
    const Json stopped = {
        {"type", "Disconnected"}, {"ended_by_peer", true}, {"end_reason", "host_stopped"}};

    connect_and_confirm(host, viewer, addr);
    auto joined = host.wait_event("viewer-joined", std::chrono::seconds(5));
    ASSERT_TRUE(joined);
    EXPECT_EQ(host.call("kick_viewer", {{"viewerId", "127.0.0.1:1"}})["err"],
              "Viewer not found: 127.0.0.1:1");
    EXPECT_FALSE(viewer.wait_status("Disconnected", std::chrono::seconds(2)));
    EXPECT_EQ(host.status()["type"], "Connected");
    EXPECT_EQ(host.call("kick_viewer", {{"viewerId", (*joined)["id"]}})["ok"], nullptr);
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    EXPECT_EQ(viewer.status(), kicked);
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();

    connect_and_confirm(host, viewer, addr);
    EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    EXPECT_EQ(viewer.status(), stopped);

    const std::string again = start_host(host);
    connect_and_confirm(host, viewer, again);
    EXPECT_EQ(host.call("disconnect")["ok"], nullptr);
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    EXPECT_EQ(viewer.status(), stopped);
    EXPECT_EQ(host.status()["type"], "Disconnected");
}

TEST_F(SessionE2E, RefusedFingerprintsEndTheAttempt) {
    paint("#404040");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);

    // The host's user refuses: the viewer's attempt ends at once (the viewer is idle again) and
    // the host listens again.
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["err"],
              "Not in fingerprint verification state");
    EXPECT_TRUE(host.wait_status("Listening"));

    // The viewer's user refuses: the viewer is Disconnected, the host's prompt goes away (the
    // host's user's late answer is refused, saying why).
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["err"], kLateAnswer);
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["err"],
              "No pending host fingerprint confirmation");
    EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["err"],
              "Not in fingerprint verification state");

    // Neither refused peer became trusted; both decisions are in the host's audit log.
    auto peers = vz::file::read_all(host.data_dir() / "trusted_peers.json");
    EXPECT_TRUE(!peers || peers->find(":") == std::string::npos ||
                peers->find("\"peers\": {}") != std::string::npos)
        << *peers;
    size_t refusals = 0;
    for (const auto& entry : fs::directory_iterator(host.data_dir() / "audit")) {
        ASSERT_TRUE(vz::audit::verify_chain_file(entry.path()).has_value());
        auto text = vz::file::read_all(entry.path());
        for (size_t at = 0; (at = text->find("\"success\":false", at)) != std::string::npos; ++at)
            ++refusals;
    }
    EXPECT_EQ(refusals, 1u);  // the host's own; the viewer's refusal is the viewer leaving
}

// Whether an answer is the refusal of a busy host (the words the page shows come from it).
bool says_host_busy(const Json& answer) {
    return answer.contains("err") &&
           answer["err"].get<std::string>().find("host busy") != std::string::npos;
}

// A second viewer while the host has one at its prompt is refused, told that the host is busy,
// and never shown the host's fingerprint; of two viewers that come in the same instant, one is
// asked about and the other refused the same way.
TEST_F(SessionE2E, SecondViewerDuringAPromptIsRefused) {
    paint("#404040");
    Backend host = make_host();
    Backend first(viewer_home_.path());
    TempDir second_home;
    Backend second(second_home.path());
    const std::string addr = start_host(host);

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int a = first.send_async("connect_to_peer", {{"addr", addr}});
        const int b = second.send_async("connect_to_peer", {{"addr", addr}});
        auto answers = std::vector<Json>{first.answer(a), second.answer(b)};
        const bool first_won = answers[0].contains("ok");
        EXPECT_NE(first_won, answers[1].contains("ok")) << answers[0].dump() << answers[1].dump();
        EXPECT_TRUE(says_host_busy(answers[first_won ? 1 : 0]))
            << answers[0].dump() << answers[1].dump();
        ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
        Backend& winner = first_won ? first : second;
        Backend& loser = first_won ? second : first;
        EXPECT_TRUE(loser.wait_status("Disconnected"));
        EXPECT_FALSE(loser.wait_event("fingerprint-prompt-ended", std::chrono::milliseconds(0)));
        EXPECT_EQ(winner.call("disconnect")["ok"], nullptr);
        EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
    }

    ASSERT_TRUE(first.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(10));
    ASSERT_TRUE(prompt);
    auto other = second.call("connect_to_peer", {{"addr", addr}});
    EXPECT_TRUE(says_host_busy(other)) << other.dump();
    EXPECT_TRUE(second.wait_status("Disconnected"));
    EXPECT_FALSE(host.wait_event("viewer-fingerprint", std::chrono::milliseconds(300)));
    auto status = host.status();
    EXPECT_EQ(status["type"], "VerifyingFingerprint");
    EXPECT_EQ(status["fingerprint"], (*prompt)["fingerprint"]);

    // The first viewer's admission goes on undisturbed.
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    EXPECT_EQ(first.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Connected"));
}

TEST_F(SessionE2E, TrustedViewerWithUnattendedAccessIsAdmittedWithoutAPrompt) {
    paint("#c0c000");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    // A first, confirmed admission makes the viewer a trusted peer.
    connect_and_confirm(host, viewer, addr);
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    ASSERT_TRUE(host.wait_event("viewer-left", std::chrono::seconds(10)));
    ASSERT_TRUE(host.wait_status("Listening"));
    auto armed = host.call("set_unattended_password", {{"password", "correct horse"}});
    ASSERT_TRUE(armed.contains("ok")) << armed.dump();

    auto info = viewer.call("connect_to_peer", {{"addr", addr}});
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Connected"));
    EXPECT_FALSE(host.wait_event("viewer-fingerprint", std::chrono::milliseconds(100)));
    EXPECT_TRUE(see_colour(viewer, {0xc0, 0xc0, 0x00})) << viewer.stderr_text();
}

// Whether the viewer logs, within the usual limit, that its user accepted the host and its
// start began.
bool viewer_start_began(Backend& viewer) {
    std::string logged;
    return eventually([&] {
        logged += viewer.stderr_text();
        return logged.find("viewer accepted host fingerprint") != std::string::npos;
    });
}

// A viewer that gives up while its start waits for the host's user ends the attempt on both sides.
TEST_F(SessionE2E, ViewerDisconnectWhileWaitingForTheHostEndsTheAttempt) {
    paint("#404040");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    const int confirm = viewer.send_async("confirm_fingerprint", {{"accepted", true}});
    // The viewer's start has begun (it now waits for the host's user) before it gives up.
    EXPECT_TRUE(viewer_start_began(viewer));
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    auto answer = viewer.answer(confirm, std::chrono::seconds(10));
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_EQ(answer["err"].get<std::string>().rfind("Viewer pipeline failed: ", 0), 0u)
        << answer.dump();
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["err"], kLateAnswer);
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["err"],
              "No pending host fingerprint confirmation");
}

// While a recording runs, the session's video goes into it on either side.
TEST_F(SessionE2E, RecordingHoldsTheSessionVideoOnBothSides) {
    paint("#102030");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    connect_and_confirm(host, viewer, addr);
    ASSERT_TRUE(see_colour(viewer, {0x10, 0x20, 0x30}));
    // Started mid-session: the viewer's first, then the host's, whose start makes the host send
    // a key frame that both recordings begin with.
    auto viewer_rec = viewer.call("start_recording");
    auto host_rec = host.call("start_recording");
    ASSERT_TRUE(host_rec.contains("ok")) << host_rec.dump();
    ASSERT_TRUE(viewer_rec.contains("ok")) << viewer_rec.dump();
    paint("#e0e0e0");
    ASSERT_TRUE(see_colour(viewer, {0xe0, 0xe0, 0xe0}));
    paint("#000000");
    ASSERT_TRUE(see_colour(viewer, {0, 0, 0}));
    auto host_info = host.call("stop_recording")["ok"];
    auto viewer_info = viewer.call("stop_recording")["ok"];
    EXPECT_GE(host_info["frame_count"].get<uint64_t>(), 2u) << host_info.dump();
    EXPECT_GE(viewer_info["frame_count"].get<uint64_t>(), 2u) << viewer_info.dump();
    EXPECT_TRUE(fs::exists(host_info["path"].get<std::string>()));
    // Each file can be played from its first picture: its first frame record is a key frame.
    for (const auto& info : {host_info, viewer_info}) {
        auto kinds = frame_record_kinds(info["path"].get<std::string>());
        ASSERT_FALSE(kinds.empty()) << info.dump();
        EXPECT_EQ(kinds.front(), 2) << info.dump();
    }
}

}  // namespace

using vz::e2e::RendezvousServer;

// Registration and connect by connection ID: a host that registered is found by its ID and
// reached directly; the invitation link names the ID; stopping the host ends the registration.
TEST_F(SessionE2E, ViewerReachesARegisteredHostByItsConnectionId) {
    RendezvousServer server;
    ASSERT_TRUE(server.ready());
    paint("#c0a020");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    start_host(host);

    EXPECT_EQ(host.call("generate_invite_link")["err"],
              "No active connection ID - register with server first");
    auto registered = host.call("register_with_server", {{"serverAddr", server.v4()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump() << host.stderr_text();
    const std::string id = registered["ok"].get<std::string>();
    ASSERT_EQ(id.size(), 9u);
    EXPECT_EQ(host.call("generate_invite_link")["ok"], "vuzeruduze://connect/" + id);
    EXPECT_EQ(host.status()["type"], "Listening");

    auto unknown =
        viewer.call("connect_via_id", {{"connectionId", "100000000"}, {"serverAddr", server.v4()}});
    EXPECT_EQ(unknown["err"].get<std::string>().rfind(
                  "Peer lookup failed: connection failed: peer not found: ", 0),
              0u)
        << unknown.dump();
    EXPECT_EQ(viewer.status()["type"], "Disconnected");

    auto info = viewer.call("connect_via_id", {{"connectionId", id}, {"serverAddr", server.v4()}});
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    auto status = viewer.status();
    EXPECT_EQ(status["type"], "VerifyingFingerprint");
    const std::string target = status["target"].get<std::string>();
    EXPECT_EQ(target.rfind(id + " (127.0.0.1:", 0), 0u) << target;
    EXPECT_TRUE(target.ends_with(") [direct]")) << target;
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr)
        << viewer.stderr_text();
    EXPECT_TRUE(host.wait_status("Connected")) << host.stderr_text();
    EXPECT_EQ(viewer.status()["relayed"], false);
    EXPECT_TRUE(see_colour(viewer, {0xc0, 0xa0, 0x20})) << viewer.stderr_text();

    EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
    EXPECT_EQ(host.call("generate_invite_link")["err"],
              "No active connection ID - register with server first");
    EXPECT_EQ(host.call("register_with_server", {{"serverAddr", server.v4()}})["err"],
              "Must be hosting (listening) before registering");
}

// The device that answers at the looked-up address must hold the key registered under the ID: a
// host that took over the address is refused before anything is shown of it.
TEST_F(SessionE2E, ConnectByIdRefusesAHostWithAnotherKey) {
    RendezvousServer server;
    ASSERT_TRUE(server.ready());
    paint("#606060");
    Backend first = make_host();
    auto r = first.call("start_host", {{"quality", "high"}, {"port", 0}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const std::string port =
        r["ok"].get<std::string>().substr(r["ok"].get<std::string>().rfind(':') + 1);
    auto registered = first.call("register_with_server", {{"serverAddr", server.v4()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    const std::string id = registered["ok"].get<std::string>();
    EXPECT_EQ(first.call("stop_host")["ok"], nullptr);
    // Stopping ended the registration; a connection that registers the ID again with the first
    // device's identity (its key proven, as the server asks) stands for a registration whose
    // device has gone from the address. The secret is sealed under a key in the first device's
    // configuration folder.
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved =
        config_home ? std::optional<std::string>(config_home) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (host_home_.path() + "/.config").c_str(), 1);
    auto key = vz::crypto::load_or_create_identity(first.data_dir() / "identity.json");
    if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(key.has_value()) << key.error().text();
    vz::async::Runtime rt{1};
    auto hold = [&]() -> vz::async::Task<std::optional<vz::network::SignalingConnection>> {
        auto connecting = vz::network::connect_rendezvous(server.v4());
        auto c = co_await std::move(connecting);
        if (!c) co_return std::nullopt;
        auto registering =
            vz::network::register_host(*c, id, *key, "stale", static_cast<uint32_t>(std::stoul(port)));
        auto done = co_await std::move(registering);
        if (!done) co_return std::nullopt;
        co_return std::move(*c);
    };
    auto holder = vz::async::block_on(rt.executor(), hold());
    ASSERT_TRUE(holder.has_value());

    // Another device listens on the same port before the registration has expired.
    TempDir other_home;
    Backend other(other_home.path(), {{"DISPLAY", xvfb_.display()}});
    bool listening = false;
    for (int attempt = 0; attempt < 50 && !listening; ++attempt) {
        listening = other.call("start_host", {{"quality", "high"}, {"port", std::stoi(port)}})
                        .contains("ok");
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening);

    Backend viewer(viewer_home_.path());
    auto refused =
        viewer.call("connect_via_id", {{"connectionId", id}, {"serverAddr", server.v4()}});
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"].get<std::string>().rfind("Host identity mismatch: ", 0), 0u)
        << refused.dump();
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    // The viewer closed at once: whatever the other host started to ask, it listens again.
    EXPECT_TRUE(other.wait_status("Listening", std::chrono::seconds(20))) << other.status().dump();
}

// ---------------------------------------------------------------------------------------------
// Hosting under hostile senders: whatever strangers send, a real viewer still gets through.

// Reads the probe's output until a line starts with `prefix`.
bool probe_says(Process& probe, const std::string& prefix, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = probe.read_line(left);
        if (!line) return false;
        if (line->starts_with(prefix)) return true;
    }
    return false;
}

struct HostileSender {
    std::vector<std::string> args;  // probe arguments; "ADDR" stands for the host's address
    std::string ready;              // the probe's line that says its part is done
};

struct HostileCase {
    std::string name;
    std::vector<HostileSender> senders;  // all run at once
    bool failed_attempt = false;         // the host reports a failed attempt as a warning
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostUnderAbuse : public SessionE2E, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostUnderAbuse, ARealViewerIsStillAdmitted) {
    const HostileCase& c = GetParam();
    paint("#303030");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);

    // Each round the senders start again (fresh source ports) while earlier ones may still hold
    // handshakes open.
    for (int round = 0; round < 3; ++round) {
        std::vector<Process> probes;
        for (const auto& s : c.senders) {
            auto args = s.args;
            for (auto& a : args)
                if (a == "ADDR") a = addr;
            probes.push_back(start_probe(args));
        }
        for (size_t i = 0; i < probes.size(); ++i)
            ASSERT_TRUE(probe_says(probes[i], c.senders[i].ready, std::chrono::seconds(60)))
                << c.name << ": " << probes[i].drain_stderr();
        if (c.failed_attempt) {
            auto warning = host.wait_event("connection-warning", std::chrono::seconds(20));
            ASSERT_TRUE(warning) << c.name << host.stderr_text();
            EXPECT_FALSE((*warning)["message"].get<std::string>().empty());
        }
        // The host still listens.
        EXPECT_EQ(host.status()["type"], "Listening") << c.name << host.status().dump();

        const auto asked = Clock::now();
        auto info = viewer.call("connect_to_peer", {{"addr", addr}});
        ASSERT_TRUE(info.contains("ok")) << c.name << info.dump() << host.stderr_text();
        auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(30));
        ASSERT_TRUE(prompt) << c.name << host.stderr_text();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        std::cout << "[ measure  ] " << c.name << " round " << round << ": viewer admitted after "
                  << took.count() << " ms\n";
        EXPECT_EQ((*prompt)["fingerprint"].get<std::string>().size(), 39u);
        EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
        EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
        EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    }
}

const HostileSender kReplayedInitial{{"flood", "ADDR", "--bind", "127.0.0.2", "--initials", "1"},
                                     "sent junk"};
const HostileSender kAbandonedHandshakes{
    {"flood", "ADDR", "--bind", "127.0.0.3", "--initials", "200"}, "sent junk"};
const HostileSender kJunk{{"flood", "ADDR", "--bind", "127.0.0.4", "--junk", "100000"},
                          "sent junk"};
const HostileSender kSilentPeer{{"connect", "ADDR", "--bind", "127.0.0.5", "--wait-ms", "120000"},
                                "connected"};

INSTANTIATE_TEST_SUITE_P(
    Hosting, HostUnderAbuse,
    ::testing::Values(
        HostileCase{"ReplayedInitial", {kReplayedInitial}},
        HostileCase{"AbandonedHandshakes", {kAbandonedHandshakes}},
        HostileCase{"JunkDatagrams", {kJunk}}, HostileCase{"SilentQuicPeer", {kSilentPeer}},
        HostileCase{"WrongAlpn",
                    {{{"connect", "ADDR", "--bind", "127.0.0.6", "--alpn", "h3"}, "error"}},
                    true},
        HostileCase{"FailedNoiseHandshake",
                    {{{"connect", "ADDR", "--bind", "127.0.0.7", "--type", "1", "--frame",
                       "00ff00ff", "--wait-ms", "5000"},
                      "closed"}},
                    true},
        HostileCase{"AllAtOnce", {kReplayedInitial, kAbandonedHandshakes, kJunk, kSilentPeer}}),
    [](const auto& param_info) { return param_info.param.name; });

// How many session starts the host's audit log holds.
size_t audited_session_starts(const Backend& host) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host.data_dir() / "audit", ec)) {
        auto text = vz::file::read_all(entry.path()).value_or("");
        for (size_t at = 0; (at = text.find("\"SessionStarted\"", at)) != std::string::npos; ++at) ++n;
    }
    return n;
}

// A viewer that proves its key and is let in, but grants the host no stream of its own: the host's
// start then waits for stream credit only this viewer can give. Returns once the host has written
// the session start, the step just before it opens its video stream.
Process admit_viewer_without_stream_credit(Backend& host, const std::string& addr) {
    const size_t starts = audited_session_starts(host);
    Process peer = start_probe({"connect", addr, "--noise", "--uni-streams", "0", "--wait-ms", "60000"});
    EXPECT_TRUE(probe_says(peer, "secure ", std::chrono::seconds(20))) << peer.drain_stderr();
    EXPECT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10))) << host.stderr_text();
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (audited_session_starts(host) == starts && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(audited_session_starts(host), starts) << host.stderr_text();
    return peer;
}

// The host's wait for a viewer's stream credit holds no command up: every command answers while
// it lasts, stop_host ends it and frees the port, and left alone the attempt ends at its bound
// with a warning while the host goes on listening for the next viewer.
TEST_F(SessionE2E, AViewerWithoutStreamCreditHoldsUpNeitherCommandsNorHosting) {
    paint("#405060");
    Backend host = make_host();
    const std::string addr = start_host(host);
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

    {
        SCOPED_TRACE("stopped while waiting");
        Process peer = admit_viewer_without_stream_credit(host, addr);
        for (const std::string cmd : {"get_connection_status", "get_pipeline_metrics",
                                      "get_settings", "list_displays", "get_device_info"}) {
            EXPECT_TRUE(host.call(cmd).contains("ok")) << cmd;
        }
        // All of that was answered while the host still waited: its attempt has not ended.
        EXPECT_FALSE(host.wait_event("connection-warning", std::chrono::milliseconds(0)));
        EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
        EXPECT_EQ(host.status()["type"], "Disconnected");
        EXPECT_TRUE(probe_says(peer, "closed ", std::chrono::seconds(10)));
        // The port is free once stop_host has answered.
        auto again = host.call("start_host", {{"quality", "high"}, {"port", port}});
        ASSERT_TRUE(again.contains("ok")) << again.dump() << host.stderr_text();
    }

    {
        SCOPED_TRACE("left to its bound");
        Process peer = admit_viewer_without_stream_credit(host, addr);
        EXPECT_TRUE(host.call("get_connection_status").contains("ok"));
        EXPECT_FALSE(host.wait_event("connection-warning", std::chrono::milliseconds(0)));
        auto warning = host.wait_event("connection-warning", std::chrono::seconds(30));
        ASSERT_TRUE(warning) << host.stderr_text();
        const std::string message = (*warning)["message"].get<std::string>();
        EXPECT_NE(message.find("no stream credit"), std::string::npos) << message;
        EXPECT_TRUE(probe_says(peer, "closed ", std::chrono::seconds(10)));
        EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
    }

    // The next viewer is asked about as usual.
    Backend viewer(viewer_home_.path());
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    EXPECT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10))) << host.stderr_text();
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
}

// ---------------------------------------------------------------------------------------------
// State soundness around refusals and failed attempts.

// A refusal of the fingerprint outside the verifying state ends the running session like
// disconnect, on whichever side it comes: the peer sees the session end and the host's port is
// free again.
TEST_F(SessionE2E, RefusingWhileConnectedEndsTheSessionOnEitherSide) {
    for (const bool host_refuses : {false, true}) {
        SCOPED_TRACE(host_refuses ? "host refuses" : "viewer refuses");
        paint("#506070");
        Backend host = make_host();
        Backend viewer(viewer_home_.path());
        const std::string addr = start_host(host);
        connect_and_confirm(host, viewer, addr);
        Backend& refuser = host_refuses ? host : viewer;
        Backend& other = host_refuses ? viewer : host;
        EXPECT_EQ(refuser.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
        EXPECT_EQ(refuser.status()["type"], "Disconnected");
        EXPECT_EQ(refuser.call("get_pipeline_metrics")["ok"], nullptr);
        if (host_refuses) {
            EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
            // The server is gone with the session: its port can be bound again.
            const std::string port = addr.substr(addr.rfind(':') + 1);
            auto again = host.call("start_host", {{"quality", "high"}, {"port", std::stoi(port)}});
            EXPECT_TRUE(again.contains("ok")) << again.dump();
            EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
        } else {
            EXPECT_TRUE(other.wait_event("viewer-left", std::chrono::seconds(10)));
            EXPECT_TRUE(other.wait_status("Listening")) << other.status().dump();
        }
    }
}

// A connection attempt that fails after the user moved on (disconnect, then hosting) leaves the
// newer state alone, and hosting cannot be started twice.
TEST_F(SessionE2E, ALateConnectFailureLeavesNewerHostingAlone) {
    TempDir stranger_home;
    // A peer that completes QUIC, never answers the handshake and closes after a while.
    Process silent = start_probe(
        {"listen", "127.0.0.1:0", "--wait-ms", "3000", "--close", "0", "gone", "--once"});
    auto first = silent.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(first && first->starts_with("listening ")) << first.value_or("<none>");
    const std::string silent_addr = "127.0.0.1" + first->substr(first->rfind(':'));

    Backend device = make_host();
    const int attempt = device.send_async("connect_to_peer", {{"addr", silent_addr}});
    ASSERT_TRUE(probe_says(silent, "connection from", std::chrono::seconds(10)));
    EXPECT_EQ(device.call("disconnect")["ok"], nullptr);
    auto hosting = device.call("start_host", {{"quality", "high"}, {"port", 0}});
    ASSERT_TRUE(hosting.contains("ok")) << hosting.dump();
    auto failed = device.answer(attempt, std::chrono::seconds(30));
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    EXPECT_EQ(device.status()["type"], "Listening") << device.status().dump();
    EXPECT_EQ(device.call("start_host", {{"quality", "high"}, {"port", 0}})["err"],
              "Already in a session. Disconnect first.");

    // The one server still admits a viewer.
    Backend viewer(viewer_home_.path());
    const std::string addr = hosting["ok"].get<std::string>();
    ASSERT_TRUE(
        viewer.call("connect_to_peer", {{"addr", "127.0.0.1" + addr.substr(addr.rfind(':'))}})
            .contains("ok"));
    EXPECT_TRUE(device.wait_event("viewer-fingerprint", std::chrono::seconds(20)));
}

// A host that cannot complete an admission it said yes to (here: no display to capture) closes
// the viewer's connection with the reason: the viewer's start fails at once with that text, the
// viewer is idle again and the host goes on listening.
TEST_F(SessionE2E, AHostSideAdmissionFailureEndsTheViewersAttemptAtOnce) {
    Backend host(host_home_.path());  // no display
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    // The viewer's user says yes first: its start waits for the host.
    const int confirm = viewer.send_async("confirm_fingerprint", {{"accepted", true}});
    EXPECT_TRUE(viewer_start_began(viewer));
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    auto warning = host.wait_event("connection-warning", std::chrono::seconds(20));
    ASSERT_TRUE(warning) << host.stderr_text();
    const std::string reason = (*warning)["message"].get<std::string>();
    EXPECT_EQ(reason.rfind("Capture init failed: ", 0), 0u) << reason;
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();

    auto confirmed = viewer.answer(confirm, std::chrono::seconds(20));
    ASSERT_TRUE(confirmed.contains("err")) << confirmed.dump();
    EXPECT_NE(confirmed["err"].get<std::string>().find(reason), std::string::npos)
        << confirmed.dump();
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
}

// Commands that change the session run in the order they were written, each one's change in
// place before the next starts: a disconnect written together with a connect ends that attempt
// in whatever step it is, and answers once it has; a stop_host written together with a
// start_host leaves hosting started (on the same port).
TEST_F(SessionE2E, SessionCommandsWrittenTogetherRunInTheirOrder) {
    paint("#405060");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

    int attempts_left = 0;
    for (int i = 0; i < 50; ++i) {
        auto ids = viewer.send_together(
            {{"connect_to_peer", {{"addr", addr}}}, {"disconnect", Json::object()}});
        auto connected = viewer.answer(ids[0]);
        auto disconnected = viewer.answer(ids[1]);
        EXPECT_EQ(disconnected["ok"], nullptr) << disconnected.dump();
        EXPECT_TRUE(connected.is_object()) << connected.dump();
        if (viewer.status()["type"] != "Disconnected") ++attempts_left;
    }
    EXPECT_EQ(attempts_left, 0);
    // Nothing of those attempts comes up later on either side: the host listens, and the next
    // viewer is asked about and admitted at once.
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    connect_and_confirm(host, viewer, addr);
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();

    int started = 0;
    for (int i = 0; i < 50; ++i) {
        auto ids = host.send_together(
            {{"stop_host", Json::object()}, {"start_host", {{"quality", "high"}, {"port", port}}}});
        auto stopped = host.answer(ids[0]);
        auto again = host.answer(ids[1]);
        EXPECT_EQ(stopped["ok"], nullptr) << stopped.dump();
        EXPECT_TRUE(again.contains("ok")) << again.dump();
        if (again.contains("ok") && host.status()["type"] == "Listening") ++started;
    }
    EXPECT_EQ(started, 50);
    connect_and_confirm(host, viewer, addr);
}

// stop_host and disconnect answer once the port is free: hosting can start again on the same port
// at once, whatever the ended session was doing.
TEST_F(SessionE2E, EndingHostingFreesThePortBeforeItAnswers) {
    paint("#607080");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    enum class Phase { Listening, Prompt, Connected };
    for (const Phase phase : {Phase::Listening, Phase::Prompt, Phase::Connected}) {
        for (const std::string stop : {"stop_host", "disconnect"}) {
            SCOPED_TRACE(stop + " in phase " + std::to_string(static_cast<int>(phase)));
            if (phase == Phase::Prompt) {
                ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
                ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
            } else if (phase == Phase::Connected) {
                connect_and_confirm(host, viewer, addr);
            }
            EXPECT_EQ(host.call(stop)["ok"], nullptr);
            auto again = host.call("start_host", {{"quality", "high"}, {"port", port}});
            ASSERT_TRUE(again.contains("ok")) << again.dump() << host.stderr_text();
            if (phase == Phase::Connected) {
                EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
            }
            EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
        }
    }
    EXPECT_EQ(host.call("stop_host")["ok"], nullptr);
}

// A viewer that goes away while the host's user is asked: the user's late answer is refused,
// saying why, and the host's audit log says the viewer left, not that anyone refused.
TEST_F(SessionE2E, AViewerLeavingDuringThePromptIsRecordedAsLeaving) {
    for (const std::string how : {"disconnect", "refuse"}) {
        SCOPED_TRACE(how);
        TempDir home;
        Backend host(home.path(), {{"DISPLAY", xvfb_.display()}});
        Backend viewer(viewer_home_.path());
        const std::string addr = start_host(host);
        ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
        auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(10));
        ASSERT_TRUE(prompt);
        if (how == "disconnect")
            EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
        else
            EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
        EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
        EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["err"], kLateAnswer);
        EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["err"],
                  "No pending host fingerprint confirmation");
        EXPECT_EQ(host.call("stop_host")["ok"], nullptr);

        std::string audit;
        for (const auto& entry : fs::directory_iterator(host.data_dir() / "audit")) {
            ASSERT_TRUE(vz::audit::verify_chain_file(entry.path()).has_value());
            audit += vz::file::read_all(entry.path()).value_or("");
        }
        EXPECT_EQ(audit.find("AuthAttempt"), std::string::npos) << audit;
        EXPECT_NE(audit.find("viewer left before the host answered"), std::string::npos) << audit;
        EXPECT_NE(audit.find((*prompt)["fingerprint"].get<std::string>()), std::string::npos);
    }
}

// A host address that swallows every packet: the viewer's attempt ends with an error well before
// the connection's idle time-out, and the viewer is idle again.
TEST_F(SessionE2E, AConnectToASilentAddressEndsAtItsDeadline) {
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sink, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    Backend viewer(viewer_home_.path());
    const int attempt = viewer.send_async("connect_to_peer", {{"addr", addr}});
    auto failed = viewer.answer(attempt, std::chrono::seconds(45));  // idle time-out: 90 s
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    EXPECT_EQ(failed["err"].get<std::string>().rfind("Connection failed: ", 0), 0u)
        << failed.dump();
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    ::close(sink);
}

// The relay road through two real backends: the viewer skips the direct attempt, the server
// allocates a relay, both sides announce themselves and the session runs through it.
TEST_F(SessionE2E, ViewerReachesTheHostThroughTheRelay) {
    RendezvousServer server;
    ASSERT_TRUE(server.ready());
    paint("#30b060");
    Backend host = make_host();
    Backend viewer(viewer_home_.path(), {{"VUZERUDUZE_RELAY_ONLY", "1"}});
    start_host(host);
    auto registered = host.call("register_with_server", {{"serverAddr", server.v4()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump() << host.stderr_text();
    const std::string id = registered["ok"].get<std::string>();

    auto pending =
        viewer.send_async("connect_via_id", {{"connectionId", id}, {"serverAddr", server.v4()}});
    auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(60));
    ASSERT_TRUE(prompt) << host.stderr_text();
    EXPECT_EQ((*prompt)["relayed"], true);
    auto info = viewer.answer(pending, std::chrono::seconds(60));
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    EXPECT_TRUE(viewer.status()["target"].get<std::string>().ends_with(" [relay]"));
    EXPECT_TRUE(host.status()["target"].get<std::string>().ends_with(" [relay]"));
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr)
        << viewer.stderr_text();
    EXPECT_TRUE(host.wait_status("Connected")) << host.stderr_text();
    EXPECT_EQ(host.status()["relayed"], true);
    EXPECT_EQ(viewer.status()["relayed"], true);
    EXPECT_TRUE(see_colour(viewer, {0x30, 0xb0, 0x60})) << viewer.stderr_text();

    // Input flows back through the relay: the host's pointer moves to the sent spot.
    bool moved = false;
    for (int i = 0; i < 100 && !moved; ++i) {
        Json params = {{"eventType", "mouseMove"}, {"x", 123}, {"y", 45}};
        ASSERT_EQ(viewer.call("send_input", {{"params", params}})["ok"], nullptr);
        moved = run_capture("DISPLAY=" + xvfb_.display() + " xdotool getmouselocation")
                    .starts_with("x:123 y:45 ");
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(moved) << run_capture("DISPLAY=" + xvfb_.display() + " xdotool getmouselocation");
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Listening", std::chrono::seconds(30))) << host.status().dump();
}
