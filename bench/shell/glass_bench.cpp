// Glass to glass: from a change painted on the host's X display (the paint complete on the X
// server) to the changed pixels on the viewer's X display, for this program's real window (the
// desktop program as viewer, driven through WebKitWebDriver, against a vuzeruduze-ipc host over
// loopback) and for TigerVNC's own viewer (xtigervncviewer, full screen on the viewer's display)
// reading x0vncserver on the host's display, once with its automatic encoding and once with
// Tight. Both Xvfb screens are 1920x1080; the same painters draw on the host's display and the
// same poll looks at the viewer's display (a few pixels read back every 1.5 ms), where the
// remote screen shows. Both viewers show it full screen, 1:1, under a window manager (openbox) on
// the viewer's display: TigerVNC's viewer started with -FullScreen, our window put full screen
// with F11 once it shows the host's screen, as a person would, and the pointer moved off to the
// corner so that its bar hides. With --windowed, our window is a 1920x1080 window with no window
// manager and scales the remote screen into its canvas's box.
//
// Measured, for each viewer in turn, the rounds alternated (ours, TigerVNC automatic, TigerVNC
// Tight, then again), each viewer and its server started afresh for its turn:
//  - a 300x300 desk change (a square in the middle of the screen in a new colour): median, p95;
//  - a whole-screen change (the root window repainted): until five points spread over the
//    screen all show it; median, p95;
//  - 60 Hz motion (a full-screen window redrawn whole 60 times a second, two marker squares in
//    it naming the redraw): distinct pictures on the viewer's screen per second and the latency
//    of each (from the start of its redraw to when the poll saw it); median, p95.
// Of ours, the stage split of each single change, from the stamps the programs leave: their
// trace log lines (the host's captured, encoded and sealed; the window's received whole, decode
// begun, decoded, in the picture memory, scaled and put; microseconds, wall clock), worked back
// from when the change was seen, and their own counters (the host's encode time, the window's
// decode time). Every figure is printed with the 1-minute load; the summary pools the rounds and
// gives, for each figure, TigerVNC's faster variant and the ratio ours / TigerVNC.
//
//   vz_glass_bench [--cores 10-13] [--rounds 3] [--changes 30] [--motion-seconds 8] [--windowed]
//
// --cores pins the bench and so every process it starts (the two Xvfb, WebKitWebDriver, the
// window and its web process, the host, x0vncserver, xtigervncviewer) to those cores.
// VZ_BENCH_PROGRAM=<path of a vuzeruduze> measures that window program instead of this build's.
// VZ_BENCH_EACH_CHANGE=1 also prints the stages of each of our changes, to find where the slow
// ones lose their time.
// scripts/bench-setup installs x0vncserver, xtigervncviewer and openbox.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "base/lock.hpp"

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
using Wall = std::chrono::system_clock;

constexpr int kW = 1920, kH = 1080;
constexpr auto kPollEvery = std::chrono::microseconds(1500);

std::string load() {
    auto all = vz::testing::load_average();
    return all.substr(0, all.find(' '));
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
double median(const std::vector<double>& v) {
    return percentile(v, 0.5);
}
double p95(const std::vector<double>& v) {
    return percentile(v, 0.95);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
int64_t wall_us(Wall::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool near(uint32_t a, uint32_t b, int tolerance = 24) {
    for (int shift : {16, 8, 0})
        if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > tolerance) return false;
    return true;
}

// "10-13" or "12,13" or "4-5,8".
std::optional<cpu_set_t> parse_cores(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream s(list);
    int n = 0;
    for (std::string part; std::getline(s, part, ',');) {
        int a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
        } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
            b = a;
        } else {
            return std::nullopt;
        }
        if (a < 0 || b < a || b >= CPU_SETSIZE) return std::nullopt;
        for (int c = a; c <= b; ++c, ++n) CPU_SET(c, &set);
    }
    if (n == 0) return std::nullopt;
    return set;
}

std::string cores_now() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

// The painters on the host's display.
class Painter {
  public:
    explicit Painter(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        root_ = DefaultRootWindow(d_);
        gc_ = XCreateGC(d_, root_, 0, nullptr);
    }
    ~Painter() {
        XFreeGC(d_, gc_);
        XCloseDisplay(d_);
    }
    // The whole root window in one colour; returns when the X server has repainted it.
    void screen(uint32_t rgb) {
        XSetWindowBackground(d_, root_, rgb);
        XClearWindow(d_, root_);
        XSync(d_, False);
    }
    // A 300x300 square in the middle of the screen; returns when the X server has drawn it.
    void square(uint32_t rgb) {
        XSetForeground(d_, gc_, rgb);
        XFillRectangle(d_, root_, gc_, kW / 2 - 150, kH / 2 - 150, 300, 300);
        XSync(d_, False);
    }

  private:
    Display* d_;
    Window root_;
    GC gc_;
};

