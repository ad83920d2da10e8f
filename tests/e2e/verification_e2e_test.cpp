// The fingerprint check seen from the side that did not give up: when one side refuses or goes
// away while the other side's user is still asked, the other side's page is told at once (its
// question closes with a reason), and an answer given after that changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"

using namespace vz::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEnded = "fingerprint-prompt-ended";

class VerificationE2E : public ::testing::Test {
  protected:
    // Both sides show their question: the viewer has the host's fingerprint, the host has been
    // asked about the viewer's. The viewer's fingerprint is returned.
    std::string both_asked(Backend& host, Backend& viewer, const std::string& addr) {
        auto info = viewer.call("connect_to_peer", {{"addr", addr}});
        EXPECT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
        auto prompt = host.wait_event("viewer-fingerprint", 10s);
        EXPECT_TRUE(prompt) << host.stderr_text();
        EXPECT_EQ(viewer.status()["type"], "VerifyingFingerprint");
        return prompt ? (*prompt)["fingerprint"].get<std::string>() : std::string();
    }

    XvfbServer xvfb_{320, 240};
    TempDir host_home_;
    TempDir viewer_home_;
};

// The viewer refuses the host or leaves: the host's question closes with "viewer_left", the host
// listens again, and the host's user's late Accept admits nobody.
TEST_F(VerificationE2E, TheHostIsToldWhenTheViewerGivesUp) {
    Backend host(host_home_.path(), {{"DISPLAY", xvfb_.display()}});
    const std::string addr = start_host(host);
    for (const std::string how : {"refuse", "disconnect", "refuse while accepting", "quit"}) {
        SCOPED_TRACE(how);
        TempDir home;
        auto viewer_process = std::make_unique<Backend>(home.path());
        Backend& viewer = *viewer_process;
        const std::string fingerprint = both_asked(host, viewer, addr);
        if (how == "quit") {
            viewer_process.reset();  // end of input: the viewer program quits
        } else if (how == "refuse") {
            EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
        } else if (how == "disconnect") {
            EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
        } else {
            // The viewer's user said yes, and its start waits for the host; then it gives up.
            const int confirm = viewer.send_async("confirm_fingerprint", {{"accepted", true}});
            EXPECT_TRUE(eventually([&] {
                return viewer.stderr_text().find("viewer accepted host fingerprint") !=
                       std::string::npos;
            }));
            EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
            EXPECT_TRUE(viewer.answer(confirm).contains("err"));
        }
        auto ended = host.wait_event(kEnded, 10s);
        ASSERT_TRUE(ended) << host.stderr_text();
        EXPECT_EQ((*ended)["side"], "host");
        EXPECT_EQ((*ended)["reason"], "viewer_left");
        EXPECT_EQ((*ended)["fingerprint"], fingerprint);
        EXPECT_TRUE(host.wait_status("Listening")) << host.status().dump();

        // The late Accept is refused, saying why: nobody is admitted, the host stays Listening,
        // and the viewer that left stays gone.
        auto late = host.call("confirm_host_fingerprint", {{"accepted", true}});
        EXPECT_EQ(late["err"],
                  "No pending host fingerprint confirmation: the viewer left before the answer")
            << late.dump();
        EXPECT_EQ(host.status()["type"], "Listening");
        if (viewer_process) {
            EXPECT_EQ(viewer.status()["type"], "Disconnected");
        }
        EXPECT_FALSE(host.wait_event("connection-accepted", 300ms));
        EXPECT_EQ(host.status()["type"], "Listening");
    }
}

// The host refuses the viewer, stops hosting or quits: the viewer's question closes with the
// reason, the viewer is idle again, and its late Accept fails without starting anything.
TEST_F(VerificationE2E, TheViewerIsToldWhenTheHostGivesUp) {
    for (const std::string how : {"refuse", "refuse while accepting", "stop hosting", "quit"}) {
        SCOPED_TRACE(how);
        TempDir host_home;
        auto host = std::make_unique<Backend>(
            host_home.path(), std::map<std::string, std::string>{{"DISPLAY", xvfb_.display()}});
        Backend viewer(viewer_home_.path());
        const std::string addr = start_host(*host);
        both_asked(*host, viewer, addr);
        const std::string host_fingerprint = viewer.status()["fingerprint"].get<std::string>();
        int confirm = 0;
        if (how == "refuse") {
            EXPECT_EQ(host->call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
        } else if (how == "refuse while accepting") {
            confirm = viewer.send_async("confirm_fingerprint", {{"accepted", true}});
            EXPECT_TRUE(eventually([&] {
                return viewer.stderr_text().find("viewer accepted host fingerprint") !=
                       std::string::npos;
            }));
            EXPECT_EQ(host->call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
        } else if (how == "stop hosting") {
            EXPECT_EQ(host->call("stop_host")["ok"], nullptr);
        } else {
            host.reset();  // end of input: the host program quits
        }
        auto ended = viewer.wait_event(kEnded, 10s);
        ASSERT_TRUE(ended) << viewer.stderr_text();
        EXPECT_EQ((*ended)["side"], "viewer");
        const std::string reason = how.starts_with("refuse") ? "refused" : "host_ended";
        EXPECT_EQ((*ended)["reason"], reason);
        EXPECT_EQ((*ended)["fingerprint"], host_fingerprint);
        EXPECT_EQ(viewer.status()["type"], "Disconnected");
        if (confirm) {
            auto answer = viewer.answer(confirm);
            ASSERT_TRUE(answer.contains("err")) << answer.dump();
            EXPECT_EQ(answer["err"].get<std::string>().rfind("Viewer pipeline failed: ", 0), 0u)
                << answer.dump();
        }

        // The late Accept changes nothing.
        EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["err"],
                  "Not in fingerprint verification state");
        EXPECT_EQ(viewer.status()["type"], "Disconnected");
        EXPECT_EQ(viewer.call("send_input", input("mouseMove"))["err"], "No active viewer session");
        if (host) {
            EXPECT_NE(host->status()["type"], "Connected");
        }
        EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    }
}

}  // namespace
