// The desktop program's real window (driven through WebKitWebDriver) in each of its states, on
// 1920x1080 Xvfb screens, against a real vuzeruduze-ipc host over loopback:
//  - the window's CPU (the whole program: shell, web process, network process; the scheduler's
//    per-thread account) while it sits on its first screen, on the home screen, hosting and
//    listening, hosting with a viewer connected (split into the shell's main thread, the shell's
//    other threads, which capture and encode, and the web process), and viewing a still screen;
//  - a change on the host's screen until the new picture is drawn in the window: the host's root
//    window is repainted in a new colour at a known time, and the picture counts as drawn once the
//    viewer's own display shows that colour inside the canvas's box (looked at every
//    millisecond); the page's draw record (window.__VZR_DRAWN__) gives when the "frame" event
//    carrying it reached the page, on the page's clock, onto which ours is mapped through
//    WebDriver round trips (its uncertainty is printed). Drawn frames are the record's count:
//    pictures the page drew, or that the window painted itself where the page asked it to.
//    Reported: change -> drawn (median, 95th percentile), split into change -> "frame" event in
//    the page and event -> drawn, and each viewer stage's share: decode + I420 -> BGRA (the
//    session's figure), the hand-over in the page (event -> picture ready to draw) and the draw;
//  - 60 Hz whole-screen motion (the whole screen repainted in a new grey every 1/60 s; with
//    VZ_BENCH_MOTION=text, a page of text scrolled by 8 pixels every 1/60 s instead): frames
//    delivered to and drawn by the page per second, change -> drawn of marked redraws during the
//    motion, and the window's CPU per drawn frame.
// Every figure is printed with the load average at the time.
//   vz_shell_viewer_bench [changes] [cpu_seconds]
// VZ_BENCH_PROGRAM=<path of a vuzeruduze> measures that window program instead of this build's.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include "base/lock.hpp"
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/tests/e2e/webdriver.hpp"
#include "desktop/shell/tests/e2e/window_viewer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/support/cpu_account.hpp"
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
    if (v.empty()) return 0;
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
    double ready_at = -1;    // page clock: the picture was ready to draw (-1: not recorded)
    double drawn_at = 0;     // page clock: the picture was drawn
};

// Where the remote screen shows on the viewer's display: a point of the canvas's box a little
// up and left of its centre (the host's cursor sits at the centre of a fresh screen), in root
// window pixels.
struct ScreenPoint {
    int x = 0, y = 0;
};
std::optional<ScreenPoint> screen_point(vz::shell::testing::WebDriverSession& wd) {
    auto at = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width) return null;
const r = c.getBoundingClientRect();
return [Math.round(r.left + r.width / 2 - 40), Math.round(r.top + r.height / 2 - 40)];
)JS");
    if (!at.is_array() || at.size() != 2) return std::nullopt;
    auto rect = wd.command("GET", "/window/rect");
    return ScreenPoint{rect.value("x", 0) + at[0].get<int>(), rect.value("y", 0) + at[1].get<int>()};
}

bool display_shows(Display* d, const ScreenPoint& p, const Rgb& want) {
    XImage* px = XGetImage(d, DefaultRootWindow(d), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (!px) return false;
    const unsigned long v = XGetPixel(px, 0, 0);
    XDestroyImage(px);
    const Rgb got{int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)};
    for (size_t i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 16) return false;
    return true;
}

// Waits until the viewer's display shows `want` where the remote screen is (looked at every
// millisecond): that moment, on the page's clock, is when the picture was drawn. The page's draw
// record then read gives when the "frame" event carrying it reached the page (when the record's
// draw is not later than what the display showed; -1 otherwise). Nothing after a few seconds.
std::optional<Drawn> wait_drawn(vz::shell::testing::WebDriverSession& wd, const PageClock& clock,
                                Display* d, const ScreenPoint& at, long after, const Rgb& want) {
    const auto limit = Clock::now() + 5s;
    while (!display_shows(d, at, want)) {
        if (Clock::now() > limit) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    const double shown_at = clock.page_time(Clock::now());
    auto v = wd.execute(R"JS(
const d = window.__VZR_DRAWN__;
return d ? [d.count, d.lastReceivedAt, d.lastDrawnAt, typeof d.lastReadyAt === "number" ? d.lastReadyAt : -1] : null;
)JS");
    Drawn drawn{-1, -1, shown_at};
    if (v.is_array() && v.size() == 4 && v[0].get<long>() > after &&
        v[2].get<double>() <= shown_at + clock.uncertainty() + 1) {
        drawn.received_at = v[1].get<double>();
        drawn.ready_at = v[3].get<double>();
    }
    return drawn;
}

// The window's viewer figures: pictures decoded and the decoder's time for them (decode and
// I420 -> BGRA), from the session's own metrics.
struct DecodeTally {
    double decoded = 0, us_total = 0;
};
DecodeTally decode_tally(vz::shell::testing::WebDriverSession& wd) {
    auto m = wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__VZR_SHELL__.invoke("get_pipeline_metrics").then((m) => done(m), () => done(null));
)JS");
    if (!m.is_object()) return {};
    double n = m.value("frames_decoded", 0.0), avg = m.value("avg_decode_us", 0.0);
    return {n, n * avg};
}
double decode_ms_between(const DecodeTally& a, const DecodeTally& b) {
    return b.decoded > a.decoded ? (b.us_total - a.us_total) / (b.decoded - a.decoded) / 1000 : 0;
}

