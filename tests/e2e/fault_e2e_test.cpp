// Sessions across a faulty network and with peers that freeze or die. The host and the viewer
// are real backends, each in its own network namespace; the two namespaces are joined by an
// emulated link (tests/support/netns.hpp) that loses, delays or cuts packets. The host shows its
// own X display.
//
// Every case ends with a host that listens again and admits the next viewer. The session cases
// fault a running session; the prompt cases fault a peer while a fingerprint prompt shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/e2e/frames.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
using vz::testing::LinkShape;
using vz::testing::NetnsLink;
using vz::testing::XObserver;

Json key(int code, int action) { return input("key", {{"keyCode", code}, {"action", action}}); }

enum class Fault {
    LossAndDelay,  // 5 % loss and 100 ms delay each way for the whole session
    HeavyLoss,     // 30 % loss each way for longer than the heartbeat time-out
    Outage,        // nothing crosses for 2 s
    HostStopped,   // SIGSTOP, later SIGCONT
    ViewerStopped,
    HostKilled,  // SIGKILL
    ViewerKilled,
    HostSilent,  // nothing the host sends crosses any more
    ViewerSilent,
};

struct Case {
    const char* name;
    Fault fault;
};

const Case kCases[] = {
    {"LossAndDelay", Fault::LossAndDelay}, {"HeavyLoss", Fault::HeavyLoss},
    {"Outage", Fault::Outage},             {"HostStopped", Fault::HostStopped},
    {"ViewerStopped", Fault::ViewerStopped}, {"HostKilled", Fault::HostKilled},
    {"ViewerKilled", Fault::ViewerKilled},
};

// The heartbeat gives up after more than 15 s of silence, checked every 5 s: a peer that goes
// silent is let go 15 to 20 s later. The limits below only guard against a hang.
constexpr auto kPeerLossLimit = 60s;

// A peer goes away while the fingerprint prompts show: on both sides, or on the host's only (the
// viewer's user has accepted and its start waits for the host's).
struct PromptCase {
    const char* name;
    Fault fault;  // HostKilled, ViewerKilled, HostSilent or ViewerSilent
    bool viewer_answered;
};

const PromptCase kPromptCases[] = {
    {"ViewerKilledAtBothPrompts", Fault::ViewerKilled, false},
    {"ViewerKilledAtTheHostsPrompt", Fault::ViewerKilled, true},
    {"ViewerSilentAtBothPrompts", Fault::ViewerSilent, false},
    {"ViewerSilentAtTheHostsPrompt", Fault::ViewerSilent, true},
    {"HostKilledAtBothPrompts", Fault::HostKilled, false},
    {"HostSilentAtBothPrompts", Fault::HostSilent, false},
};

// A gone peer ends the other side's prompt within this long.
constexpr auto kPromptLossLimit = 10s;

class FaultFixture : public ::testing::Test {
  protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    void SetUp() override {
        if (auto why = NetnsLink::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        link_ = std::make_unique<NetnsLink>();
    }

    std::unique_ptr<Backend> make_host() {
        return std::make_unique<Backend>(host_home_.path(),
                                         std::map<std::string, std::string>{
                                             {"DISPLAY", xvfb_.display()}},
                                         link_->exec_prefix(NetnsLink::A));
    }
    std::unique_ptr<Backend> make_viewer(const std::string& home) {
        return std::make_unique<Backend>(home, std::map<std::string, std::string>{},
                                         link_->exec_prefix(NetnsLink::B));
    }

    // Starts hosting; returns the address the viewer dials across the link.
    std::string start_host(Backend& host) {
        return vz::e2e::start_host(host, Json::object(), link_->address(NetnsLink::A));
    }

    // connect_to_peer, both fingerprint answers: both sides Connected.
    void connect(Backend& host, Backend& viewer, const std::string& addr) {
        ASSERT_NO_FATAL_FAILURE(connect_and_confirm(host, viewer, addr, 30s));
        ASSERT_EQ(viewer.status()["type"], "Connected");
    }

    void paint(const std::string& colour) { paint_root(xvfb_.display(), colour); }

    // Paints the host's screen and waits for a frame of that colour on the viewer.
    bool frames_show(Backend& viewer, const std::string& colour, const Rgb& rgb,
                     std::chrono::seconds limit = 30s) {
        paint(colour);
        auto frame = viewer.wait_event("frame", limit, [&](const Json& p) {
            auto f = decode_frame(p);
            return f && close_to(f->centre, rgb);
        });
        return frame.has_value();
    }

    // A key pressed and released on the viewer reaches the host's display.
    void input_reaches_host(Backend& viewer, XObserver& x) {
        ASSERT_EQ(viewer.call("send_input", key(65, 1))["ok"], nullptr);
        ASSERT_EQ(viewer.call("send_input", key(65, 2))["ok"], nullptr);
        auto press = x.next(30s);
        ASSERT_TRUE(press) << viewer.stderr_text();
        EXPECT_EQ(press->type, KeyPress);
        auto release = x.next(30s);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->type, KeyRelease);
    }