// A client window over the whole host screen, redrawn whole at 60 Hz by a thread of its own: a
// page of text-like glyphs, a 960x360 band of bars that scroll by 8 pixels a redraw, and two
// 160x160 marker squares whose colours name the redraw (8 x 8 colours: a redraw is known again
// within 64 redraws, about a second). The time each redraw started is kept.
class Motion {
  public:
    static constexpr int kMarks = 8;
    static constexpr uint32_t kMarkColours[kMarks] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020,
                                                      0x20e0e0, 0xe020e0, 0xf0f0f0, 0x101010};
    static constexpr double kMarkAX = 0.40, kMarkBX = 0.60, kMarkY = 0.75;

    explicit Motion(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0xffffff;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kW, kH, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d_, win_);
        gc_ = XCreateGC(d_, win_, 0, nullptr);
        page_ = XCreatePixmap(d_, win_, kW, kH,
                              static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
        XSetForeground(d_, gc_, 0xffffff);
        XFillRectangle(d_, page_, gc_, 0, 0, kW, kH);
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return static_cast<int>((seed >> 16) % n);
        };
        static constexpr unsigned long inks[] = {0x202020, 0x404040, 0x1a3a7a, 0x606060};
        for (int y = 8; y + 12 < kH; y += 16)
            for (int x = 8; x < kW - 16; x += 4 + next(6)) {
                XSetForeground(d_, gc_, inks[next(4)]);
                XFillRectangle(d_, page_, gc_, x, y + next(3), 3 + static_cast<unsigned>(next(4)),
                               7 + static_cast<unsigned>(next(4)));
            }
        redraw(0);
        painted_.reserve(100'000);
        thread_ = std::thread([this] {
            auto due = Clock::now();
            for (uint32_t n = 1; running_; ++n) {
                {
                    vz::Lock lock(mutex_);
                    painted_.push_back(Clock::now());
                }
                redraw(n);
                due += std::chrono::microseconds(16'667);
                std::this_thread::sleep_until(due);
            }
        });
    }
    ~Motion() {
        running_ = false;
        thread_.join();
        XFreePixmap(d_, page_);
        XFreeGC(d_, gc_);
        XDestroyWindow(d_, win_);
        XSync(d_, False);
        XCloseDisplay(d_);
    }
    // The redraw number modulo 64 that the two markers show, if both are recognised.
    static std::optional<uint32_t> decode(uint32_t a, uint32_t b) {
        auto index = [](uint32_t c) -> std::optional<uint32_t> {
            for (uint32_t i = 0; i < kMarks; ++i)
                if (near(c, kMarkColours[i], 40)) return i;
            return std::nullopt;
        };
        auto ia = index(a), ib = index(b);
        if (!ia || !ib) return std::nullopt;
        return *ib * kMarks + *ia;
    }
    // How long before `seen` the newest redraw showing `code` had started, if one did.
    std::optional<double> latency(uint32_t code, Clock::time_point seen) {
        vz::Lock lock(mutex_);
        for (size_t n = painted_.size(); n >= 1; --n) {
            if (n % 64 != code || painted_[n - 1] > seen) continue;
            return ms_between(painted_[n - 1], seen);
        }
        return std::nullopt;
    }

  private:
    void redraw(uint32_t n) {
        XCopyArea(d_, page_, win_, gc_, 0, 0, kW, kH, 0, 0);
        static constexpr uint32_t bars[] = {0x3050a0, 0xa05030, 0x30a050, 0xc0c0c0};
        constexpr int kBandX = 480, kBandY = 200, kBandW = 960, kBandH = 360;
        XSetForeground(d_, gc_, 0x606060);
        XFillRectangle(d_, win_, gc_, kBandX, kBandY, kBandW, kBandH);
        const int shift = static_cast<int>((n * 8) % 96);
        for (int x = -96 + shift, i = 0; x < kBandW; x += 48, ++i) {
            const int left = std::max(x, 0), right = std::min(x + 24, kBandW);
            if (right <= left) continue;
            XSetForeground(d_, gc_, bars[i % 4]);
            XFillRectangle(d_, win_, gc_, kBandX + left, kBandY,
                           static_cast<unsigned>(right - left), kBandH);
        }
        mark(kMarkAX, kMarkColours[n % kMarks]);
        mark(kMarkBX, kMarkColours[(n / kMarks) % kMarks]);
        XSync(d_, False);
    }
    void mark(double fx, uint32_t colour) {
        XSetForeground(d_, gc_, colour);
        XFillRectangle(d_, win_, gc_, static_cast<int>(fx * kW) - 80,
                       static_cast<int>(kMarkY * kH) - 80, 160, 160);
    }
    Display* d_;
    Window win_ = 0;
    GC gc_;
    Pixmap page_ = 0;
    vz::Mutex mutex_;
    std::vector<Clock::time_point> painted_;  // by redraw number - 1
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Where the remote screen shows on the viewer's display: host pixel (x, y) is at
// (x0 + x * sx, y0 + y * sy) of the viewer's root window.
struct Place {
    double x0 = 0, y0 = 0, sx = 1, sy = 1;
    std::pair<int, int> at(double hx, double hy) const {
        return {static_cast<int>(x0 + (hx + 0.5) * sx), static_cast<int>(y0 + (hy + 0.5) * sy)};
    }
};

// Host points looked at: inside the desk square, away from its centre (where the host's
// pointer sits on a fresh screen); for the whole screen, that one and four more spread over it.
const std::pair<double, double> kDeskPoint{kW / 2.0 - 64, kH / 2.0 - 64};
const std::array<std::pair<double, double>, 5> kScreenPoints{{{kW / 2.0 - 64, kH / 2.0 - 64},
                                                              {kW * 0.2, kH * 0.2},
                                                              {kW * 0.8, kH * 0.2},
                                                              {kW * 0.2, kH * 0.85},
                                                              {kW * 0.8, kH * 0.85}}};

// The viewer's display, read back a few pixels at a time.
class Poller {
  public:
    explicit Poller(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
    }
    ~Poller() { XCloseDisplay(d_); }
    uint32_t pixel(std::pair<int, int> at) {
        XImage* px =
            XGetImage(d_, DefaultRootWindow(d_), at.first, at.second, 1, 1, AllPlanes, ZPixmap);
        if (!px) return 0xff000000;  // never a colour looked for
        const auto v = static_cast<uint32_t>(XGetPixel(px, 0, 0) & 0xffffff);
        XDestroyImage(px);
        return v;
    }
    // Looks every 1.5 ms until every point shows `want`: the time of the look that saw it (when
    // its last pixel had come back); nothing after `limit`.
    std::optional<Clock::time_point> wait_shown(const std::vector<std::pair<int, int>>& points,
                                                uint32_t want, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        auto next = Clock::now();
        for (;;) {
            bool all = true;
            for (const auto& p : points)
                if (!near(pixel(p), want)) {
                    all = false;
                    break;
                }
            const auto now = Clock::now();
            if (all) return now;
            if (now > until) return std::nullopt;
            next += kPollEvery;
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
        }
    }

  private:
    Display* d_;
};

// One single change: when it was painted (both clocks) and when the viewer's display showed it.
struct Change {
    Wall::time_point wall_painted;
    Wall::time_point wall_shown;
    double ms = 0;
};

const uint32_t kPalette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};

