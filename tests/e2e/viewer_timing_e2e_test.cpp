// A real viewer that gives up right after its handshake, against a real host: declining at once,
// or disconnecting within milliseconds of connect_to_peer. Whenever it does so, the host asks
// about the next viewer and answers stop_host.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;

// What the viewer does once connect_to_peer answered: decline at once, or disconnect.
enum class GiveUp { Decline, Disconnect };

struct TimingCase {
    std::string label;
    std::vector<GiveUp> tries;  // disconnects come 0, 1, ... 8 ms after the answer, in turn
};

void PrintTo(const TimingCase& c, std::ostream* out) {
    *out << c.label;
}

std::vector<GiveUp> repeated(GiveUp how, int n) {
    return std::vector<GiveUp>(n, how);
}

std::vector<GiveUp> alternating(int n) {
    std::vector<GiveUp> out;
    for (int i = 0; i < n; ++i) out.push_back(i % 2 ? GiveUp::Decline : GiveUp::Disconnect);
    return out;
}

// A viewer that has not given up is asked about; the host's user declines it and both are
// free again.
void fresh_viewer_is_asked(Backend& host, Backend& fresh, const Json& fingerprint,
                           const std::string& addr, size_t attempt) {
    bool asked = false;
    for (auto deadline = Clock::now() + 20s; !asked && Clock::now() < deadline;) {
        auto info = fresh.call("connect_to_peer", {{"addr", addr}});
        if (!info.contains("ok")) {
            // The host may still be letting the last viewer go ("host busy").
            std::this_thread::sleep_for(50ms);
            continue;
        }
        asked = host.wait_event("viewer-fingerprint", 10s,
                                [&](const Json& p) { return p["fingerprint"] == fingerprint; })
                    .has_value();
        if (!asked) break;
    }
    ASSERT_TRUE(asked) << "after try " << attempt << " no prompt came for a fresh viewer\n"
                       << host.stderr_text();
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_TRUE(fresh.wait_status("Disconnected", 20s)) << fresh.status().dump();
    EXPECT_TRUE(host.wait_status("Listening", 20s)) << host.status().dump();
}

class ViewerTimingE2E : public ::testing::TestWithParam<TimingCase> {
  protected:
    Backend make_host() { return Backend(host_home_.path(), {{"DISPLAY", xvfb_.display()}}); }

    XvfbServer xvfb_{320, 240};
    TempDir host_home_;
    TempDir viewer_home_;
    TempDir fresh_home_;
};

TEST_P(ViewerTimingE2E, HostAsksTheNextViewerAndStopsWhenAViewerGivesUpAtOnce) {
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    Backend fresh(fresh_home_.path());
    const std::string addr = start_host(host, {{"quality", "low"}});
    ASSERT_FALSE(addr.empty());
    const Json fresh_fingerprint = fresh.call("get_device_info")["ok"]["fingerprint"];

    int delay_ms = 0;
    const auto& tries = GetParam().tries;
    for (size_t i = 0; i < tries.size(); ++i) {
        auto info = viewer.call("connect_to_peer", {{"addr", addr}});
        ASSERT_TRUE(info.contains("ok")) << "try " << i << ": " << info.dump() << "\n"
                                         << host.stderr_text();
        if (tries[i] == GiveUp::Decline) {
            EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            delay_ms = (delay_ms + 1) % 9;
            EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
        }
        ASSERT_TRUE(viewer.wait_status("Disconnected", 20s)) << viewer.status().dump();
        fresh_viewer_is_asked(host, fresh, fresh_fingerprint, addr, i);
        if (HasFatalFailure()) break;
    }

    const int stop = host.send_async("stop_host");
    auto answered = host.answer(stop, 2s);
    EXPECT_EQ(answered["ok"], nullptr) << answered.dump() << "\n" << host.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ViewerTimingE2E,
    ::testing::Values(TimingCase{"DeclineAtOnce", repeated(GiveUp::Decline, 10)},
                      TimingCase{"DisconnectWithin8ms", repeated(GiveUp::Disconnect, 18)},
                      TimingCase{"Alternating", alternating(20)}),
    [](const ::testing::TestParamInfo<TimingCase>& param) { return param.param.label; });

}  // namespace
