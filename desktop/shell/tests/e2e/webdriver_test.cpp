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
#include <utility>
#include <vector>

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

// What the display shows at a point of the window (root pixels: the window lies at its corner).
std::optional<std::array<int, 3>> display_pixel(const std::string& display, int x, int y) {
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
    return display_pixel(display, rect.value("x", 0) + at[0].get<int>(),
                         rect.value("y", 0) + at[1].get<int>());
}

// A box of the page (an element's, by CSS selector) in window pixels; nothing without it.
struct PageBox {
    int left = 0, top = 0, right = 0, bottom = 0;
};
std::optional<PageBox> page_box(WebDriverSession& wd, const std::string& selector) {
    auto r = wd.execute(R"JS(
const e = document.querySelector(arguments[0]);
if (!e) return null;
const r = e.getBoundingClientRect();
return r.width > 0 && r.height > 0 ? [r.left, r.top, r.right, r.bottom].map(Math.round) : null;
)JS",
                        testing::WdJson::array({selector}));
    if (!r.is_array() || r.size() != 4) return std::nullopt;
    auto rect = wd.command("GET", "/window/rect");
    const int x = rect.value("x", 0), y = rect.value("y", 0);
    return PageBox{x + r[0].get<int>(), y + r[1].get<int>(), x + r[2].get<int>(),
                   y + r[3].get<int>()};
}

// The points where the display must show the remote screen: near each corner of the canvas's box
// (a few pixels in, past the scaling's blended edge), half way along each edge, and left of the
// centre (the host's cursor sits at the centre).
std::vector<std::pair<int, int>> points_of(const PageBox& b) {
    const int l = b.left + 4, r = b.right - 5, t = b.top + 4, bt = b.bottom - 5;
    const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
    return {{l, t}, {r, t}, {l, bt}, {r, bt}, {cx, t}, {cx, bt}, {l, cy}, {r, cy}, {cx - 60, cy}};
}