    // The host has ended the session on its own: "viewer-left", then listening again.
    void host_let_go(Backend& host, std::chrono::seconds limit = kPeerLossLimit) {
        auto left = host.wait_event("viewer-left", limit);
        ASSERT_TRUE(left) << host.stderr_text();
        EXPECT_TRUE(host.wait_status("Listening", 20s)) << host.status().dump();
        EXPECT_EQ(host.call("get_pipeline_metrics")["ok"], nullptr);
        EXPECT_TRUE(host.alive());
    }

    // No heartbeat time-out on either side: the session held. Then the viewer disconnects and the
    // host lets it go.
    void held_then_disconnect(Backend& host, Backend& viewer) {
        std::string logs = host.stderr_text() + viewer.stderr_text();
        EXPECT_EQ(logs.find("heartbeat timeout"), std::string::npos) << logs;
        EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
        host_let_go(host, 30s);
    }

    // The viewer has ended the session on its own.
    void viewer_let_go(Backend& viewer, std::chrono::seconds limit = kPeerLossLimit) {
        EXPECT_TRUE(viewer.wait_status("Disconnected", limit)) << viewer.status().dump();
        EXPECT_EQ(viewer.call("get_pipeline_metrics")["ok"], nullptr);
        EXPECT_EQ(viewer.call("send_input", key(65, 1))["err"], "No active viewer session");
        EXPECT_TRUE(viewer.alive());
    }

    // The host admits a new viewer, whose frames and input cross.
    void next_viewer_admitted(Backend& host, const std::string& addr) {
        link_->shape(LinkShape{});
        TempDir home;
        auto next = make_viewer(home.path());
        connect(host, *next, addr);
        EXPECT_TRUE(frames_show(*next, "#20c040", {0x20, 0xc0, 0x40}))
            << next->stderr_text() << host.stderr_text();
        EXPECT_EQ(next->call("disconnect")["ok"], nullptr);
        host_let_go(host, 30s);
    }

    XvfbServer xvfb_{kWidth, kHeight};
    TempDir host_home_;
    TempDir viewer_home_;
    std::unique_ptr<NetnsLink> link_;
};

class FaultE2E : public FaultFixture, public ::testing::WithParamInterface<Case> {};
class PromptFaultE2E : public FaultFixture, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(FaultE2E, SessionHoldsOrEndsCleanly) {
    const Case& c = GetParam();
    // A small window in a corner takes the keyboard focus and sees the keys that reach the
    // host; the centre of the screen stays the root window's colour.
    XObserver x(xvfb_.display(), 16, 16);
    ASSERT_TRUE(x.ok());
    auto host = make_host();
    auto viewer = make_viewer(viewer_home_.path());
    std::string addr = start_host(*host);
    ASSERT_FALSE(addr.empty());

    LinkShape lossy;
    lossy.loss = 0.05;
    lossy.delay = 100ms;
    if (c.fault == Fault::LossAndDelay) link_->shape(lossy);

    connect(*host, *viewer, addr);
    ASSERT_TRUE(frames_show(*viewer, "#d02020", {0xd0, 0x20, 0x20}))
        << viewer->stderr_text() << host->stderr_text();

