// The real desktop program driven through WebKitWebDriver: the home screen's texts are read
// from the window and a screenshot is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "tests/support/process.hpp"

namespace vz::shell {
namespace {

TEST(ShellWebDriver, HomeScreenTextsAndScreenshotFromTheRealWindow) {
    vz::testing::TempDir home;
    vz::testing::XvfbServer x(1920, 1080);
    ::mkdir((home.path() + "/run").c_str(), 0700);
    std::string shot = home.path() + "/home.png";
    std::string command =
        "env DISPLAY=" + x.display() + " HOME=" + home.path() + " XDG_RUNTIME_DIR=" + home.path() +
        "/run XDG_DATA_HOME=" + home.path() +
        "/data NO_AT_BRIDGE=1 NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS=disabled: timeout 120 python3 " +
        VZ_SOURCE_DIR "/desktop/shell/tests/webdriver_home.py " VZ_BINARY_DIR
                      "/desktop/shell/vuzeruduze " +
        shot + " 2>/dev/null";
    int status = -1;
    std::string out = vz::testing::run_capture(command, &status);
    ASSERT_EQ(status, 0) << out;
    auto line = out.substr(out.rfind("{\"text\""));
    auto r = nlohmann::json::parse(line);
    std::string text = r["text"];
    EXPECT_NE(text.find("VuzeRuduze"), std::string::npos) << text;
    EXPECT_NE(text.find("Enterprise Remote Desktop"), std::string::npos) << text;
    EXPECT_NE(text.find("Ready"), std::string::npos) << text;
    EXPECT_EQ(r["title"], "VuzeRuduze");

    std::ifstream in(shot, std::ios::binary);
    std::string png{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1280u);  // the page fills the 1280 x 800 window
    EXPECT_EQ(be32(20), 800u);
}

}  // namespace
}  // namespace vz::shell