// The window's own pipeline figures (get_pipeline_metrics, as its page polls them).
vz::shell::testing::WdJson viewer_metrics(vz::shell::testing::WebDriverSession& wd) {
    auto m = wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__VZR_SHELL__.invoke("get_pipeline_metrics").then((m) => done(m), () => done(null));
)JS");
    return m.is_object() ? m : vz::shell::testing::WdJson::object();
}

// The window program: the shell process below this bench (started by the driver) and the
// processes it started (web process, network process).
class WindowProgram {
  public:
    WindowProgram() {
        auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            auto shells = vz::testing::descendants(::getpid(), "vuzeruduze");
            if (!shells.empty()) {
                shell_ = shells.front();
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        throw std::runtime_error("the window program never started");
    }
    struct Sample {
        double shell_main = 0, shell_rest = 0, web = 0, other = 0;
        double total() const { return shell_main + shell_rest + web + other; }
    };
    Sample sample() const {
        Sample s;
        // Whole processes by their clock ticks, which keep the time of threads that ended; the
        // shell's main thread by the scheduler's account.
        s.shell_main = thread_seconds(shell_, shell_);
        s.shell_rest = vz::testing::process_cpu_seconds(shell_) - s.shell_main;
        for (pid_t p : vz::testing::descendants(shell_)) {
            double t = vz::testing::process_cpu_seconds(p);
            if (web_processes().contains(p))
                s.web += t;
            else
                s.other += t;
        }
        return s;
    }

  private:
    static double thread_seconds(pid_t pid, pid_t tid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                        "/schedstat");
        double ns = 0;
        f >> ns;
        return ns / 1e9;
    }
    std::set<pid_t> web_processes() const {
        auto v = vz::testing::descendants(shell_, "WebKitWebProces");
        return {v.begin(), v.end()};
    }
    pid_t shell_ = 0;
};

// The window's CPU over `seconds` (after a short settling time), printed as CPU-s/s.
void report_cpu(const WindowProgram& program, const char* state, double seconds, bool split = false,
                std::chrono::seconds settle = 2s) {
    std::this_thread::sleep_for(settle);
    auto a = program.sample();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto b = program.sample();
    double span = std::chrono::duration<double>(Clock::now() - t0).count();
    auto rate = [&](double x, double y) { return (y - x) / span; };
    std::printf("window CPU, %s: %.4f CPU-s/s for the whole program over %.0f s", state,
                rate(a.total(), b.total()), span);
    if (split)
        std::printf(
            " (shell main thread %.4f, shell's other threads %.4f, web process %.4f, "
            "other processes %.4f)",
            rate(a.shell_main, b.shell_main), rate(a.shell_rest, b.shell_rest), rate(a.web, b.web),
            rate(a.other, b.other));
    std::printf("; load average %s\n", vz::testing::load_average().c_str());
    std::fflush(stdout);
}

