// A change on the host's screen until the new picture is drawn in the viewer's real window: a
// real vuzeruduze-ipc hosts a 1920x1080 X screen, the desktop program (driven through
// WebKitWebDriver, connected through its connect screen) views it over loopback in a 1920x1080
// window. The host's root window is repainted in a new colour at a known time; the page's draw
// record (window.__VZR_DRAWN__) gives the time the picture carrying it was drawn, on the page's
// clock, onto which ours is mapped through WebDriver round trips (its uncertainty is printed).
// Reported: change -> drawn (median, 95th percentile), split into change -> "frame" event in the
// page and event -> drawn. Then the host's screen changes without pause for a few seconds while
// the page counts the frames it receives and draws.
//   vz_shell_viewer_bench [changes]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// Our clock mapped onto the page's performance.now() clock (the one its draw record uses)
// through WebDriver round trips: the page read its clock somewhere inside each round trip, so the
// offset is known within half of the shortest one seen.
class PageClock {
  public:
    // One round trip; returns how many pictures the page had drawn by then.
    long sample(vz::shell::testing::WebDriverSession& wd) {
        auto a = Clock::now();
        auto v = wd.execute(
            "const d = window.__VZR_DRAWN__; return [performance.now(), d ? d.count : 0];");
        auto b = Clock::now();
        double rtt = ms(b - a);
        if (rtt < rtt_) {
            rtt_ = rtt;
            offset_ = v.at(0).get<double>() - (ms(a - base_) + rtt / 2);
        }
        return v.at(1).get<long>();
    }
    double page_time(Clock::time_point t) const { return ms(t - base_) + offset_; }
    double uncertainty() const { return rtt_ / 2; }

  private:
    static double ms(Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    }
    Clock::time_point base_ = Clock::now();
    double offset_ = 0;
    double rtt_ = 1e9;
};

struct Drawn {
    double received_at = 0;  // page clock: the "frame" event reached the page
    double drawn_at = 0;     // page clock: the picture was drawn
};

// Waits in the page for the first draw after the `after`th whose picture shows `want` at the
// centre; reads the draw record and the canvas once per new draw (the record's times, not this
// wait's, are what counts). Nothing after a few seconds.
std::optional<Drawn> wait_drawn(vz::shell::testing::WebDriverSession& wd, long after,
                                const Rgb& want) {
    auto v = wd.execute_async(R"JS(
const [after, want, tolerance, limit] = arguments;
const done = arguments[arguments.length - 1];
const start = performance.now();
let seen = after;
const check = () => {
  const d = window.__VZR_DRAWN__;
  if (d && d.count !== seen) {
    seen = d.count;
    const c = document.querySelector("canvas[data-testid='remote-screen']");
    const px = c && c.width ? c.getContext("2d").getImageData(c.width >> 1, c.height >> 1, 1, 1).data : null;
    if (px && want.every((w, i) => Math.abs(px[i] - w) <= tolerance))
      return done([d.lastReceivedAt, d.lastDrawnAt]);
  }
  if (performance.now() - start > limit) return done(null);
  setTimeout(check, 1);
};
check();
)JS",
                              vz::shell::testing::WdJson::array({after, want, 16, 5000}));
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    return Drawn{v[0].get<double>(), v[1].get<double>()};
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

    // The page's clock (performance.now()) against ours: each round trip gives
    // page = ours + offset within half its length; the shortest one wins.
    PageClock clock;
    for (int i = 0; i < 20; ++i) clock.sample(wd);

    // Change -> drawn, with uneven pauses so the changes fall anywhere in the capture cycle. The
    // host sends pictures only on change, so the first draw after a change that shows its colour
    // is the one carrying it; its draw record gives the time, read in two WebDriver calls.
    const std::array<Rgb, 4> palette{
        {{0xd2, 0x32, 0x32}, {0x28, 0x50, 0xdc}, {0xf0, 0xc8, 0x28}, {0x3c, 0xb4, 0x4b}}};
    std::vector<double> ms, to_page, in_page;
    int missed = 0;
    for (int i = 0; i < changes; ++i) {
        const Rgb& c = palette[static_cast<size_t>(i) % palette.size()];
        const double before = clock.sample(wd);
        const double t0 = clock.page_time(Clock::now());
        paint(host_d, c);
        auto drawn = wait_drawn(wd, before, c);
        if (drawn) {
            ms.push_back(drawn->drawn_at - t0);
            to_page.push_back(drawn->received_at - t0);
            in_page.push_back(drawn->drawn_at - drawn->received_at);
        } else {
            ++missed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 37) % 60));
    }
    if (ms.empty()) {
        std::fprintf(stderr, "no change reached the window\n");
        return 1;
    }

    // Frames the page receives and draws while the host's screen changes all the time.
    wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__benchFrames = 0;
window.__VZR_SHELL__.listen("frame", () => { window.__benchFrames += 1; })
  .then(() => done(true), (e) => done(String(e)));
)JS");
    const char* counts = "return [window.__benchFrames, window.__VZR_DRAWN__.count];";
    const auto span = 5s;
    auto c0 = wd.execute(counts);
    auto s0 = Clock::now();
    for (int i = 0; Clock::now() - s0 < span; ++i) {
        paint(host_d, {(i * 7) % 256, (i * 13) % 256, 255 - (i * 7) % 256});
        std::this_thread::sleep_for(4ms);
    }
    auto c1 = wd.execute(counts);
    double secs = std::chrono::duration<double>(Clock::now() - s0).count();
    auto rate = [&](size_t k) { return (c1[k].get<double>() - c0[k].get<double>()) / secs; };

    std::printf(
        "host screen change -> drawn in the viewer window, 1920x1080, loopback: %zu changes, "
        "%d missed, median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms (clocks matched "
        "within %.2f ms)\n"
        "  change -> frame event in the page: median %.1f ms, p95 %.1f ms; event -> drawn: "
        "median %.1f ms, p95 %.1f ms\n"
        "  while the screen changes all the time: %.1f frames/s delivered to the page, "
        "%.1f drawn\n",
        ms.size(), missed, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0.0),
        percentile(ms, 1.0), clock.uncertainty(), percentile(to_page, 0.5),
        percentile(to_page, 0.95), percentile(in_page, 0.5), percentile(in_page, 0.95), rate(0),
        rate(1));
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
