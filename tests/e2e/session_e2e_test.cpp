// Two real backends on loopback: a host on its own X display and a viewer, driven over their
// JSON-line IPC like the frontend drives them.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audit/chain.hpp"
#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/support/process.hpp"

using namespace vz::testing;
using vz::e2e::Backend;
using vz::json::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// Decodes a "frame" payload; returns the picture size and the colour at its centre.
bool decode_frame(const Json& payload, int& width, int& height, Rgb& centre) {
    auto jpeg = vz::encoding::base64_decode(payload["frame"].get<std::string>());
    if (!jpeg) return false;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &space) != 0) {
        tjDestroy(tj);
        return false;
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    int rc = tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(tj);
    if (rc != 0) return false;
    width = w;
    height = h;
    const uint8_t* p = &rgb[(static_cast<size_t>(h / 2) * w + w / 2) * 3];
    centre = {p[0], p[1], p[2]};
    return payload["width"] == w && payload["height"] == h;
}

bool close_to(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

class SessionE2E : public ::testing::Test {
  protected:
    void paint(const std::string& colour) {
        int status = 0;
        run_capture("DISPLAY=" + xvfb_.display() + " xsetroot -solid '" + colour + "'", &status);
        ASSERT_EQ(status, 0);
    }

    Backend make_host() { return Backend(host_home_.path(), {{"DISPLAY", xvfb_.display()}}); }

    // Starts hosting on a free port and returns the address a viewer dials.
    std::string start_host(Backend& host) {
        auto r = host.call("start_host", {{"quality", "high"}, {"port", 0}});
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        std::string addr = r["ok"].get<std::string>();
        EXPECT_EQ(host.status()["type"], "Listening");
        return "127.0.0.1" + addr.substr(addr.rfind(':'));
    }

    // Waits for a frame whose centre shows `colour`.
    bool see_colour(Backend& viewer, const Rgb& colour) {
        auto frame = viewer.wait_event("frame", std::chrono::seconds(10), [&](const Json& p) {
            int w = 0, h = 0;
            Rgb c;
            return decode_frame(p, w, h, c) && w == kWidth && h == kHeight && close_to(c, colour);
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

TEST_F(SessionE2E, HostDisconnectEndsTheViewerSide) {
    paint("#808080");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    connect_and_confirm(host, viewer, addr);
    EXPECT_EQ(host.call("disconnect")["ok"], nullptr);
    EXPECT_TRUE(viewer.wait_status("Disconnected")) << viewer.status().dump();
    EXPECT_EQ(host.status()["type"], "Disconnected");
}

TEST_F(SessionE2E, RefusedFingerprintsEndTheAttempt) {
    paint("#404040");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);

    // The host's user refuses: the viewer's start fails and the host listens again.
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
    auto refused = viewer.call("confirm_fingerprint", {{"accepted", true}});
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"].get<std::string>().rfind("Viewer pipeline failed: ", 0), 0u)
        << refused.dump();
    EXPECT_TRUE(host.wait_status("Listening"));
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);

    // The viewer's user refuses: the viewer is Disconnected, the host's prompt goes away.
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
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
    EXPECT_EQ(refusals, 2u);
}

TEST_F(SessionE2E, SecondViewerDuringAPromptIsRefused) {
    paint("#404040");
    Backend host = make_host();
    Backend first(viewer_home_.path());
    TempDir second_home;
    Backend second(second_home.path());
    const std::string addr = start_host(host);

    ASSERT_TRUE(first.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    auto prompt = host.wait_event("viewer-fingerprint", std::chrono::seconds(10));
    ASSERT_TRUE(prompt);
    auto other = second.call("connect_to_peer", {{"addr", addr}});
    ASSERT_TRUE(other.contains("err")) << other.dump();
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

// A viewer that gives up while its start waits for the host's user ends the attempt on both sides.
TEST_F(SessionE2E, ViewerDisconnectWhileWaitingForTheHostEndsTheAttempt) {
    paint("#404040");
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(10)));
    const int confirm = viewer.send_async("confirm_fingerprint", {{"accepted", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    auto answer = viewer.answer(confirm, std::chrono::seconds(10));
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_EQ(answer["err"].get<std::string>().rfind("Viewer pipeline failed: ", 0), 0u)
        << answer.dump();
    EXPECT_EQ(viewer.status()["type"], "Disconnected");
    EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();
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
    auto host_rec = host.call("start_recording");
    auto viewer_rec = viewer.call("start_recording");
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
}

}  // namespace
