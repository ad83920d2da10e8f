// Journeys through two real windows: one person hosts, another connects by address, and each
// test checks what the other window shows or what the host's desktop receives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/shell/tests/e2e/two_windows.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using testing::TwoWindows;

TEST(Journeys, HostAndConnectByAddressWithBothFingerprintDialogs) {
    TwoWindows w;
    const std::string host_fp = testing::own_fingerprint(w.host.wd());
    const std::string viewer_fp = testing::own_fingerprint(w.viewer.wd());
    ASSERT_FALSE(host_fp.empty());
    ASSERT_FALSE(viewer_fp.empty());

    w.host_and_connect();
    // Each dialog showed the other side's fingerprint, as its home screen shows it.
    EXPECT_EQ(w.host_fingerprint_seen, viewer_fp);
    EXPECT_EQ(w.viewer_fingerprint_seen, host_fp);

    // The viewer shows the host's screen at its size.
    std::optional<testing::CanvasSample> shown;
    ASSERT_TRUE(testing::poll_until([&] {
        return (shown = testing::canvas_sample(w.viewer.wd())).has_value();
    })) << w.logs();
    EXPECT_EQ(shown->width, w.host.width());
    EXPECT_EQ(shown->height, w.host.height());
}

}  // namespace
}  // namespace vz::shell