// `n` changes, each in a colour far from the one before, with uneven pauses so that they fall
// anywhere in the host's capture cycle.
std::vector<Change> single_changes(Poller& poll, const std::vector<std::pair<int, int>>& points,
                                   int n, const std::function<void(uint32_t)>& paint, int& missed) {
    std::vector<Change> out;
    for (int i = 0; i < n; ++i) {
        const uint32_t colour = kPalette[i % 6];
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 37) % 60));
        Change c;
        c.wall_painted = Wall::now();
        const auto t0 = Clock::now();
        paint(colour);
        auto shown = poll.wait_shown(points, colour, 5s);
        if (!shown) {
            ++missed;
            continue;
        }
        c.wall_shown = Wall::now() - (Clock::now() - *shown);
        c.ms = ms_between(t0, *shown);
        out.push_back(c);
    }
    return out;
}

std::vector<double> latencies(const std::vector<Change>& v) {
    std::vector<double> out;
    for (const auto& c : v) out.push_back(c.ms);
    return out;
}

// 60 Hz motion on the host for `seconds` (after one to settle): distinct pictures the viewer's
// display showed per second, and each one's latency.
struct MotionFigures {
    double distinct_per_s = 0;
    std::vector<double> latencies;
    std::string load;
};
MotionFigures watch_motion(Poller& poll, const Place& place, const std::string& host_display,
                           double seconds) {
    Motion motion(host_display);
    std::this_thread::sleep_for(1s);
    const auto a = place.at(Motion::kMarkAX * kW, Motion::kMarkY * kH);
    const auto b = place.at(Motion::kMarkBX * kW, Motion::kMarkY * kH);
    MotionFigures f;
    std::optional<uint32_t> last, candidate;
    Clock::time_point candidate_at;
    int distinct = 0;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    while (Clock::now() < end) {
        const uint32_t pa = poll.pixel(a), pb = poll.pixel(b);
        const auto now = Clock::now();
        // A picture counts once two looks in a row read the same redraw number, later than the
        // one counted before (a look while the markers are half updated reads another number),
        // at the time of the first of the two; a number that would be older than half a second
        // is such a misreading too.
        const auto code = Motion::decode(pa, pb);
        if (code && candidate && *code == *candidate &&
            (!last || (*code - *last + 64) % 64 - 1 < 32)) {
            if (auto l = motion.latency(*code, candidate_at); l && *l < 500) {
                last = code;
                ++distinct;
                f.latencies.push_back(*l);
            }
        }
        candidate = code;
        candidate_at = now;
        next += kPollEvery;
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
    f.distinct_per_s = distinct / seconds;
    f.load = load();
    return f;
}

// The stage split of ours for one change, in ms.
struct Stages {
    double capture = 0;     // painted -> the host's capture of it was done
    double encode = 0;      // captured -> encoded (BGRA -> I420 and the encode)
    double to_decoded = 0;  // encoded -> decoded in the window (send and decode)
    double decoded_to_screen = 0;
    // Of that, where the window stamps them (-1 otherwise): decoded -> in the picture memory
    // (I420 -> RGBA), -> scaled into the window's box (the main thread's turn and the scale),
    // -> put on the window, -> seen on the viewer's display (within the poll's 1.5 ms).
    double convert = -1, scale = -1, put = -1, to_screen = -1;
    // And of encoded -> decoded, where both programs stamp them (-1 otherwise): encoded -> sealed
    // by the host's video sender, -> received whole by the window's video task, -> its decode
    // began on the decode thread, -> decoded.
    double to_sealed = -1, sealed_to_received = -1, received_to_decoding = -1, decoding = -1;
};

// The stamps of ours, each sorted (wall clock, us).
struct Stamps {
    std::vector<int64_t> captured, encoded, decoded, published, scaled, put;
    std::vector<int64_t> sealed, received, decoding;
};

// Wall-clock times (us) of the log lines that carry `message`: the programs' log lines start
// with their UTC time to the microsecond ("2026-01-02T03:04:05.123456Z").
std::vector<int64_t> log_times(const std::string& file, const std::string& message) {
    std::ifstream in(file);
    std::vector<int64_t> out;
    for (std::string line; std::getline(in, line);) {
        if (line.find(message) == std::string::npos) continue;
        std::tm tm{};
        int us = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &us) != 7)
            continue;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        out.push_back(static_cast<int64_t>(timegm(&tm)) * 1'000'000 + us);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The newest time in `v` not after `t`.
std::optional<int64_t> last_by(const std::vector<int64_t>& v, int64_t t) {
    auto it = std::upper_bound(v.begin(), v.end(), t);
    if (it == v.begin()) return std::nullopt;
    return *--it;
}

// Works back from when each change was seen: the newest decode before it, the newest encode
// before that, the newest capture before that (which must come after the paint).
std::vector<Stages> stages_of(const std::vector<Change>& changes, const Stamps& t) {
    std::vector<Stages> out;
    for (const auto& c : changes) {
        const int64_t painted = wall_us(c.wall_painted), shown = wall_us(c.wall_shown);
        // The window's own steps, where it stamps them.
        auto pu = last_by(t.put, shown);
        auto sc = pu ? last_by(t.scaled, *pu) : std::nullopt;
        auto pb = sc ? last_by(t.published, *sc) : std::nullopt;
        const bool window = pb && *pb >= painted;
        auto d = last_by(t.decoded, window ? *pb : shown);
        if (!d || *d < painted) continue;
        auto e = last_by(t.encoded, *d);
        if (!e || *e < painted) continue;
        auto k = last_by(t.captured, *e);
        if (!k || *k < painted) continue;
        Stages st;
        st.capture = (*k - painted) / 1000.0;
        st.encode = (*e - *k) / 1000.0;
        st.to_decoded = (*d - *e) / 1000.0;
        st.decoded_to_screen = (shown - *d) / 1000.0;
        if (window) {
            st.convert = (*pb - *d) / 1000.0;
            st.scale = (*sc - *pb) / 1000.0;
            st.put = (*pu - *sc) / 1000.0;
            st.to_screen = (shown - *pu) / 1000.0;
        }
        auto ds = last_by(t.decoding, *d);
        auto rc = ds ? last_by(t.received, *ds) : std::nullopt;
        auto sl = rc ? last_by(t.sealed, *rc) : std::nullopt;
        if (sl && *sl >= *e) {
            st.to_sealed = (*sl - *e) / 1000.0;
            st.sealed_to_received = (*rc - *sl) / 1000.0;
            st.received_to_decoding = (*ds - *rc) / 1000.0;
            st.decoding = (*d - *ds) / 1000.0;
        }
        out.push_back(st);
    }
    return out;
}

// What the stamps give for a set of changes, with the programs' own mean encode and decode
// times over the same changes.
struct StageSplit {
    std::vector<Stages> stages;
    double host_encode_ms = 0, window_decode_ms = 0;
};

std::string stage_line(const StageSplit& s) {
    if (s.stages.empty()) return "no stamps matched";
    size_t split = 0;
    auto col = [&](double Stages::*m) {
        std::vector<double> v;
        for (const auto& x : s.stages)
            if (x.*m >= 0) v.push_back(x.*m);
        split = v.size();
        return median(v);
    };
    char buf[1600];
    int n = std::snprintf(
        buf, sizeof buf,
        "capture (painted -> captured) %.1f, BGRA->I420 + encode (captured -> encoded) %.1f "
        "[host's own encode stamp %.2f], send + decode (encoded -> decoded) %.1f [window's own "
        "decode stamp %.2f, so send %.1f], decoded -> on screen %.1f ms (medians of %zu changes)",
        col(&Stages::capture), col(&Stages::encode), s.host_encode_ms, col(&Stages::to_decoded),
        s.window_decode_ms, col(&Stages::to_decoded) - s.window_decode_ms,
        col(&Stages::decoded_to_screen), s.stages.size());
    const double cv = col(&Stages::convert), sc = col(&Stages::scale), pu = col(&Stages::put),
                 to = col(&Stages::to_screen);
    if (split > 0 && n > 0 && static_cast<size_t>(n) < sizeof buf)
        std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n),
                      "; of that: I420->RGBA into the picture memory %.1f, the window's turn + "
                      "scale %.1f, put %.1f, put -> seen on the display (within the 1.5 ms poll) "
                      "%.1f ms (medians of %zu)",
                      cv, sc, pu, to, split);
    const double ts = col(&Stages::to_sealed), tr = col(&Stages::sealed_to_received),
                 td = col(&Stages::received_to_decoding), dd = col(&Stages::decoding);
    n = static_cast<int>(std::strlen(buf));
    if (split > 0 && static_cast<size_t>(n) < sizeof buf)
        std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n),
                      "; encoded -> decoded: -> sealed %.2f, -> received %.2f, -> decode begins "
                      "%.2f, decode %.2f ms (medians of %zu)",
                      ts, tr, td, dd, split);
    return buf;
}

