// The real desktop program driven through WebKitWebDriver: the home screen's texts are read from
// the window and a screenshot is taken; then the window connects, through its connect screen, to
// a real backend hosting its own X display and shows that screen's colours on its canvas.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "desktop/shell/tests/e2e/webdriver.hpp"
#include "desktop/shell/tests/e2e/window_viewer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/support/process.hpp"

// Xlib last: its macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using testing::WebDriverSession;

const std::string kProgram = VZ_BINARY_DIR "/desktop/shell/vuzeruduze";

// Width and height from a PNG's header; zero when the bytes are no PNG.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    return {be32(16), be32(20)};
}

// What the display itself shows (as the window painted it, not as the engine renders the page
// anew) at the centre of the remote screen's canvas; nothing without a canvas. The page's
// viewport starts at the window's corner (the display has no window manager to frame it).
std::optional<std::array<int, 3>> display_pixel_at_canvas(WebDriverSession& wd,
                                                          const std::string& display) {
    auto at = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width) return null;
const r = c.getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
)JS");
    if (!at.is_array() || at.size() != 2) return std::nullopt;
    auto rect = wd.command("GET", "/window/rect");
    const int x = rect.value("x", 0) + at[0].get<int>(), y = rect.value("y", 0) + at[1].get<int>();
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    std::optional<std::array<int, 3>> rgb;
    if (XImage* px = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long p = XGetPixel(px, 0, 0);
        rgb = std::array<int, 3>{int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
        XDestroyImage(px);
    }
    XCloseDisplay(d);
    return rgb;
}

// The home screen's text once the backend answered ("Ready").
std::string home_text(WebDriverSession& wd) {
    std::string root = wd.wait_for("//*[@id='root']");
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        text = wd.text(root);
        if (text.find("Ready") != std::string::npos) break;
        std::this_thread::sleep_for(300ms);
    }
    return text;
}

TEST(ShellWebDriver, HomeScreenTextsAndScreenshotFromTheRealWindow) {
    vz::testing::TempDir home;
    vz::testing::XvfbServer x(1920, 1080);
    WebDriverSession wd(kProgram, x.display(), home.path());

    std::string text = home_text(wd);
    EXPECT_NE(text.find("VuzeRuduze"), std::string::npos) << text;
    EXPECT_NE(text.find("Enterprise Remote Desktop"), std::string::npos) << text;
    EXPECT_NE(text.find("Ready"), std::string::npos) << text;
    EXPECT_EQ(wd.command("GET", "/title"), "VuzeRuduze");

    std::string png = wd.screenshot();
    auto [w, h] = png_size(png);
    EXPECT_EQ(w, 1280u);  // the page fills the 1280 x 800 window
    EXPECT_EQ(h, 800u);
    EXPECT_GT(png.size(), 10'000u);  // a real picture of the screen, not an empty one
}

TEST(ShellWebDriver, WindowConnectsToARealHostAndShowsItsScreen) {
    vz::testing::TempDir host_home;
    vz::testing::TempDir viewer_home;
    vz::testing::XvfbServer host_x(1280, 720);
    vz::testing::XvfbServer viewer_x(1920, 1080);
    auto paint = [&](const std::string& colour) {
        vz::testing::run_capture("DISPLAY=" + host_x.display() + " xsetroot -solid '" + colour +
                                 "'");
    };
    paint("#404040");

    vz::e2e::Backend host(host_home.path(), {{"DISPLAY", host_x.display()}});
    auto started = host.call("start_host", {{"quality", "high"}, {"port", 0}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << host.stderr_text();
    std::string listen = started["ok"].get<std::string>();
    std::string addr = "127.0.0.1" + listen.substr(listen.rfind(':'));

    WebDriverSession wd(kProgram, viewer_x.display(), viewer_home.path());
    home_text(wd);
    try {
        testing::connect_window(wd, host, addr);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << wd.log();
    }
    ASSERT_TRUE(host.wait_status("Connected", 20s)) << host.stderr_text();

    // The host's painted colour arrives on the canvas, at the host screen's size. (It is
    // painted once the session runs: a picture sent before the page listens is not awaited.)
    paint("#1e90c8");
    auto shown = testing::wait_canvas_colour(wd, {0x1e, 0x90, 0xc8}, 30s);
    ASSERT_TRUE(shown) << "no picture on the canvas\n" << host.stderr_text() << wd.log();
    EXPECT_TRUE(testing::near_colour(shown->rgb, {0x1e, 0x90, 0xc8}))
        << shown->rgb[0] << "," << shown->rgb[1] << "," << shown->rgb[2];
    EXPECT_EQ(shown->width, 1280);
    EXPECT_EQ(shown->height, 720);
    EXPECT_TRUE(wd.find("//button[normalize-space()='Disconnect']"));  // the session's toolbar

    // A change on the host's screen follows. Its pictures reach the page through the memory
    // the window shares with its web process (the extension is built beside the program), as
    // "frame" events that only name them, and the window paints them onto its display.
    wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__testFrames = { shared: 0, other: 0 };
window.__VZR_SHELL__.listen("frame", (p) => {
  if (p && typeof p.picture === "number" && typeof p.frame !== "string") window.__testFrames.shared += 1;
  else window.__testFrames.other += 1;
}).then(() => done(true), (e) => done(String(e)));
)JS");
    paint("#d2691e");
    shown = testing::wait_canvas_colour(wd, {0xd2, 0x69, 0x1e}, 30s);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(testing::near_colour(shown->rgb, {0xd2, 0x69, 0x1e}))
        << shown->rgb[0] << "," << shown->rgb[1] << "," << shown->rgb[2];
    auto frames = wd.execute("return [window.__testFrames.shared, window.__testFrames.other];");
    ASSERT_TRUE(frames.is_array() && frames.size() == 2) << frames.dump();
    EXPECT_GT(frames[0].get<int>(), 0) << wd.log();
    EXPECT_EQ(frames[1].get<int>(), 0);
    std::optional<std::array<int, 3>> on_display;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        on_display = display_pixel_at_canvas(wd, viewer_x.display());
        if (on_display && testing::near_colour(*on_display, {0xd2, 0x69, 0x1e})) break;
    }
    ASSERT_TRUE(on_display);
    EXPECT_TRUE(testing::near_colour(*on_display, {0xd2, 0x69, 0x1e}))
        << (*on_display)[0] << "," << (*on_display)[1] << "," << (*on_display)[2];

    // The screenshot of the window holds the session.
    auto [w, h] = png_size(wd.screenshot());
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 800u);
}

}  // namespace
}  // namespace vz::shell