    switch (c.fault) {
        case Fault::LossAndDelay: {
            input_reaches_host(*viewer, x);
            // Past the heartbeat's time-out, pictures still cross and nothing ended.
            const auto until = Clock::now() + 20s;
            const char* colours[] = {"#2040e0", "#e0e020", "#d02020"};
            const Rgb rgbs[] = {{0x20, 0x40, 0xe0}, {0xe0, 0xe0, 0x20}, {0xd0, 0x20, 0x20}};
            for (int i = 0; Clock::now() < until; i = (i + 1) % 3)
                ASSERT_TRUE(frames_show(*viewer, colours[i], rgbs[i])) << host->stderr_text();
            EXPECT_EQ(viewer->status()["type"], "Connected");
            EXPECT_EQ(host->status()["type"], "Connected");
            input_reaches_host(*viewer, x);
            // The heartbeat's round trip shows the link's delay both ways.
            auto rtt = viewer->call("get_pipeline_metrics")["ok"]["rtt_ms"];
            ASSERT_TRUE(rtt.is_number()) << rtt.dump();
            EXPECT_GE(rtt.get<double>(), 195.0);
            held_then_disconnect(*host, *viewer);
            break;
        }
        case Fault::HeavyLoss: {
            LinkShape heavy;
            heavy.loss = 0.30;
            link_->shape(heavy);
            paint("#2040e0");
            std::this_thread::sleep_for(21s);  // longer than the heartbeat's time-out
            link_->shape(LinkShape{});
            // Either the session held, and pictures cross again, or both sides ended it.
            const bool viewer_on = viewer->status()["type"] == "Connected";
            if (viewer_on && frames_show(*viewer, "#e0e020", {0xe0, 0xe0, 0x20}, 20s)) {
                std::cout << "[ info ] the session held through 30 % loss\n";
                EXPECT_EQ(host->status()["type"], "Connected");
                input_reaches_host(*viewer, x);
                EXPECT_EQ(viewer->call("disconnect")["ok"], nullptr);
                host_let_go(*host, 30s);
            } else {
                std::cout << "[ info ] the session ended under 30 % loss\n";
                host_let_go(*host);
                viewer_let_go(*viewer);
            }
            break;
        }
        case Fault::Outage: {
            LinkShape cut;
            cut.loss = 1.0;
            link_->shape(cut);
            paint("#2040e0");
            std::this_thread::sleep_for(2s);
            link_->shape(LinkShape{});
            EXPECT_TRUE(frames_show(*viewer, "#e0e020", {0xe0, 0xe0, 0x20}, 20s))
                << viewer->stderr_text() << host->stderr_text();
            EXPECT_EQ(viewer->status()["type"], "Connected");
            EXPECT_EQ(host->status()["type"], "Connected");
            input_reaches_host(*viewer, x);
            held_then_disconnect(*host, *viewer);
            break;
        }
        case Fault::HostStopped: {
            host->signal(SIGSTOP);
            viewer_let_go(*viewer);
            std::string log = viewer->stderr_text();
            host->signal(SIGCONT);
            EXPECT_NE(log.find("heartbeat timeout"), std::string::npos) << log;
            // Woken up, the host finds its viewer gone and listens again.
            host_let_go(*host);
            break;
        }
        case Fault::ViewerStopped: {
            viewer->signal(SIGSTOP);
            host_let_go(*host);
            EXPECT_NE(host->stderr_text().find("heartbeat timeout"), std::string::npos);
            viewer->signal(SIGCONT);
            // Woken up, the viewer finds its session gone.
            viewer_let_go(*viewer, 30s);
            break;
        }
        case Fault::HostKilled: {
            host->signal(SIGKILL);
            viewer_let_go(*viewer);
            EXPECT_NE(viewer->stderr_text().find("heartbeat timeout"), std::string::npos);
            // A new host in its place: the viewer connects to it.
            host = make_host();
            addr = start_host(*host);
            connect(*host, *viewer, addr);
            EXPECT_TRUE(frames_show(*viewer, "#2040e0", {0x20, 0x40, 0xe0}))
                << viewer->stderr_text() << host->stderr_text();
            EXPECT_EQ(viewer->call("disconnect")["ok"], nullptr);
            host_let_go(*host, 30s);
            break;
        }
        case Fault::ViewerKilled: {
            viewer->signal(SIGKILL);
            host_let_go(*host);
            EXPECT_NE(host->stderr_text().find("heartbeat timeout"), std::string::npos);
            break;
        }
        case Fault::HostSilent:
        case Fault::ViewerSilent:
            FAIL() << "not a session fault";
    }
    if (HasFatalFailure()) return;
    next_viewer_admitted(*host, addr);
    EXPECT_TRUE(host->alive());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

// A peer that goes away while a prompt shows lets the other side go within seconds: that side's
// prompt closes with its notice; a host listens again, refuses its user's late Accept without
// starting anything, and admits the next viewer; a viewer is idle again.
TEST_P(PromptFaultE2E, AGonePeerEndsThePromptWithinSeconds) {
    const PromptCase& c = GetParam();
    auto host = make_host();
    auto viewer = make_viewer(viewer_home_.path());
    std::string addr = start_host(*host);
    ASSERT_FALSE(addr.empty());
    auto info = viewer->answer(viewer->send_async("connect_to_peer", {{"addr", addr}}), 30s);
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer->stderr_text();
    ASSERT_TRUE(host->wait_event("viewer-fingerprint", 30s)) << host->stderr_text();
    if (c.viewer_answered) {
        viewer->send_async("confirm_fingerprint", {{"accepted", true}});
        std::string logged;
        ASSERT_TRUE(eventually([&] {
            logged += viewer->stderr_text();
            return logged.find("viewer accepted host fingerprint") != std::string::npos;
        }));
    }

    const bool host_stays = c.fault == Fault::ViewerKilled || c.fault == Fault::ViewerSilent;
    LinkShape cut;
    cut.loss = 1.0;
    const auto gone = Clock::now();
    switch (c.fault) {
        case Fault::ViewerKilled:
            viewer->signal(SIGKILL);
            break;
        case Fault::HostKilled:
            host->signal(SIGKILL);
            break;
        case Fault::ViewerSilent:
            link_->shape(NetnsLink::B, cut);
            break;
        case Fault::HostSilent:
            link_->shape(NetnsLink::A, cut);
            break;
        default:
            FAIL() << "not a prompt fault";
    }
    Backend& stays = host_stays ? *host : *viewer;
    auto ended = stays.wait_event("fingerprint-prompt-ended", kPromptLossLimit);
    ASSERT_TRUE(ended) << stays.stderr_text();
    EXPECT_EQ((*ended)["side"], host_stays ? "host" : "viewer");
    ASSERT_TRUE(stays.wait_status(host_stays ? "Listening" : "Disconnected", kPromptLossLimit))
        << stays.status().dump();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone);
    std::cout << "[ info ] " << (host_stays ? "host" : "viewer") << " let go after " << took.count()
              << " ms\n";
    EXPECT_LT(took, kPromptLossLimit);

    if (host_stays) {
        auto late = host->call("confirm_host_fingerprint", {{"accepted", true}});
        EXPECT_TRUE(late.contains("err")) << late.dump();
        EXPECT_FALSE(host->wait_event("connection-accepted", 0ms));
        EXPECT_FALSE(host->wait_event("viewer-joined", 0ms));
        EXPECT_EQ(host->status()["type"], "Listening");
        next_viewer_admitted(*host, addr);
        return;
    }
    EXPECT_EQ(viewer->call("confirm_fingerprint", {{"accepted", true}})["err"],
              "Not in fingerprint verification state");
    if (c.fault == Fault::HostKilled) {
        host = make_host();
        addr = start_host(*host);
    } else {
        // The host, which still hears the viewer, has let it go too.
        EXPECT_TRUE(host->wait_status("Listening", kPromptLossLimit)) << host->status().dump();
    }
    next_viewer_admitted(*host, addr);
}

INSTANTIATE_TEST_SUITE_P(Faults, PromptFaultE2E, ::testing::ValuesIn(kPromptCases),
                         [](const ::testing::TestParamInfo<PromptCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