// One viewer's figures of one round.
struct Round {
    std::string error;
    std::vector<double> desk, screen;
    std::vector<Change> desk_changes, screen_changes;
    int missed = 0;
    MotionFigures motion;
    std::string desk_load, screen_load;
    StageSplit desk_stages, screen_stages;
};

void print_round(const char* who, int round, const Round& r) {
    if (!r.error.empty()) {
        std::printf("round %d, %s: %s\n", round, who, r.error.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf(
        "round %d, %s: desk change median %.1f / p95 %.1f ms (load %s); whole screen median %.1f "
        "/ p95 %.1f ms (load %s); %d missed; 60 Hz motion %.1f distinct pictures/s, latency "
        "median %.1f / p95 %.1f ms (load %s)\n",
        round, who, median(r.desk), p95(r.desk), r.desk_load.c_str(), median(r.screen),
        p95(r.screen), r.screen_load.c_str(), r.missed, r.motion.distinct_per_s,
        median(r.motion.latencies), p95(r.motion.latencies), r.motion.load.c_str());
    if (!r.desk_stages.stages.empty() || !r.screen_stages.stages.empty()) {
        std::printf("  stages of the desk change: %s\n", stage_line(r.desk_stages).c_str());
        std::printf("  stages of the whole-screen change: %s\n",
                    stage_line(r.screen_stages).c_str());
    }
    std::fflush(stdout);
}

// Desk changes, whole-screen changes and motion, the same for every viewer once its first
// picture is on the screen. `between` brackets each set of changes (ours: its counters).
void measure(Round& r, Poller& poll, const Place& place, Painter& painter,
             const std::string& host_display, int changes, double motion_seconds,
             const std::function<void(bool desk, bool before)>& between = {}) {
    std::vector<std::pair<int, int>> desk{place.at(kDeskPoint.first, kDeskPoint.second)};
    std::vector<std::pair<int, int>> screen;
    for (auto [x, y] : kScreenPoints) screen.push_back(place.at(x, y));
    if (between) between(true, true);
    auto d = single_changes(
        poll, desk, changes, [&](uint32_t c) { painter.square(c); }, r.missed);
    if (between) between(true, false);
    r.desk_load = load();
    if (between) between(false, true);
    auto s = single_changes(
        poll, screen, changes, [&](uint32_t c) { painter.screen(c); }, r.missed);
    if (between) between(false, false);
    r.screen_load = load();
    r.desk = latencies(d);
    r.screen = latencies(s);
    r.motion = watch_motion(poll, place, host_display, motion_seconds);
    r.desk_changes = std::move(d);
    r.screen_changes = std::move(s);
}

// The host's log: when each picture was captured and encoded. The window's log: when each was
// decoded (and what a failing session said).
constexpr const char* kHostLog =
    "warn,vuzeruduze_core=info,vuzeruduze_core::session=trace,"
    "vuzeruduze_capture::x11::display=trace,vuzeruduze_codec::h264_encoder=trace";
constexpr const char* kWindowLog =
    "warn,vuzeruduze_desktop::commands=info,vuzeruduze_core=info,vuzeruduze_core::session=trace,"
    "vuzeruduze_codec::h264_decoder=trace,vuzeruduze_desktop::pictures=trace";
constexpr const char* kCaptured = "captured frame";
constexpr const char* kEncoded = "H264 encoded frame";
constexpr const char* kDecoded = "H264 decoded frame";
constexpr const char* kPublished = "published picture";
constexpr const char* kScaled = "scaled picture";
constexpr const char* kPut = "put picture";
constexpr const char* kSealed = "video frame sealed";
constexpr const char* kReceived = "video frame received";
constexpr const char* kDecoding = "video frame decoding";

std::string window_program() {
    if (const char* other = std::getenv("VZ_BENCH_PROGRAM"); other && *other) return other;
    return VZ_BINARY_DIR "/desktop/shell/vuzeruduze";
}

// The program's counters as its page polls them.
vz::shell::testing::WdJson window_metrics(vz::shell::testing::WebDriverSession& wd) {
    auto m = wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__VZR_SHELL__.invoke("get_pipeline_metrics").then((m) => done(m), () => done(null));
)JS");
    return m.is_object() ? m : vz::shell::testing::WdJson::object();
}

// The mean of a counter's average over the pictures counted between two snapshots, in ms.
template <typename J>
double mean_between(const J& a, const J& b, const char* count, const char* avg_us) {
    const double n0 = a.value(count, 0.0), n1 = b.value(count, 0.0);
    if (n1 <= n0) return 0;
    return (n1 * b.value(avg_us, 0.0) - n0 * a.value(avg_us, 0.0)) / (n1 - n0) / 1000;
}

// Where the window shows the remote screen: its canvas's box, on the viewer's root window.
std::optional<Place> canvas_place(vz::shell::testing::WebDriverSession& wd) {
    auto r = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width) return null;
const r = c.getBoundingClientRect();
const z = window.devicePixelRatio || 1;
return [r.left * z, r.top * z, r.width * z, r.height * z];
)JS");
    if (!r.is_array() || r.size() != 4) return std::nullopt;
    auto rect = wd.command("GET", "/window/rect");
    Place p;
    p.x0 = rect.value("x", 0) + r[0].get<double>();
    p.y0 = rect.value("y", 0) + r[1].get<double>();
    p.sx = r[2].get<double>() / kW;
    p.sy = r[3].get<double>() / kH;
    return p;
}