// 60 Hz whole-screen motion on a display: every redraw fills the screen with a new grey, or (with
// `text`) shows a page of text-like glyphs, taller than the screen, scrolled by 8 more pixels.
// While a mark is set, every redraw also carries a 240x240 square of its colour at the centre.
class Motion {
  public:
    Motion(const std::string& display, bool text) : text_(text) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0xffffff;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kW, kH, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d_, win_);
        gc_ = XCreateGC(d_, win_, 0, nullptr);
        page_ = XCreatePixmap(d_, win_, kW, kH + kLoop,
                              static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
        XSetForeground(d_, gc_, 0xffffff);
        XFillRectangle(d_, page_, gc_, 0, 0, kW, kH + kLoop);
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return static_cast<int>((seed >> 16) % n);
        };
        static constexpr unsigned long inks[] = {0x202020, 0x404040, 0x1a3a7a, 0x606060};
        for (int y = 8; y + 12 < kH + kLoop; y += 16)
            for (int x = 8; x < kW - 16; x += 4 + next(6)) {
                XSetForeground(d_, gc_, inks[next(4)]);
                XFillRectangle(d_, page_, gc_, x, y + next(3), 3 + static_cast<unsigned>(next(4)),
                               7 + static_cast<unsigned>(next(4)));
            }
        XSync(d_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~Motion() {
        running_ = false;
        thread_.join();
        XFreePixmap(d_, page_);
        XFreeGC(d_, gc_);
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    // Marks the redraws from the next one on with `colour`; returns when the first of them is on
    // the screen.
    Clock::time_point mark(const Rgb& colour) {
        vz::Lock lock(mutex_);
        marker_ = pixel_of(colour);
        marked_ = 0;
        shown_.wait(lock, [&] { return marked_ != 0; });
        return marked_at_;
    }
    void unmark() {
        vz::Lock lock(mutex_);
        marker_.reset();
    }
    uint64_t redraws() const { return redraws_; }

  private:
    static constexpr int kW = 1920, kH = 1080, kLoop = 512;
    void loop() {
        auto next = Clock::now();
        for (uint64_t n = 0; running_; ++n) {
            if (text_) {
                XCopyArea(d_, page_, win_, gc_, 0, static_cast<int>((n * 8) % kLoop), kW, kH, 0, 0);
            } else {
                const unsigned long g = 0x30 + (n * 5) % 0x90;
                XSetForeground(d_, gc_, g << 16 | g << 8 | g);
                XFillRectangle(d_, win_, gc_, 0, 0, kW, kH);
            }
            bool first = false;
            {
                vz::Lock lock(mutex_);
                if (marker_) {
                    XSetForeground(d_, gc_, *marker_);
                    XFillRectangle(d_, win_, gc_, kW / 2 - 120, kH / 2 - 120, 240, 240);
                    first = marked_++ == 0;
                }
            }
            XSync(d_, False);
            if (first) {
                vz::Lock lock(mutex_);
                marked_at_ = Clock::now();
                shown_.notify_all();
            }
            ++redraws_;
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    }
    bool text_;
    Display* d_;
    Window win_ = 0;
    GC gc_;
    Pixmap page_ = 0;
    vz::Mutex mutex_;
    vz::CondVar shown_;
    std::optional<unsigned long> marker_;
    int marked_ = 0;
    Clock::time_point marked_at_{};
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> redraws_{0};
    std::thread thread_;
};

std::string window_program() {
    if (const char* other = std::getenv("VZ_BENCH_PROGRAM"); other && *other) return other;
    return VZ_BINARY_DIR "/desktop/shell/vuzeruduze";
}

int run(int changes, double cpu_seconds) {
    namespace t = vz::shell::testing;
    vz::testing::TempDir host_home;
    vz::testing::TempDir viewer_home;
    vz::testing::TempDir peer_home;
    vz::testing::XvfbServer host_x(1920, 1080);
    vz::testing::XvfbServer viewer_x(1920, 1080);
    Display* host_d = XOpenDisplay(host_x.display().c_str());
    if (!host_d) {
        std::fprintf(stderr, "cannot open the X displays\n");
        return 1;
    }
    const Rgb first{0x3c, 0xb4, 0x4b};
    paint(host_d, {0x40, 0x40, 0x40});

    t::WebDriverSession wd(window_program(), viewer_x.display(), viewer_home.path());
    wd.command("POST", "/window/rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}});
    WindowProgram program;

    // The first start shows the onboarding over the home screen.
    wd.wait_for("//*[@data-testid='onboarding']");
    // The window has only just started: its page settles a little longer.
    report_cpu(program, "first screen", cpu_seconds, false, 6s);
    t::skip_onboarding(wd);
    wd.wait_for("//*[@data-testid='home-screen']");
    report_cpu(program, "home", cpu_seconds);

    vz::e2e::Backend host(host_home.path(), {{"DISPLAY", host_x.display()}});
    auto started = host.call("start_host", {{"quality", "auto"}, {"port", 0}});
    if (!started.contains("ok")) {
        std::fprintf(stderr, "start_host: %s\n", started.dump().c_str());
        return 1;
    }
    std::string listen = started["ok"].get<std::string>();
    std::string addr = "127.0.0.1" + listen.substr(listen.rfind(':'));
    t::connect_window(wd, host, addr);
    paint(host_d, first);
    auto ready = t::wait_canvas_colour(wd, first, 30s);
    if (!ready || !t::near_colour(ready->rgb, first)) {
        std::fprintf(stderr, "the window never showed the host's screen\n");
        return 1;
    }
    {
        double h0 = vz::testing::thread_cpu_seconds(host.pid());
        auto t0 = Clock::now();
        report_cpu(program, "viewing a still screen", cpu_seconds);
        double host_cpu = (vz::testing::thread_cpu_seconds(host.pid()) - h0) /
                          std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("  the host (vuzeruduze-ipc) meanwhile: %.4f CPU-s/s\n", host_cpu);
    }

    // The page's clock (performance.now()) against ours: each round trip gives
    // page = ours + offset within half its length; the shortest one wins.
    PageClock clock;
    for (int i = 0; i < 20; ++i) clock.sample(wd);
    // Pictures count as drawn once the viewer's own display shows them.
    Display* viewer_d = XOpenDisplay(viewer_x.display().c_str());
    auto point = screen_point(wd);
    if (!viewer_d || !point) {
        std::fprintf(stderr, "cannot look at the viewer's display\n");
        return 1;
    }
    const ScreenPoint at = *point;

    // Change -> drawn, with uneven pauses so the changes fall anywhere in the capture cycle. The
    // host sends pictures only on change, so the first draw after a change that shows its colour
    // is the one carrying it; its draw record gives the time, read in two WebDriver calls.
    const std::array<Rgb, 4> palette{
        {{0xd2, 0x32, 0x32}, {0x28, 0x50, 0xdc}, {0xf0, 0xc8, 0x28}, {0x3c, 0xb4, 0x4b}}};
    std::vector<double> ms, to_page, in_page, ready_ms, draw_ms;
    int missed = 0;
    const DecodeTally decode0 = decode_tally(wd);
    for (int i = 0; i < changes; ++i) {
        const Rgb& c = palette[static_cast<size_t>(i) % palette.size()];
        const double before = clock.sample(wd);
        const double t0 = clock.page_time(Clock::now());
        paint(host_d, c);
        auto drawn = wait_drawn(wd, clock, viewer_d, at, before, c);
        if (drawn) {
            ms.push_back(drawn->drawn_at - t0);
            if (drawn->received_at >= 0) {
                to_page.push_back(drawn->received_at - t0);
                in_page.push_back(drawn->drawn_at - drawn->received_at);
            }
            if (drawn->received_at >= 0 && drawn->ready_at >= 0) {
                ready_ms.push_back(drawn->ready_at - drawn->received_at);
                draw_ms.push_back(drawn->drawn_at - drawn->ready_at);
            }
        } else {
            ++missed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 37) % 60));
    }
    if (ms.empty()) {
        std::fprintf(stderr, "no change reached the window\n");
        return 1;
    }
    std::printf(
        "host screen change -> drawn in the viewer window, 1920x1080, loopback: %zu changes, "
        "%d missed, median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms (clocks matched "
        "within %.2f ms); load average %s\n"
        "  change -> frame event in the page: median %.1f ms, p95 %.1f ms; event -> drawn: "
        "median %.1f ms, p95 %.1f ms\n",
        ms.size(), missed, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0.0),
        percentile(ms, 1.0), clock.uncertainty(), vz::testing::load_average().c_str(),
        percentile(to_page, 0.5), percentile(to_page, 0.95), percentile(in_page, 0.5),
        percentile(in_page, 0.95));
    // Each stage's share of a single change on the viewer's side (medians): the decoder's time
    // (decode and I420 -> BGRA, the session's own figure), the hand-over inside the page (from
    // the event to a picture ready to draw: the JPEG decoded, or the shared rows copied) and the
    // draw; the hand-over in the program (JPEG and Base64, or the copy into shared memory) is
    // part of change -> event, beside the host's capture, encode and send.
    const double decode_ms = decode_ms_between(decode0, decode_tally(wd));
    if (ready_ms.empty())
        std::printf(
            "  stages of a single change: decode + I420->BGRA %.2f ms (mean); frame event in the "
            "page -> on the display %.1f ms (no hand-over and draw to tell apart: the window "
            "paints the pictures itself, or its page records no time a picture is ready); load "
            "average %s\n",
            decode_ms, percentile(in_page, 0.5), vz::testing::load_average().c_str());
    else
        std::printf(
            "  stages of a single change: decode + I420->BGRA %.2f ms (mean); in the page, "
            "hand-over (event -> picture ready) %.2f ms, draw (ready -> drawn) %.2f ms; load "
            "average %s\n",
            decode_ms, percentile(ready_ms, 0.5), percentile(draw_ms, 0.5),
            vz::testing::load_average().c_str());
    std::fflush(stdout);

    // 60 Hz whole-screen motion: frames delivered to and drawn by the page, the window's CPU,
    // and change -> drawn of marked redraws (a new one about every 300 ms).
    wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__benchFrames = 0;
window.__benchShared = 0;
window.__VZR_SHELL__.listen("frame", (p) => {
  window.__benchFrames += 1;
  if (p && typeof p.picture === "number") window.__benchShared += 1;
})
  .then(() => done(true), (e) => done(String(e)));
)JS");
    {
        const char* kind = std::getenv("VZ_BENCH_MOTION");
        Motion motion(host_x.display(), kind && std::string(kind) == "text");
        std::this_thread::sleep_for(2s);
        const char* counts =
            "return [window.__benchFrames, window.__VZR_DRAWN__.count, window.__benchShared];";
        const std::array<Rgb, 3> marks{
            {{0xe0, 0x20, 0x20}, {0x20, 0xe0, 0x20}, {0xe0, 0xe0, 0x20}}};
        std::vector<double> lat, lat_to_page, lat_in_page;
        int lost = 0;
        auto c0 = wd.execute(counts);
        auto cpu0 = program.sample();
        auto host0 = host.call("get_pipeline_metrics")["ok"];
        auto viewer0 = viewer_metrics(wd);
        const double host_cpu0 = vz::testing::process_cpu_seconds(host.pid());
        uint64_t r0 = motion.redraws();
        auto s0 = Clock::now();
        for (int i = 0; Clock::now() - s0 < std::chrono::duration<double>(cpu_seconds); ++i) {
            const Rgb& c = marks[static_cast<size_t>(i) % marks.size()];
            const double before = clock.sample(wd);
            const double t0 = clock.page_time(motion.mark(c));
            if (auto drawn = wait_drawn(wd, clock, viewer_d, at, before, c)) {
                lat.push_back(drawn->drawn_at - t0);
                if (drawn->received_at >= 0) {
                    lat_to_page.push_back(drawn->received_at - t0);
                    lat_in_page.push_back(drawn->drawn_at - drawn->received_at);
                }
            } else
                ++lost;
            motion.unmark();
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + (i * 37) % 150));
        }
        auto c1 = wd.execute(counts);
        auto cpu1 = program.sample();
        auto host1 = host.call("get_pipeline_metrics")["ok"];
        auto viewer1 = viewer_metrics(wd);
        const double host_cpu1 = vz::testing::process_cpu_seconds(host.pid());
        double secs = std::chrono::duration<double>(Clock::now() - s0).count();
        double redraws = static_cast<double>(motion.redraws() - r0) / secs;
        auto rate = [&](size_t k) { return (c1[k].get<double>() - c0[k].get<double>()) / secs; };
        double drawn = rate(1), cpu = (cpu1.total() - cpu0.total()) / secs;
        std::printf(
            "60 Hz whole-screen motion at 1920x1080 over %.0f s (%.1f redraws/s on the host): "
            "%.1f frames/s delivered to the page (%.0f %% of them from shared memory, the rest "
            "JPEG), %.1f drawn; change -> drawn of %zu marked "
            "redraws (%d not seen): median %.1f ms, p95 %.1f ms; window CPU %.3f CPU-s/s for the "
            "whole program (web process %.3f), %.2f CPU-ms per drawn frame; load average %s\n"
            "  change -> frame event in the page: median %.1f ms, p95 %.1f ms; event -> drawn: "
            "median %.1f ms, p95 %.1f ms\n",
            secs, redraws, rate(0), rate(0) > 0 ? 100 * rate(2) / rate(0) : 0.0, drawn, lat.size(),
            lost, lat.empty() ? 0.0 : percentile(lat, 0.5),
            lat.empty() ? 0.0 : percentile(lat, 0.95), cpu, (cpu1.web - cpu0.web) / secs,
            drawn > 0 ? 1000.0 * cpu / drawn : 0.0, vz::testing::load_average().c_str(),
            lat.empty() ? 0.0 : percentile(lat_to_page, 0.5),
            lat.empty() ? 0.0 : percentile(lat_to_page, 0.95),
            lat.empty() ? 0.0 : percentile(lat_in_page, 0.5),
            lat.empty() ? 0.0 : percentile(lat_in_page, 0.95));
        // Where the two cores go: the host's own rates tell whether it or the window holds the
        // pictures back; the window's CPU split by part.
        auto host_rate = [&](const char* k) {
            const double dt = host1.value("uptime_secs", 0.0) - host0.value("uptime_secs", 0.0);
            return dt > 0 ? (host1.value(k, 0.0) - host0.value(k, 0.0)) / dt : 0.0;
        };
        auto viewer_rate = [&](const char* k) {
            const double dt =
                viewer1.value("uptime_secs", 0.0) - viewer0.value("uptime_secs", 0.0);
            return dt > 0 ? (viewer1.value(k, 0.0) - viewer0.value(k, 0.0)) / dt : 0.0;
        };
        std::printf(
            "  the host meanwhile: captured %.1f/s, encoded %.1f/s (encode avg %.1f ms), sent "
            "%.1f/s, %.3f CPU-s/s; the window decoded %.1f/s, handed %.1f/s to the page; its "
            "CPU: shell main thread %.3f, shell's other threads (decode, hand-over) %.3f, web "
            "process %.3f, other processes %.3f CPU-s/s\n",
            host_rate("frames_captured"), host_rate("frames_encoded"),
            host1.value("avg_encode_us", 0.0) / 1000, host_rate("frames_sent"),
            (host_cpu1 - host_cpu0) / secs, viewer_rate("frames_decoded"),
            viewer_rate("frames_delivered"),
            (cpu1.shell_main - cpu0.shell_main) / secs, (cpu1.shell_rest - cpu0.shell_rest) / secs,
            (cpu1.web - cpu0.web) / secs, (cpu1.other - cpu0.other) / secs);
        std::fflush(stdout);
    }

    // The session ends from the window (Escape on the screen); then the window hosts.
    wd.type(wd.wait_for("//canvas[@data-testid='remote-screen']"), "\xee\x80\x8c");  // Escape
    t::click_when_ready(wd, "//button[.//span[normalize-space()='Share Screen']]");
    t::click_when_ready(wd, "//button[contains(normalize-space(),'Start Hosting')]");
    // The window's own status tells where it listens.
    std::string shown;
    for (auto until = Clock::now() + 30s; shown.empty() && Clock::now() < until;) {
        auto st = wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__VZR_SHELL__.invoke("get_connection_status").then((s) => done(s), () => done(null));
)JS");
        if (st.is_object() && st.value("type", "") == "Listening") shown = st.value("addr", "");
        if (shown.empty()) std::this_thread::sleep_for(200ms);
    }
    if (shown.empty()) {
        std::fprintf(stderr, "the window does not host; it shows:\n%s\n",
                     wd.execute("return document.body.innerText;").dump().c_str());
        return 1;
    }
    report_cpu(program, "hosting and listening", cpu_seconds);

    vz::e2e::Backend peer(peer_home.path());
    auto asked =
        peer.call("connect_to_peer", {{"addr", "127.0.0.1" + shown.substr(shown.rfind(':'))}});
    if (!asked.contains("ok")) {
        std::fprintf(stderr, "connect_to_peer: %s\n", asked.dump().c_str());
        return 1;
    }
    t::click_when_ready(wd, "//button[normalize-space()='Accept & Connect']");
    auto confirmed = peer.call("confirm_fingerprint", {{"accepted", true}});
    if (!confirmed.contains("ok")) {
        std::fprintf(stderr, "confirm_fingerprint: %s\n", confirmed.dump().c_str());
        return 1;
    }
    wd.wait_for("//*[@data-testid='host-session-view']");
    report_cpu(program, "hosting with a viewer (still screen)", cpu_seconds, true);
    peer.call("disconnect");
    XCloseDisplay(viewer_d);
    XCloseDisplay(host_d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int changes = argc > 1 ? std::atoi(argv[1]) : 100;
    double cpu_seconds = argc > 2 ? std::atof(argv[2]) : 15;
    if (changes < 1) changes = 1;
    if (cpu_seconds < 1) cpu_seconds = 1;
    try {
        return run(changes, cpu_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