// Waits until the display shows `want` at every one of `points`; the first point that does not,
// with what it shows, when it never does.
std::optional<std::string> wait_display_shows(const std::string& display,
                                              const std::vector<std::pair<int, int>>& points,
                                              const std::array<int, 3>& want) {
    std::string wrong;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        wrong.clear();
        for (auto [x, y] : points) {
            auto got = display_pixel(display, x, y);
            if (!got || !testing::near_colour(*got, want)) {
                wrong = "(" + std::to_string(x) + "," + std::to_string(y) + ") shows " +
                        (got ? std::to_string((*got)[0]) + "," + std::to_string((*got)[1]) + "," +
                                   std::to_string((*got)[2])
                             : std::string("nothing"));
                break;
            }
        }
        if (wrong.empty()) return std::nullopt;
    }
    return wrong;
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

    // The display shows the picture over the whole of the canvas's box, and only there: beside it,
    // the screen's area shows its letterbox (1280x720 in the area under the bar).
    auto box = page_box(wd, "canvas[data-testid='remote-screen']");
    auto area = page_box(wd, "[data-testid='screen-area']");
    ASSERT_TRUE(box && area);
    const std::array<int, 3> orange{0xd2, 0x69, 0x1e}, blue{0x1e, 0x90, 0xc8};
    auto wrong = wait_display_shows(viewer_x.display(), points_of(*box), orange);
    EXPECT_FALSE(wrong) << "the picture is not where the canvas is: " << *wrong;
    const int mx = (box->left + box->right) / 2, my = (box->top + box->bottom) / 2;
    std::vector<std::pair<int, int>> beside;
    for (auto p : std::vector<std::pair<int, int>>{{box->left - 3, my},
                                                   {box->right + 2, my},
                                                   {mx, box->top - 3},
                                                   {mx, box->bottom + 2}})
        if (p.first >= area->left && p.first < area->right && p.second >= area->top &&
            p.second < area->bottom)
            beside.push_back(p);
    EXPECT_FALSE(beside.empty()) << "the canvas fills the whole screen area";
    for (auto [x, y] : beside) {
        auto got = display_pixel(viewer_x.display(), x, y);
        ASSERT_TRUE(got);
        EXPECT_FALSE(testing::near_colour(*got, orange))
            << "the picture shows beside the canvas at " << x << "," << y;
    }

    // The chat panel opens over the picture and stays visible over it while the pictures change.
    testing::click_when_ready(wd, "//button[normalize-space()='Chat']");
    wd.wait_for("//*[@data-testid='chat-log']");
    paint("#1e90c8");
    auto panel = page_box(wd, "[data-testid='screen-area'] .pointer-events-auto");
    ASSERT_TRUE(panel) << "no chat panel";
    std::vector<std::pair<int, int>> outside;
    for (auto p : points_of(*box))
        if (p.first < panel->left || p.first >= panel->right || p.second < panel->top ||
            p.second >= panel->bottom)
            outside.push_back(p);
    wrong = wait_display_shows(viewer_x.display(), outside, blue);
    EXPECT_FALSE(wrong) << "with the chat open, the picture is not where the canvas is: " << *wrong;
    const int px = (panel->left + panel->right) / 2, py = (panel->top + panel->bottom) / 2;
    auto in_panel = display_pixel(viewer_x.display(), px, py);
    ASSERT_TRUE(in_panel);
    EXPECT_FALSE(testing::near_colour(*in_panel, blue))
        << "the chat panel is hidden under the picture at " << px << "," << py;
    EXPECT_FALSE(testing::near_colour(*in_panel, orange))
        << "an old picture shows through the chat panel at " << px << "," << py;
    testing::click_when_ready(wd, "//button[normalize-space()='Chat']");

    // Small changes at different places, one after another (each a part of a few columns and
    // rows of the picture): each shows where it was drawn, in its own colour, and the rest of
    // the picture stays as it was.
    {
        Display* d = XOpenDisplay(host_x.display().c_str());
        ASSERT_NE(d, nullptr);
        const Window root = DefaultRootWindow(d);
        GC gc = XCreateGC(d, root, 0, nullptr);
        struct Mark {
            int x, y;  // its centre on the host's screen
            std::array<int, 3> rgb;
        };
        const std::vector<Mark> marks = {{100, 80, {0x20, 0xc0, 0x40}},
                                         {1100, 600, {0xc0, 0x30, 0xb0}},
                                         {640, 200, {0xf0, 0xe0, 0x20}},
                                         {100, 80, {0xf0, 0xf0, 0xf0}}};
        // Where a point of the host's screen shows on the viewer's display.
        auto at = [&](int hx, int hy) {
            return std::pair{box->left + hx * (box->right - box->left) / 1280,
                             box->top + hy * (box->bottom - box->top) / 720};
        };
        for (const Mark& m : marks) {
            XSetForeground(d, gc,
                           static_cast<unsigned long>(m.rgb[0] << 16 | m.rgb[1] << 8 | m.rgb[2]));
            XFillRectangle(d, root, gc, m.x - 40, m.y - 40, 80, 80);
            XSync(d, False);
            wrong = wait_display_shows(viewer_x.display(), {at(m.x, m.y)}, m.rgb);
            EXPECT_FALSE(wrong) << "the change at " << m.x << "," << m.y << ": " << *wrong;
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
        for (const Mark& m : std::vector<Mark>(marks.begin() + 1, marks.end())) {
            wrong = wait_display_shows(viewer_x.display(), {at(m.x, m.y)}, m.rgb);
            EXPECT_FALSE(wrong) << "the last change at " << m.x << "," << m.y << ": " << *wrong;
        }
        wrong = wait_display_shows(
            viewer_x.display(),
            {at(400, 200), at(900, 150), at(300, 600), at(1000, 400), at(100, 200), at(1100, 80)},
            blue);
        EXPECT_FALSE(wrong) << "beside the changes: " << *wrong;
    }

    // The screenshot of the window holds the session.
    auto [w, h] = png_size(wd.screenshot());
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 800u);

    // Once the session ends, the picture goes from the display with it.
    testing::click_when_ready(wd, "//button[normalize-space()='Disconnect']");
    wd.wait_for("//*[@data-testid='home-screen']");
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        on_display = display_pixel(viewer_x.display(), box->left + 4, box->top + 4);
        if (on_display && !testing::near_colour(*on_display, blue)) break;
    }
    ASSERT_TRUE(on_display);
    EXPECT_FALSE(testing::near_colour(*on_display, blue)) << "the picture stays after the session";
}

}  // namespace
}  // namespace vz::shell