// Our window full screen or in a window of the screen's size (--windowed).
bool g_windowed = false;

// F11 in the window, then the pointer off to the bottom right corner, where it covers none of
// the points looked at; waits until the canvas fills the screen and the bar has hidden.
std::optional<Place> go_full_screen(vz::shell::testing::WebDriverSession& wd) {
    using vz::shell::testing::WdJson;
    const std::string f11 = "\xee\x80\xbb";  // U+E03B, WebDriver's F11
    wd.command("POST", "/actions",
               {{"actions", WdJson::array({{{"type", "key"},
                                            {"id", "keyboard"},
                                            {"actions",
                                             {{{"type", "keyDown"}, {"value", f11}},
                                              {{"type", "keyUp"}, {"value", f11}}}}}})}});
    wd.command("DELETE", "/actions", nullptr);
    std::optional<Place> place;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        place = canvas_place(wd);
        if (place && place->x0 == 0 && place->y0 == 0 && place->sx == 1 && place->sy == 1) break;
        place.reset();
    }
    if (!place) return std::nullopt;
    wd.command("POST", "/actions",
               {{"actions", WdJson::array({{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions",
                                             {{{"type", "pointerMove"},
                                               {"x", kW - 20},
                                               {"y", kH - 20},
                                               {"origin", "viewport"},
                                               {"duration", 0}}}}}})}});
    wd.command("DELETE", "/actions", nullptr);
    // The bar hides 2 s after the pointer left it, within 200 ms.
    std::this_thread::sleep_for(3s);
    return place;
}

