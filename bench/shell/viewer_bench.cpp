// A change on the host's screen until the new picture is drawn in the viewer's real window: a
// real vuzeruduze-ipc hosts a 1920x1080 X screen, the desktop program (driven through
// WebKitWebDriver, connected through its connect screen) views it over loopback in a 1920x1080
// window. The host's root window is repainted in a new colour and the window's remote-screen
// canvas is read (through WebDriver, back to back) until it shows it: median and 95th
// percentile, each including up to one WebDriver round trip. (WebKit composites with GL here,
// so the X window's own pixels cannot be read back.) Then the host's
// screen changes without pause for a few seconds while the page counts the frames it receives.
//   vz_shell_viewer_bench [changes]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/tests/e2e/webdriver.hpp"
#include "desktop/shell/tests/e2e/window_viewer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/support/process.hpp"

// Xlib last: its macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Rgb = std::array<int, 3>;

unsigned long pixel_of(const Rgb& c) {
    return (static_cast<unsigned long>(c[0]) << 16) | (static_cast<unsigned long>(c[1]) << 8) |
           static_cast<unsigned long>(c[2]);
}

// Repaints a display's whole root window in one colour (as a desktop background change would).
void paint(Display* d, const Rgb& c) {
    Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, pixel_of(c));
    XClearWindow(d, root);
    XSync(d, False);
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

int run(int changes) {
    vz::testing::TempDir host_home;
    vz::testing::TempDir viewer_home;
    vz::testing::XvfbServer host_x(1920, 1080);
    vz::testing::XvfbServer viewer_x(1920, 1080);
    Display* host_d = XOpenDisplay(host_x.display().c_str());
    if (!host_d) {
        std::fprintf(stderr, "cannot open the X displays\n");
        return 1;
    }
    const Rgb first{0x3c, 0xb4, 0x4b};
    paint(host_d, {0x40, 0x40, 0x40});

    vz::e2e::Backend host(host_home.path(), {{"DISPLAY", host_x.display()}});
    auto started = host.call("start_host", {{"quality", "high"}, {"port", 0}});
    if (!started.contains("ok")) {
        std::fprintf(stderr, "start_host: %s\n", started.dump().c_str());
        return 1;
    }
    std::string listen = started["ok"].get<std::string>();
    std::string addr = "127.0.0.1" + listen.substr(listen.rfind(':'));

    vz::shell::testing::WebDriverSession wd(VZ_BINARY_DIR "/desktop/shell/vuzeruduze",
                                            viewer_x.display(), viewer_home.path());
    wd.command("POST", "/window/rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}});
    vz::shell::testing::connect_window(wd, host, addr);
    paint(host_d, first);
    auto ready = vz::shell::testing::wait_canvas_colour(wd, first, 30s);
    if (!ready || !vz::shell::testing::near_colour(ready->rgb, first)) {
        std::fprintf(stderr, "the window never showed the host's screen\n");
        return 1;
    }

    // Change -> drawn, with uneven pauses so the changes fall anywhere in the capture cycle.
    const std::array<Rgb, 4> palette{{{0xd2, 0x32, 0x32}, {0x28, 0x50, 0xdc},
                                      {0xf0, 0xc8, 0x28}, {0x3c, 0xb4, 0x4b}}};
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < changes; ++i) {
        const Rgb& c = palette[static_cast<size_t>(i) % palette.size()];
        auto t0 = Clock::now();
        paint(host_d, c);
        bool seen = false;
        while (Clock::now() - t0 < 5s) {
            auto shown = vz::shell::testing::canvas_sample(wd);
            if (shown && vz::shell::testing::near_colour(shown->rgb, c)) {
                seen = true;
                break;
            }
        }
        if (seen)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
            ++missed;
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 37) % 60));
    }
    if (ms.empty()) {
        std::fprintf(stderr, "no change reached the window\n");
        return 1;
    }

    // Frames the page receives while the host's screen changes all the time.
    wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__benchFrames = 0;
window.__VZR_SHELL__.listen("frame", () => { window.__benchFrames += 1; })
  .then(() => done(true), (e) => done(String(e)));
)JS");
    const auto span = 5s;
    auto f0 = wd.execute("return window.__benchFrames;").get<int>();
    auto s0 = Clock::now();
    for (int i = 0; Clock::now() - s0 < span; ++i) {
        paint(host_d, {(i * 7) % 256, (i * 13) % 256, 255 - (i * 7) % 256});
        std::this_thread::sleep_for(4ms);
    }
    auto f1 = wd.execute("return window.__benchFrames;").get<int>();
    double secs = std::chrono::duration<double>(Clock::now() - s0).count();

    std::printf(
        "host screen change -> drawn in the viewer window, 1920x1080, loopback: %zu changes, "
        "%d missed, median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms; "
        "frames delivered to the page while the screen changes: %.1f fps\n",
        ms.size(), missed, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0.0),
        percentile(ms, 1.0), (f1 - f0) / secs);
    XCloseDisplay(host_d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int changes = argc > 1 ? std::atoi(argv[1]) : 100;
    if (changes < 1) changes = 1;
    try {
        return run(changes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