// Our window as the viewer of a vuzeruduze-ipc host, both started afresh.
Round run_ours(const std::string& host_display, const std::string& viewer_display, Painter& painter,
               int changes, double motion_seconds) {
    namespace t = vz::shell::testing;
    Round r;
    vz::testing::TempDir host_home, viewer_home;
    t::WebDriverSession wd(window_program(), viewer_display, viewer_home.path(), {},
                           {{"VUZERUDUZE_LOG", kWindowLog}});
    wd.command("POST", "/window/rect", {{"x", 0}, {"y", 0}, {"width", kW}, {"height", kH}});
    wd.wait_for("//*[@data-testid='onboarding']");
    t::skip_onboarding(wd);
    wd.wait_for("//*[@data-testid='home-screen']");
    vz::e2e::Backend host(
        host_home.path(),
        {{"DISPLAY", host_display}, {"VUZERUDUZE_LOG", kHostLog}, {"NO_COLOR", "1"}});
    auto started = host.call("start_host", {{"quality", "auto"}, {"port", 0}});
    if (!started.contains("ok")) {
        r.error = "start_host: " + started.dump();
        return r;
    }
    const std::string listen = started["ok"].get<std::string>();
    t::connect_window(wd, host, "127.0.0.1" + listen.substr(listen.rfind(':')));
    const uint32_t first = 0x3cb44b;
    painter.screen(first);
    auto ready = t::wait_canvas_colour(wd, {0x3c, 0xb4, 0x4b}, 30s);
    if (!ready || !t::near_colour(ready->rgb, {0x3c, 0xb4, 0x4b})) {
        r.error = "the window never showed the host's screen";
        return r;
    }
    auto place = g_windowed ? canvas_place(wd) : go_full_screen(wd);
    if (!place) {
        r.error = g_windowed ? "the window shows no remote screen"
                             : "the window's canvas never filled the screen after F11";
        return r;
    }
    Poller poll(viewer_display);
    std::vector<std::pair<int, int>> all;
    for (auto [x, y] : kScreenPoints) all.push_back(place->at(x, y));
    if (!poll.wait_shown(all, first, 10s)) {
        r.error = "the viewer's display never showed the host's screen where the canvas is";
        return r;
    }
    std::this_thread::sleep_for(1s);
    vz::json::Json host0;
    t::WdJson window0;
    auto between = [&](bool desk, bool before) {
        auto h = host.call("get_pipeline_metrics")["ok"];
        auto w = window_metrics(wd);
        if (before) {
            host0 = h;
            window0 = w;
            return;
        }
        StageSplit& s = desk ? r.desk_stages : r.screen_stages;
        s.host_encode_ms = mean_between(host0, h, "frames_encoded", "avg_encode_us");
        s.window_decode_ms = mean_between(window0, w, "frames_decoded", "avg_decode_us");
    };
    measure(r, poll, *place, painter, host_display, changes, motion_seconds, between);
    const std::string host_log = host_home.path() + "/backend-stderr.log",
                      window_log = viewer_home.path() + "/webdriver.log";
    Stamps stamps{log_times(host_log, kCaptured),  log_times(host_log, kEncoded),
                  log_times(window_log, kDecoded), log_times(window_log, kPublished),
                  log_times(window_log, kScaled),  log_times(window_log, kPut),
                  log_times(host_log, kSealed),    log_times(window_log, kReceived),
                  log_times(window_log, kDecoding)};
    if (const char* keep = std::getenv("VZ_BENCH_KEEP_LOGS")) {
        // For a look at what the two programs did, beside the figures.
        std::filesystem::copy_file(host_log, std::string(keep) + "/host.log",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(window_log, std::string(keep) + "/window.log",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    r.desk_stages.stages = stages_of(r.desk_changes, stamps);
    r.screen_stages.stages = stages_of(r.screen_changes, stamps);
    if (std::getenv("VZ_BENCH_EACH_CHANGE")) {
        for (const auto* s : {&r.desk_stages, &r.screen_stages})
            for (const auto& x : s->stages)
                std::printf(
                    "  %s: capture %.1f encode %.1f to_decoded %.1f (sealed %.2f received "
                    "%.2f decoding %.2f decode %.2f) convert %.1f scale %.1f put %.1f "
                    "to_screen %.1f\n",
                    s == &r.desk_stages ? "desk" : "screen", x.capture, x.encode, x.to_decoded,
                    x.to_sealed, x.sealed_to_received, x.received_to_decoding, x.decoding,
                    x.convert, x.scale, x.put, x.to_screen);
    }
    if (stamps.decoded.empty())
        std::printf("  (the window's log has no decode stamps: \"%s\" not found)\n", kDecoded);
    host.call("stop_host");
    return r;
}

// A free TCP port on loopback from 5900 up.
int free_port() {
    for (int port = 5900; port < 6100; ++port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

std::string tail_of(const std::string& file) {
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    std::string all = s.str();
    return all.size() > 600 ? "..." + all.substr(all.size() - 600) : all;
}

bool on_path(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A program whose output goes to a file (so that a full pipe never holds it up).
vz::testing::Process start_logged(const std::string& log, std::vector<std::string> args,
                                  std::map<std::string, std::string> env) {
    vz::testing::Process::Options o;
    o.args = {"sh", "-c", "exec \"$0\" \"$@\" >" + log + " 2>&1"};
    for (auto& a : args) o.args.push_back(std::move(a));
    o.env = std::move(env);
    return vz::testing::Process(std::move(o));
}

struct TigerVariant {
    const char* name;
    std::vector<std::string> args;
};
const TigerVariant kTigerVariants[] = {
    {"TigerVNC viewer, automatic encoding", {}},
    {"TigerVNC viewer, Tight", {"-AutoSelect=0", "-PreferredEncoding=Tight"}},
};

// xtigervncviewer full screen on the viewer's display against x0vncserver on the host's, both
// started afresh.
Round run_tiger(const TigerVariant& v, const std::string& host_display,
                const std::string& viewer_display, Painter& painter, int changes,
                double motion_seconds) {
    Round r;
    if (!on_path("X0tigervnc") || !on_path("xtigervncviewer")) {
        r.error =
            "x0vncserver (X0tigervnc) or xtigervncviewer is not installed: run "
            "scripts/bench-setup";
        return r;
    }
    vz::testing::TempDir home;
    const int port = free_port();
    const std::string server_log = home.path() + "/server.log",
                      viewer_log = home.path() + "/viewer.log";
    // The server itself rather than its wrapper script, which forks it and makes it listen on
    // loopback only.
    auto server = start_logged(server_log,
                               {"X0tigervnc", "-display", host_display, "-rfbport",
                                std::to_string(port), "-SecurityTypes", "None", "-localhost=0"},
                               {{"DISPLAY", host_display}, {"HOME", home.path()}});
    // Waits until the server listens.
    for (auto until = Clock::now() + 15s; Clock::now() < until;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up || !server.running()) break;
        std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> args{
        "xtigervncviewer", "-FullScreen", "-ViewOnly",           "-Shared",
        "-SecurityTypes",  "None",        "-ReconnectOnError=0", "-AlertOnFatalError=0"};
    for (const auto& a : v.args) args.push_back(a);
    args.push_back("127.0.0.1::" + std::to_string(port));
    auto viewer =
        start_logged(viewer_log, args, {{"DISPLAY", viewer_display}, {"HOME", home.path()}});
    Poller poll(viewer_display);
    const Place place;  // full screen, 1:1
    const uint32_t first = 0x3cb44b;
    painter.screen(first);
    std::vector<std::pair<int, int>> all;
    for (auto [x, y] : kScreenPoints) all.push_back(place.at(x, y));
    if (!poll.wait_shown(all, first, 30s)) {
        r.error =
            "the viewer's display never showed the host's screen; server: " + tail_of(server_log) +
            "; viewer: " + tail_of(viewer_log);
    } else {
        std::this_thread::sleep_for(1s);
        measure(r, poll, place, painter, host_display, changes, motion_seconds);
    }
    viewer.signal(SIGTERM);
    viewer.wait(3s);
    server.signal(SIGTERM);
    server.wait(3s);
    return r;
}

// The rounds of one viewer, pooled.
struct Pool {
    explicit Pool(std::string name) : who(std::move(name)) {}
    std::string who;
    std::vector<double> desk, screen, motion_latencies, motion_rates;
    std::vector<std::string> desk_loads, screen_loads, motion_loads;
    std::vector<Stages> desk_stages, screen_stages;
    // The programs' own mean encode and decode times, summed over the rounds.
    double desk_encode_ms = 0, desk_decode_ms = 0, screen_encode_ms = 0, screen_decode_ms = 0;
    int rounds = 0;
    void add(const Round& r) {
        if (!r.error.empty()) return;
        ++rounds;
        desk.insert(desk.end(), r.desk.begin(), r.desk.end());
        screen.insert(screen.end(), r.screen.begin(), r.screen.end());
        motion_latencies.insert(motion_latencies.end(), r.motion.latencies.begin(),
                                r.motion.latencies.end());
        motion_rates.push_back(r.motion.distinct_per_s);
        desk_loads.push_back(r.desk_load);
        screen_loads.push_back(r.screen_load);
        motion_loads.push_back(r.motion.load);
        desk_stages.insert(desk_stages.end(), r.desk_stages.stages.begin(),
                           r.desk_stages.stages.end());
        screen_stages.insert(screen_stages.end(), r.screen_stages.stages.begin(),
                             r.screen_stages.stages.end());
        desk_encode_ms += r.desk_stages.host_encode_ms;
        desk_decode_ms += r.desk_stages.window_decode_ms;
        screen_encode_ms += r.screen_stages.host_encode_ms;
        screen_decode_ms += r.screen_stages.window_decode_ms;
    }
    double rate() const {
        double s = 0;
        for (double x : motion_rates) s += x;
        return motion_rates.empty() ? 0 : s / static_cast<double>(motion_rates.size());
    }
};

// "3.3-4.7" of the loads.
std::string load_range(const std::vector<std::string>& loads) {
    if (loads.empty()) return "-";
    double lo = 1e9, hi = -1;
    for (const auto& l : loads) {
        const double v = std::atof(l.c_str());
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    char buf[64];
    if (lo == hi)
        std::snprintf(buf, sizeof buf, "%.2f", lo);
    else
        std::snprintf(buf, sizeof buf, "%.2f-%.2f", lo, hi);
    return buf;
}

void print_summary(const Pool& ours, const std::vector<Pool>& tiger, int changes) {
    std::printf("== summary: 1920x1080, cores %s, %d rounds alternated, %d changes each\n",
                cores_now().c_str(), ours.rounds, changes);
    struct Row {
        const char* what;
        std::function<double(const Pool&)> value;
        std::function<double(const Pool&)> second;  // shown after a slash, if any
        const std::vector<std::string> Pool::*loads;
        bool higher_better;
        const char* unit;
    };
    const Row rows[] = {
        {"300x300 desk change, median / p95", [](const Pool& p) { return median(p.desk); },
         [](const Pool& p) { return p95(p.desk); }, &Pool::desk_loads, false, "ms"},
        {"whole-screen change, median / p95", [](const Pool& p) { return median(p.screen); },
         [](const Pool& p) { return p95(p.screen); }, &Pool::screen_loads, false, "ms"},
        {"60 Hz motion: distinct pictures on screen /s", [](const Pool& p) { return p.rate(); },
         nullptr, &Pool::motion_loads, true, "/s"},
        {"60 Hz motion: latency median / p95",
         [](const Pool& p) { return median(p.motion_latencies); },
         [](const Pool& p) { return p95(p.motion_latencies); }, &Pool::motion_loads, false, "ms"},
    };
    for (const Row& row : rows) {
        auto shown = [&](const Pool& p) {
            char buf[160];
            if (row.second)
                std::snprintf(buf, sizeof buf, "%.1f / %.1f %s (load %s)", row.value(p),
                              row.second(p), row.unit, load_range(p.*row.loads).c_str());
            else
                std::snprintf(buf, sizeof buf, "%.1f %s (load %s)", row.value(p), row.unit,
                              load_range(p.*row.loads).c_str());
            return std::string(buf);
        };
        std::printf("  %s: ours %s", row.what, shown(ours).c_str());
        const Pool* best = nullptr;
        for (const auto& t : tiger) {
            if (t.rounds == 0) continue;
            std::printf("; %s %s", t.who.c_str(), shown(t).c_str());
            if (!best || (row.higher_better ? row.value(t) > row.value(*best)
                                            : row.value(t) < row.value(*best)))
                best = &t;
        }
        if (best && row.value(*best) > 0) {
            std::printf("; faster: %s; ours / it %.2fx", best->who.c_str(),
                        row.value(ours) / row.value(*best));
            if (row.second && row.second(*best) > 0)
                std::printf(" / %.2fx", row.second(ours) / row.second(*best));
        }
        std::printf("\n");
    }
    const double n = std::max(ours.rounds, 1);
    const StageSplit desk{ours.desk_stages, ours.desk_encode_ms / n, ours.desk_decode_ms / n};
    const StageSplit screen{ours.screen_stages, ours.screen_encode_ms / n,
                            ours.screen_decode_ms / n};
    std::printf("  ours, stages of the desk change: %s\n", stage_line(desk).c_str());
    std::printf("  ours, stages of the whole-screen change: %s\n", stage_line(screen).c_str());
    std::fflush(stdout);
}

// Waits until a window manager owns the display's screen 0.
bool window_manager_up(const std::string& display, std::chrono::milliseconds limit) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Atom wm = XInternAtom(d, "WM_S0", False);
    bool up = false;
    for (auto until = Clock::now() + limit; !up && Clock::now() < until;
         std::this_thread::sleep_for(50ms))
        up = XGetSelectionOwner(d, wm) != 0;
    XCloseDisplay(d);
    return up;
}

int run(int rounds, int changes, double motion_seconds) {
    vz::testing::XvfbServer host_x(kW, kH);
    vz::testing::XvfbServer viewer_x(kW, kH);
    vz::testing::TempDir wm_home;
    std::optional<vz::testing::Process> wm;
    if (!g_windowed) {
        if (!on_path("openbox")) {
            std::fprintf(stderr, "openbox is not installed: run scripts/bench-setup\n");
            return 2;
        }
        wm.emplace(start_logged(wm_home.path() + "/openbox.log", {"openbox", "--sm-disable"},
                                {{"DISPLAY", viewer_x.display()}, {"HOME", wm_home.path()}}));
        if (!window_manager_up(viewer_x.display(), 10s)) {
            std::fprintf(stderr, "openbox did not start on the viewer's display: %s\n",
                         tail_of(wm_home.path() + "/openbox.log").c_str());
            return 1;
        }
    }
    Painter painter(host_x.display());
    painter.screen(0x404040);
    std::printf(
        "== glass to glass, 1920x1080, cores %s, %d rounds of %d changes, %.0f s of "
        "motion, our window %s (load %s)\n",
        cores_now().c_str(), rounds, changes, motion_seconds,
        g_windowed ? "in a 1920x1080 window" : "full screen", load().c_str());
    std::fflush(stdout);
    Pool ours("ours");
    std::vector<Pool> tiger;
    for (const auto& v : kTigerVariants) tiger.emplace_back(v.name);
    for (int round = 1; round <= rounds; ++round) {
        Round r;
        try {
            r = run_ours(host_x.display(), viewer_x.display(), painter, changes, motion_seconds);
        } catch (const std::exception& e) {
            r.error = e.what();
        }
        print_round("ours", round, r);
        ours.add(r);
        for (size_t i = 0; i < std::size(kTigerVariants); ++i) {
            Round t = run_tiger(kTigerVariants[i], host_x.display(), viewer_x.display(), painter,
                                changes, motion_seconds);
            print_round(kTigerVariants[i].name, round, t);
            tiger[i].add(t);
        }
    }
    print_summary(ours, tiger, changes);
    return ours.rounds == rounds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, changes = 30;
    double motion_seconds = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--cores" && more) {
            auto set = parse_cores(argv[++i]);
            if (!set || sched_setaffinity(0, sizeof *set, &*set) != 0) {
                std::fprintf(stderr, "cannot run on cores %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--rounds" && more) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--changes" && more) {
            changes = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--motion-seconds" && more) {
            motion_seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--windowed") {
            g_windowed = true;
        } else {
            std::fprintf(stderr,
                         "usage: vz_glass_bench [--cores 10-13] [--rounds 3] [--changes 30] "
                         "[--motion-seconds 8] [--windowed]\n");
            return 2;
        }
    }
    try {
        return run(rounds, changes, motion_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
