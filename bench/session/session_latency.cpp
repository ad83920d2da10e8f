// Measures a session between two real backends at 1920x1080: the time from a change painted on
// the host's display (the paint is complete on the X server) to the viewer's "frame" event that
// shows it, for a 256x256 square on the desk and for the whole screen; the frames per second the
// viewer delivers while the screen changes continuously; with a client redrawing a full-screen
// window at 60 Hz, the pictures per second, the latency of each redraw, the stage times and the
// bytes per second of the video stream; the same motion at each quality preset in turn (lowest
// first), with the wire rate against the preset's target and the preset the host reports before
// and after (automatic quality may move it); last, the host's CPU use on a still screen with the
// viewer connected. Every figure is printed with the machine's load average beside it.
//
//   vz_session_latency_bench [changes=60] [motion_seconds=6] [loopback] [links] [--relay]
//                            [--no-presets] [--vnc]
//   vz_session_latency_bench window [runs=10]
//
// window: a host shares one 400x300 window that stands still for 8 s and then repaints itself
// in the other of two colours 30 times a second, a new session each run (in every other run a
// window that repaints itself once a second covers it); each run prints the distinct
// pictures a second the viewer received and the host's capture and encode rates, and the bench
// fails unless every run reached 25 a second.
//
// loopback (the default when no link is named): both backends on this machine's loopback.
// links: between two network namespaces joined by an emulated link (the TUN shaper of
// tests/support), in turn unshaped, 50 Mbit/s with 10 ms each way, and 10 Mbit/s with 30 ms each
// way, each direction with 100 ms of queue at the link rate (a longer burst is dropped). Needs
// root (network namespaces, /dev/net/tun) and iproute2.
//
// VZ_BENCH_BACKEND=<path of a vuzeruduze-ipc> measures that program instead of this build's.
// VZ_BENCH_LOG=<filter> sets the log filter of the two programs (default "warn"); their log goes
// to stderr, so for example "warn,vuzeruduze_codec=trace" shows when each picture was encoded and
// decoded.
//
// --relay: after the direct run on loopback, the same again with the viewer reaching the host by
// its connection ID through the UDP relay of a vuzeruduze-rendezvous on loopback (the direct
// attempt skipped), to compare the two paths in one run.
//
// --vnc: after this program, the same measurements of two VNC servers on the same display,
// x0vncserver (a scraping server) and x11vnc, each read by the bench's own RFB viewer
// (rfb_client.hpp: ZRLE, and on loopback Raw as well, the better of the two kept for each figure
// and named), then every figure of the three side by side with the ratio ours / best VNC. On
// loopback after the loopback run; with links, on the 10 Mbit/s link only. Every process the
// bench starts runs on the bench's own cores (`taskset -c 0,1 vz_session_latency_bench ...`
// pins them all). scripts/bench-setup installs the two servers.
//
// --no-presets: leaves out the run through the presets (for quick comparisons of two builds).
//
// VZ_BENCH_DUMP=<file> appends, for every picture recognised under motion, when it arrived, its
// latency and the size of its event.
//
// The viewer hands its pictures over as the window's does: into shared memory that the bench
// maps and reads them from, each "frame" event only naming one (VUZERUDUZE_PICTURE_MEMORY=1).
// VZ_BENCH_PICTURES=jpeg has the viewer send each picture as JPEG in its event instead, which the
// bench decodes (the way of a viewer that is not asked, and of a build from before the memory).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include "base/lock.hpp"
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "bench/session/vnc_compare.hpp"
#include "desktop/picture_board.hpp"
#include "tests/support/cpu_account.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rendezvous.hpp"

using namespace vz::testing;
using vz::json::Json;
using Clock = std::chrono::steady_clock;
using vz::bench::percentile;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "session bench: %s\n", why.c_str());
    std::exit(1);
}

// The program under test: this build's, or the one VZ_BENCH_BACKEND names (to compare two builds
// with the same bench).
std::string backend_program() {
    if (const char* other = std::getenv("VZ_BENCH_BACKEND"); other && *other) return other;
    return std::string(VZ_BENCH_BINARY_DIR) + "/desktop/vuzeruduze-ipc";
}

// A backend under test. A thread of the bench reads its output as it comes and notes when each
// line was complete, so what the bench does with an event (decoding its picture) neither holds
// the program's output back nor adds to the times measured.
class Backend {
  public:
    // `prefix` runs the program through another one (as "ip netns exec <name>").
    Backend(const std::string& home, std::map<std::string, std::string> env,
            std::vector<std::string> prefix = {}) {
        Process::Options o;
        o.args = std::move(prefix);
        o.args.push_back(backend_program());
        // VZ_BENCH_LOG sets the backends' log filter (their log goes to the bench's stderr).
        const char* log = std::getenv("VZ_BENCH_LOG");
        o.env = {{"HOME", home},
                 {"XDG_DATA_HOME", home + "/data"},
                 {"VUZERUDUZE_LOG", log ? log : "warn"}};
        for (auto& [k, v] : env) o.env[k] = v;
        if (!o.env.contains("DISPLAY")) o.unset_env.push_back("DISPLAY");
        o.pipe_stdin = o.pipe_stdout = true;
        process_ = Process(std::move(o));
        reader_ = std::thread([this] { read_all(); });
    }
    ~Backend() {
        {
            vz::Lock lock(mutex_);
            quit_ = true;
        }
        reader_.join();
    }
    pid_t pid() const { return process_.pid(); }
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        int id = ++next_id_;
        Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
        if (!process_.write_stdin(req.dump() + "\n")) die("backend gone");
        for (;;) {
            auto j = line(std::chrono::seconds(20));
            if (!j) die("no answer to " + cmd);
            if (!j->contains("event") && (*j)["id"] == id) return *j;
        }
    }
    // The next event of that name.
    std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto j = line(left);
            if (!j) return std::nullopt;
            if ((*j)["event"] == name) return (*j)["payload"];
        }
        return std::nullopt;
    }

    // When the line of the last event or answer had arrived whole, before any parsing.
    Clock::time_point last_read() const { return last_read_; }

  private:
    void read_all() {
        for (;;) {
            {
                vz::Lock lock(mutex_);
                if (quit_) return;
            }
            auto asked = Clock::now();
            auto l = process_.read_line(std::chrono::milliseconds(50));
            if (!l) {
                // At once means the output is closed: look again now and then until the end.
                if (Clock::now() - asked < std::chrono::milliseconds(5))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            auto at = Clock::now();
            vz::Lock lock(mutex_);
            lines_.emplace_back(std::move(*l), at);
            arrived_.notify_all();
        }
    }
    std::optional<Json> line(std::chrono::milliseconds limit) {
        std::string l;
        {
            vz::Lock lock(mutex_);
            if (!arrived_.wait_for(lock, limit, [&] { return !lines_.empty(); }))
                return std::nullopt;
            l = std::move(lines_.front().first);
            last_read_ = lines_.front().second;
            lines_.pop_front();
        }
        // A frame event takes the short way: only its picture is used.
        static const std::string kFrame = R"({"event":"frame","payload":{"frame":")";
        if (l.starts_with(kFrame)) {
            auto end = l.find('"', kFrame.size());
            if (end == std::string::npos) return Json::object();
            Json payload = Json::object();
            payload["frame"] = l.substr(kFrame.size(), end - kFrame.size());
            return Json{{"event", "frame"}, {"payload", std::move(payload)}};
        }
        auto j = vz::json::parse_strict(l);
        if (!j) return Json::object();
        return *j;
    }
    Process process_;
    int next_id_ = 0;
    Clock::time_point last_read_{};
    vz::Mutex mutex_;
    vz::CondVar arrived_;
    std::deque<std::pair<std::string, Clock::time_point>> lines_;
    bool quit_ = false;
    std::thread reader_;
};

// The pictures of one viewer's frame events: read from the memory the viewer publishes them in,
// where it announced one (its first line of output), else decoded from each event's JPEG.
class ViewerPictures {
  public:
    // The environment of a viewer to be asked for the memory (none with VZ_BENCH_PICTURES=jpeg).
    static std::map<std::string, std::string> asking() {
        const char* way = std::getenv("VZ_BENCH_PICTURES");
        if (way && std::string(way) == "jpeg") return {};
        return {{"VUZERUDUZE_PICTURE_MEMORY", "1"}};
    }

    // Maps the memory that `viewer` announces; before anything is asked of it, whose answer would
    // pass the announcement by.
    explicit ViewerPictures(Backend& viewer) : tj_(tjInitDecompress()) {
        if (asking().empty()) return;
        auto where = viewer.event("picture-memory", std::chrono::seconds(10));
        if (!where) {
            std::printf("   (the viewer names no picture memory: pictures come as JPEG)\n");
            return;
        }
        const std::string path = (*where)["path"].get<std::string>();
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) die("cannot open the picture memory " + path);
        size_ = static_cast<size_t>(st.st_size);
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (at == MAP_FAILED) die("cannot map the picture memory " + path);
        memory_ = static_cast<const uint8_t*>(at);
        if (!vz::desktop::PictureReader({memory_, size_}).valid())
            die("the picture memory " + path + " holds no pictures' layout");
    }
    ~ViewerPictures() {
        if (memory_) ::munmap(const_cast<uint8_t*>(memory_), size_);
        if (fd_ >= 0) ::close(fd_);
        tjDestroy(tj_);
    }
    ViewerPictures(const ViewerPictures&) = delete;
    ViewerPictures& operator=(const ViewerPictures&) = delete;

    // How the pictures come.
    const char* way() const { return memory_ ? "memory" : "jpeg"; }

    // The bytes of the event's line (a JPEG event's size fields counted as their usual 40).
    static double event_bytes(const Json& payload) {
        static const size_t envelope = std::string(R"({"event":"frame","payload":})").size() + 1;
        if (payload.contains("frame"))
            return static_cast<double>(envelope + 40 +
                                       payload["frame"].get_ref<const std::string&>().size());
        return static_cast<double>(envelope + vz::json::dump_compact(payload).size());
    }

    // Pixels of the event's picture at fractions of its width and height, each the mean of the
    // 8x8 block there; nothing when the picture is not at hand (in the memory, a newer one
    // already took its place).
    std::optional<std::vector<uint32_t>> sample(
        const Json& payload, std::initializer_list<std::pair<double, double>> at) {
        if (payload.contains("frame")) return sample_jpeg(payload, at);
        if (!memory_ || !payload.contains("picture") || !payload["picture"].is_number_unsigned())
            return std::nullopt;
        // Only the rows that changed after the picture read last are copied.
        vz::desktop::PictureReader reader({memory_, size_});
        auto read = reader.read(have_, have_width_, have_height_, [&](uint32_t w, uint32_t h) {
            rgba_.resize(size_t(w) * h * 4);
            return rgba_.data();
        });
        if (!read) {
            have_ = 0;  // a copy overtaken by the writer leaves the rows mixed
            return std::nullopt;
        }
        have_ = read->number;
        have_width_ = read->width;
        have_height_ = read->height;
        if (read->number != payload["picture"].get<uint64_t>()) return std::nullopt;
        const int w = static_cast<int>(read->width), h = static_cast<int>(read->height);
        const int bw = (w + 7) / 8, bh = (h + 7) / 8;
        std::vector<uint32_t> out;
        for (auto [fx, fy] : at) {
            const int bx = std::clamp(static_cast<int>(fx * bw), 0, bw - 1);
            const int by = std::clamp(static_cast<int>(fy * bh), 0, bh - 1);
            uint32_t sum[3] = {0, 0, 0}, n = 0;
            for (int y = by * 8; y < std::min(by * 8 + 8, h); ++y)
                for (int x = bx * 8; x < std::min(bx * 8 + 8, w); ++x, ++n)
                    for (int c = 0; c < 3; ++c) sum[c] += rgba_[(size_t(y) * w + x) * 4 + c];
            out.push_back((sum[0] / n) << 16 | (sum[1] / n) << 8 | sum[2] / n);
        }
        return out;
    }

  private:
    // The same from a 1/8-scale decode of the event's JPEG.
    std::optional<std::vector<uint32_t>> sample_jpeg(
        const Json& payload, std::initializer_list<std::pair<double, double>> at) {
        auto jpeg = vz::encoding::base64_decode(payload["frame"].get<std::string>());
        if (!jpeg) return std::nullopt;
        int w = 0, h = 0, sub = 0, space = 0;
        if (tjDecompressHeader3(tj_, jpeg->data(), jpeg->size(), &w, &h, &sub, &space) != 0)
            return std::nullopt;
        int sw = (w + 7) / 8, sh = (h + 7) / 8;
        std::vector<uint8_t> rgb(static_cast<size_t>(sw) * sh * 3);
        if (tjDecompress2(tj_, jpeg->data(), jpeg->size(), rgb.data(), sw, 0, sh, TJPF_RGB, 0) !=
            0)
            return std::nullopt;
        std::vector<uint32_t> out;
        for (auto [fx, fy] : at) {
            int x = std::clamp(static_cast<int>(fx * sw), 0, sw - 1);
            int y = std::clamp(static_cast<int>(fy * sh), 0, sh - 1);
            const uint8_t* p = &rgb[(static_cast<size_t>(y) * sw + x) * 3];
            out.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
        return out;
    }

    tjhandle tj_;
    int fd_ = -1;
    const uint8_t* memory_ = nullptr;
    size_t size_ = 0;
    // The picture read last, whole in rgba_ (0: none).
    uint64_t have_ = 0;
    uint32_t have_width_ = 0, have_height_ = 0;
    std::vector<uint8_t> rgba_;
};

// Pixels of a frame event's picture, sampled at fractions of its width and height.
std::optional<std::vector<uint32_t>> sample_rgb(
    ViewerPictures& pictures, const Json& payload,
    std::initializer_list<std::pair<double, double>> at) {
    return pictures.sample(payload, at);
}

// The centre pixel of a frame event.
std::optional<uint32_t> centre_rgb(ViewerPictures& pictures, const Json& payload) {
    auto s = sample_rgb(pictures, payload, {{0.5, 0.5}});
    if (!s) return std::nullopt;
    return (*s)[0];
}

bool near(uint32_t a, uint32_t b) {
    for (int shift : {16, 8, 0}) {
        int x = (a >> shift) & 0xff, y = (b >> shift) & 0xff;
        if (std::abs(x - y) > 24) return false;
    }
    return true;
}

class Painter {
  public:
    explicit Painter(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) die("cannot open " + display);
        root_ = DefaultRootWindow(d_);
    }
    ~Painter() { XCloseDisplay(d_); }
    // Returns when the X server has repainted the root window.
    void paint(uint32_t rgb) {
        XSetWindowBackground(d_, root_, rgb);
        XClearWindow(d_, root_);
        XSync(d_, False);
    }
    // A 256x256 square in the middle of the screen; returns when the X server has drawn it.
    void paint_square(uint32_t rgb) {
        GC gc = XCreateGC(d_, root_, 0, nullptr);
        XSetForeground(d_, gc, rgb);
        XFillRectangle(d_, root_, gc, kWidth / 2 - 128, kHeight / 2 - 128, 256, 256);
        XFreeGC(d_, gc);
        XSync(d_, False);
    }

    // A window over the whole screen, mapped above every other; it goes with the painter.
    void cover_window() {
        XSetWindowAttributes a{};
        a.background_pixel = 0x404040;
        cover_ = XCreateWindow(d_, root_, 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &a);
        XMapRaised(d_, cover_);
        XSync(d_, False);
    }
    void repaint_cover(uint32_t rgb) {
        XSetWindowBackground(d_, cover_, rgb);
        XClearWindow(d_, cover_);
        XSync(d_, False);
    }

  private:
    Display* d_;
    Window root_;
    Window cover_ = 0;
};

// A client window covering the screen, redrawn whole at 60 Hz: a page of text-like glyphs that
// stays put, a 960x360 band of vertical bars that scroll by 8 pixels a redraw, and two 160x160
// marker squares whose colours name the redraw (8 x 8 colours, so a redraw is known again within
// 64 redraws, about a second).
class MotionClient {
  public:
    static constexpr int kMarks = 8;
    static constexpr uint32_t kMarkColours[kMarks] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020,
                                                      0x20e0e0, 0xe020e0, 0xf0f0f0, 0x101010};
    static constexpr double kMarkAX = 0.40, kMarkBX = 0.60, kMarkY = 0.75;

    explicit MotionClient(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) die("cannot open " + display);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0xffffff;
        Window root = DefaultRootWindow(d_);
        win_ = XCreateWindow(d_, root, 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d_, win_);
        gc_ = XCreateGC(d_, win_, 0, nullptr);
        page_ = XCreatePixmap(d_, win_, kWidth, kHeight,
                              static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
        XSetForeground(d_, gc_, 0xffffff);
        XFillRectangle(d_, page_, gc_, 0, 0, kWidth, kHeight);
        // Lines of "words": glyph-sized dark boxes of a few greys.
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        static constexpr uint32_t inks[] = {0x202020, 0x404040, 0x1a3a7a, 0x606060};
        for (int ink = 0; ink < 4; ++ink) {
            std::vector<XRectangle> glyphs;
            for (int y = 8; y + 10 < kHeight; y += 16) {
                for (int x = 8; x < kWidth - 16;) {
                    int word = 2 + static_cast<int>(next(8));
                    for (int g = 0; g < word && x < kWidth - 16; ++g) {
                        int w = 3 + static_cast<int>(next(5));
                        if (static_cast<int>(next(4)) == ink)
                            glyphs.push_back({static_cast<short>(x),
                                              static_cast<short>(y + next(3)),
                                              static_cast<unsigned short>(w),
                                              static_cast<unsigned short>(7 + next(4))});
                        x += w + 1;
                    }
                    x += 6;
                }
            }
            XSetForeground(d_, gc_, inks[ink]);
            XFillRectangles(d_, page_, gc_, glyphs.data(), static_cast<int>(glyphs.size()));
        }
        XSync(d_, False);
    }
    ~MotionClient() {
        XFreePixmap(d_, page_);
        XFreeGC(d_, gc_);
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    // Redraw number `n`; returns when the X server has drawn it.
    void redraw(uint32_t n) {
        XCopyArea(d_, page_, win_, gc_, 0, 0, kWidth, kHeight, 0, 0);
        static constexpr uint32_t bars[] = {0x3050a0, 0xa05030, 0x30a050, 0xc0c0c0};
        constexpr int kBandX = 480, kBandY = 200, kBandW = 960, kBandH = 360;
        XSetForeground(d_, gc_, 0x606060);
        XFillRectangle(d_, win_, gc_, kBandX, kBandY, kBandW, kBandH);
        int shift = static_cast<int>((n * 8) % 96);
        for (int x = -96 + shift, i = 0; x < kBandW; x += 48, ++i) {
            int left = std::max(x, 0), right = std::min(x + 24, kBandW);
            if (right <= left) continue;
            XSetForeground(d_, gc_, bars[i % 4]);
            XFillRectangle(d_, win_, gc_, kBandX + left, kBandY,
                           static_cast<unsigned>(right - left), kBandH);
        }
        mark(kMarkAX, kMarkColours[n % kMarks]);
        mark(kMarkBX, kMarkColours[(n / kMarks) % kMarks]);
        XSync(d_, False);
    }
    // The redraw number modulo 64 that the two marker pixels show, if both are recognised.
    static std::optional<uint32_t> decode(const std::vector<uint32_t>& px) {
        auto index = [](uint32_t c) -> std::optional<uint32_t> {
            for (uint32_t i = 0; i < kMarks; ++i)
                if (near(c, kMarkColours[i])) return i;
            return std::nullopt;
        };
        auto a = index(px[0]), b = index(px[1]);
        if (!a || !b) return std::nullopt;
        return *b * kMarks + *a;
    }

  private:
    void mark(double fx, uint32_t colour) {
        XSetForeground(d_, gc_, colour);
        XFillRectangle(d_, win_, gc_, static_cast<int>(fx * kWidth) - 80,
                       static_cast<int>(kMarkY * kHeight) - 80, 160, 160);
    }
    Display* d_;
    Window win_ = 0;
    GC gc_;
    Pixmap page_ = 0;
};

int64_t metric(const Json& m, const char* key) {
    return m.contains(key) ? m[key].get<int64_t>() : 0;
}

// The one-minute load average, printed beside every figure.
std::string load() {
    auto all = load_average();
    return "load " + all.substr(0, all.find(' '));
}

// Where the two backends run and how the viewer reaches the host.
struct Link {
    std::string name;
    std::vector<std::string> host_prefix, viewer_prefix;
    std::string host_ip = "127.0.0.1";
    bool relay = false;  // by connection ID through a rendezvous server's relay
};

// An emulated link's shape in both directions: the rate, the one-way delay and 100 ms of queue
// at the rate.
struct LinkSpeed {
    const char* name;
    uint64_t bits_per_s;  // 0: unshaped
    int delay_ms;
};

vz::testing::LinkShape shape_of(const LinkSpeed& speed) {
    vz::testing::LinkShape s;
    s.delay = std::chrono::milliseconds(speed.delay_ms);
    s.rate_bytes_per_s = speed.bits_per_s / 8;
    s.queue_limit = 100'000;
    s.queue_bytes = static_cast<size_t>(s.rate_bytes_per_s / 10);
    return s;
}

Link link_over(const vz::testing::NetnsLink& net, const LinkSpeed& speed) {
    return {speed.name, net.exec_prefix(vz::testing::NetnsLink::A),
            net.exec_prefix(vz::testing::NetnsLink::B), net.address(vz::testing::NetnsLink::A)};
}

// A vuzeruduze-rendezvous with its relay on loopback; returns its address once it listens.
std::string start_rendezvous(Process& server) {
    RendezvousLaunch how;
    how.options = {"--public-ip", "127.0.0.1"};
    how.env = {{"VUZERUDUZE_LOG", "warn"}};
    auto started = vz::testing::start_rendezvous(server, how);
    if (!started) die("the rendezvous server does not listen: " + started.error());
    return *started;
}

struct Preset {
    const char* name;  // as set_quality takes it
    double target_bits_per_s;
};
// Lowest first, so that a preset the link cannot carry comes last.
constexpr Preset kPresets[] = {{"emergency", 300'000},
                               {"low", 1'000'000},
                               {"medium", 3'000'000},
                               {"high", 8'000'000},
                               {"ultra", 50'000'000}};

// Latency of single changes, each a colour far from the one before, painted by `paint`.
std::vector<double> single_changes(Backend& viewer, ViewerPictures& pictures, int changes,
                                   const std::function<void(uint32_t)>& paint) {
    const uint32_t palette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
    std::vector<double> latencies;
    for (int i = 0; i < changes; ++i) {
        uint32_t colour = palette[i % 6];
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // What is still on its way from the change before goes first.
        while (viewer.event("frame", std::chrono::milliseconds(1))) {
        }
        auto t0 = Clock::now();
        paint(colour);
        for (;;) {
            auto f = viewer.event("frame", std::chrono::seconds(5));
            if (!f) die("change " + std::to_string(i) + " never arrived");
            auto c = centre_rgb(pictures, *f);
            if (c && near(*c, colour)) break;
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(viewer.last_read() - t0).count());
    }
    return latencies;
}

void print_changes(const char* what, const std::vector<double>& latencies) {
    double sum = 0;
    for (double l : latencies) sum += l;
    std::printf(
        "  %s change -> picture over %zu changes: median %.1f ms, p95 %.1f ms, mean %.1f ms, "
        "max %.1f ms (%s)\n",
        what, latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95),
        latencies.empty() ? 0.0 : sum / static_cast<double>(latencies.size()),
        percentile(latencies, 1.0), load().c_str());
}

// The 60 Hz motion client and the thread that redraws it, with the time each redraw started.
class Motion {
  public:
    explicit Motion(const std::string& display) : client_(display) {
        client_.redraw(0);
        painted_.reserve(100'000);
        redrawer_ = std::thread([this] {
            auto next = Clock::now();
            for (uint32_t n = 1; running_; ++n) {
                auto t = Clock::now();
                {
                    vz::Lock lock(m_);
                    painted_.push_back(t);
                }
                client_.redraw(n);
                next += std::chrono::microseconds(16'667);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Motion() {
        running_ = false;
        redrawer_.join();
    }
    // How long ago the newest redraw showing `code` had started when `arrived`, if any did.
    std::optional<double> latency(uint32_t code, Clock::time_point arrived) {
        vz::Lock lock(m_);
        for (size_t n = painted_.size(); n >= 1; --n) {
            if ((n % 64) != code || painted_[n - 1] > arrived) continue;
            return std::chrono::duration<double, std::milli>(arrived - painted_[n - 1]).count();
        }
        return std::nullopt;
    }

  private:
    MotionClient client_;
    vz::Mutex m_;
    std::vector<Clock::time_point> painted_;  // by redraw number - 1
    std::atomic<bool> running_{true};
    std::thread redrawer_;
};

// What the viewer showed of the motion within one span.
struct Shown {
    int events = 0, recognised = 0;
    double seconds = 0, event_bytes = 0;
    double longest_gap_ms = 0;  // between two pictures, or from the span's start to the first
    double longest_between_ms = 0;  // between two pictures only
    double first_age_ms = 0;        // how old the span's first recognised picture was
    std::vector<double> latencies;
};

// Reads the viewer's frame events until `seconds` have passed, matching each to its redraw.
Shown watch(Backend& viewer, ViewerPictures& pictures, Motion& motion, double seconds) {
    Shown shown;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds));
    // Every event that arrived within the time counts, even when the bench looks at it later;
    // a bench that cannot keep up with the events gives up after a while and says so.
    const auto give_up = end + std::chrono::seconds(30);
    // VZ_BENCH_DUMP=<file>: each recognised picture's arrival (ms into the span), latency (ms) and
    // event size, one line each, for looking at where a tail comes from.
    static FILE* dump = [] {
        const char* path = std::getenv("VZ_BENCH_DUMP");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (dump) std::fprintf(dump, "# span of %.1f s\n", seconds);
    Clock::time_point previous = start;
    for (;;) {
        if (Clock::now() > give_up) {
            std::printf("   (the bench fell behind the frame events: figures cover what it read)\n");
            break;
        }
        auto f = viewer.event("frame", std::chrono::seconds(2));
        if (!f) break;
        auto arrived = viewer.last_read();
        if (arrived > end) break;
        shown.longest_gap_ms =
            std::max(shown.longest_gap_ms,
                     std::chrono::duration<double, std::milli>(arrived - std::max(previous, start))
                         .count());
        if (shown.events > 0)
            shown.longest_between_ms =
                std::max(shown.longest_between_ms,
                         std::chrono::duration<double, std::milli>(arrived - previous).count());
        previous = arrived;
        ++shown.events;
        shown.event_bytes += ViewerPictures::event_bytes(*f);
        auto px = sample_rgb(pictures, *f,
                             {{MotionClient::kMarkAX, MotionClient::kMarkY},
                              {MotionClient::kMarkBX, MotionClient::kMarkY}});
        if (!px) continue;
        auto code = MotionClient::decode(*px);
        if (!code) continue;
        if (auto l = motion.latency(*code, arrived)) {
            if (shown.latencies.empty()) shown.first_age_ms = *l;
            shown.latencies.push_back(*l);
            if (dump) {
                std::fprintf(dump, "%.1f %.1f %.0f\n",
                             std::chrono::duration<double, std::milli>(arrived - start).count(), *l,
                             ViewerPictures::event_bytes(*f));
            }
            ++shown.recognised;
        }
    }
    shown.seconds = std::chrono::duration<double>(std::min(Clock::now(), end) - start).count();
    return shown;
}

std::string quality_of(Backend& host) {
    auto q = host.call("get_quality");
    if (!q.contains("ok") || !q["ok"].is_string()) return "?";
    return q["ok"].get<std::string>();
}

// Once the viewer has asked to connect: both sides accept the other's fingerprint, and the first
// picture (a key frame) arrives.
void accept_and_wait_first_picture(Backend& host, Backend& viewer) {
    if (!host.event("viewer-fingerprint", std::chrono::seconds(10))) die("no prompt");
    host.call("confirm_host_fingerprint", {{"accepted", true}});
    if (!viewer.call("confirm_fingerprint", {{"accepted", true}}).contains("ok"))
        die("confirm_fingerprint");
    if (!viewer.event("frame", std::chrono::seconds(10))) die("no first frame");
}

// `ours`, when given, receives the figures printed side by side with the VNC peers'.
void run_link(const Link& link, XvfbServer& xvfb, int changes, int motion_seconds,
              bool presets, vz::bench::PeerFigures* ours = nullptr) {
    std::printf("== %s (%s)\n", link.name.c_str(), load().c_str());
    Painter painter(xvfb.display());
    painter.paint(0x101010);
    TempDir host_home, viewer_home;
    Backend host(host_home.path(), {{"DISPLAY", xvfb.display()}}, link.host_prefix);
    std::map<std::string, std::string> viewer_env = ViewerPictures::asking();
    if (link.relay) viewer_env["VUZERUDUZE_RELAY_ONLY"] = "1";
    Backend viewer(viewer_home.path(), viewer_env, link.viewer_prefix);
    ViewerPictures pictures(viewer);
    Process rendezvous;

    // Automatic quality from High, free to climb to Ultra on a healthy link.
    auto started = host.call("start_host", {{"quality", "auto"}, {"port", 0}});
    if (!started.contains("ok")) die("start_host: " + started.dump());
    std::string addr = started["ok"].get<std::string>();
    addr = link.host_ip + addr.substr(addr.rfind(':'));
    if (link.relay) {
        // The host registers; the viewer connects by the ID, through the relay.
        const std::string server = start_rendezvous(rendezvous);
        auto id = host.call("register_with_server", {{"serverAddr", server}});
        if (!id.contains("ok")) die("register_with_server: " + id.dump());
        auto info =
            viewer.call("connect_via_id", {{"connectionId", id["ok"]}, {"serverAddr", server}});
        if (!info.contains("ok")) die("connect_via_id: " + info.dump());
    } else if (!viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok")) {
        die("connect_to_peer");
    }
    // Warm-up: the first picture arrives.
    accept_and_wait_first_picture(host, viewer);

    // Single changes: a square on the desk, then the whole screen.
    vz::bench::PeerFigures figures;
    figures.who = "ours";
    figures.desk =
        single_changes(viewer, pictures, changes, [&](uint32_t c) { painter.paint_square(c); });
    figures.desk_load = load();
    print_changes("desk square", figures.desk);
    figures.screen = single_changes(viewer, pictures, changes, [&](uint32_t c) { painter.paint(c); });
    figures.screen_load = load();
    print_changes("whole screen", figures.screen);

    // Throughput: the screen changes every 5 ms for 3 s; count the pictures the viewer shows.
    std::atomic<bool> painting{true};
    std::thread changer([&] {
        Painter p(xvfb.display());
        uint32_t i = 0;
        const uint32_t palette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
        while (painting) {
            p.paint(palette[i++ % 6]);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int frames = 0;
    auto t0 = Clock::now();
    auto until = t0 + std::chrono::seconds(3);
    while (Clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || !viewer.event("frame", left)) break;
        ++frames;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    painting = false;
    changer.join();
    std::printf("  frames delivered while the screen changes: %.1f fps (%s)\n", frames / secs,
                load().c_str());
    auto metrics = host.call("get_pipeline_metrics")["ok"];
    std::printf("  host pipeline: %s\n", metrics.dump().c_str());

    {
        // Continuous motion: a window redrawn at 60 Hz; each event is matched to the redraw it
        // shows.
        Motion motion(xvfb.display());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The events already on their way are not counted; under motion new ones keep coming,
        // so reading "until a pause" would never end.
        const auto fresh_from = Clock::now();
        while (viewer.event("frame", std::chrono::milliseconds(100)) &&
               viewer.last_read() < fresh_from) {
        }
        auto h0 = host.call("get_pipeline_metrics")["ok"];
        const auto counting_from = Clock::now();
        auto v0 = viewer.call("get_pipeline_metrics")["ok"];
        Shown shown = watch(viewer, pictures, motion, motion_seconds);
        // The host's counters over their own span, taken while the redraws still go on.
        auto h1 = host.call("get_pipeline_metrics")["ok"];
        const double counted = std::chrono::duration<double>(Clock::now() - counting_from).count();
        auto v1 = viewer.call("get_pipeline_metrics")["ok"];
        // Averages over the motion only, from the running totals.
        auto avg = [](const Json& a, const Json& b, const char* count, const char* avg_key) {
            double n0 = static_cast<double>(metric(a, count)),
                   n1 = static_cast<double>(metric(b, count));
            double sum0 = n0 * static_cast<double>(metric(a, avg_key)),
                   sum1 = n1 * static_cast<double>(metric(b, avg_key));
            return n1 > n0 ? (sum1 - sum0) / (n1 - n0) / 1000.0 : 0.0;
        };
        auto per_s = [&](const char* key) {
            return static_cast<double>(metric(h1, key) - metric(h0, key)) / counted;
        };
        std::printf(
            "  60 Hz motion over %d s at %s: %.1f pictures/s (%.0f%% recognised), latency median "
            "%.1f ms, p95 %.1f ms (p95/median %.2f), longest gap %.0f ms (between pictures %.0f ms; "
            "the first picture was %.0f ms old); %.0f kB/s; stages: capture %.1f/s, encode "
            "%.1f/s %.2f ms, sent %.1f/s, decode %.2f ms; %.1f kB an event, pictures by %s (%s)\n",
            motion_seconds, quality_of(host).c_str(), shown.events / shown.seconds,
            shown.events ? 100.0 * shown.recognised / shown.events : 0.0,
            percentile(shown.latencies, 0.5), percentile(shown.latencies, 0.95),
            percentile(shown.latencies, 0.5) > 0
                ? percentile(shown.latencies, 0.95) / percentile(shown.latencies, 0.5)
                : 0.0,
            shown.longest_gap_ms, shown.longest_between_ms, shown.first_age_ms,
            per_s("bytes_sent_total") / 1000.0, per_s("frames_captured"), per_s("frames_encoded"),
            avg(h0, h1, "frames_encoded", "avg_encode_us"), per_s("frames_sent"),
            avg(v0, v1, "frames_decoded", "avg_decode_us"),
            shown.events ? shown.event_bytes / shown.events / 1000.0 : 0.0, pictures.way(),
            load().c_str());
        figures.pictures_per_s = shown.events / shown.seconds;
        figures.recognised_pct = shown.events ? 100.0 * shown.recognised / shown.events : 0.0;
        figures.longest_gap_ms = shown.longest_gap_ms;
        figures.bytes_per_s = per_s("bytes_sent_total");
        figures.motion_latencies = shown.latencies;
        figures.motion_load = load();
        figures.desk_encoding = figures.screen_encoding = "high";
        figures.motion_encoding = quality_of(host);
        if (ours) *ours = figures;

        // The same motion at each preset: the wire rate against the preset's target over 5 s,
        // after a second for the new encoder's first pictures.
        for (const Preset& preset : kPresets) {
            if (!presets) break;
            if (!host.call("set_quality", {{"quality", preset.name}}).contains("ok"))
                die(std::string("set_quality ") + preset.name);
            watch(viewer, pictures, motion, 1.5);
            const std::string before = quality_of(host);
            auto p0 = host.call("get_pipeline_metrics")["ok"];
            const auto from = Clock::now();
            Shown at = watch(viewer, pictures, motion, 5.0);
            auto p1 = host.call("get_pipeline_metrics")["ok"];
            const double span = std::chrono::duration<double>(Clock::now() - from).count();
            const std::string after = quality_of(host);
            const double bits =
                8.0 *
                static_cast<double>(metric(p1, "bytes_sent_total") -
                                    metric(p0, "bytes_sent_total")) /
                span;
            std::printf(
                "  preset %-9s wire %7.3f Mbit/s, target %6.3f (%+.0f%%); quality %s -> %s; "
                "%.1f pictures/s, latency median %.1f ms, p95 %.1f ms (p95/median %.2f), "
                "longest gap %.0f ms (%s)\n",
                preset.name, bits / 1e6, preset.target_bits_per_s / 1e6,
                100.0 * (bits - preset.target_bits_per_s) / preset.target_bits_per_s,
                before.c_str(), after.c_str(), at.events / at.seconds,
                percentile(at.latencies, 0.5), percentile(at.latencies, 0.95),
                percentile(at.latencies, 0.5) > 0
                    ? percentile(at.latencies, 0.95) / percentile(at.latencies, 0.5)
                    : 0.0,
                at.longest_gap_ms, load().c_str());
        }
        // Back to High, with automatic quality free to move it again.
        host.call("set_quality", {{"quality", "high"}});
        host.call("set_quality", {{"quality", "auto"}});
    }
    while (viewer.event("frame", std::chrono::milliseconds(300))) {
    }

    // Idle: a still screen with the viewer connected.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double idle_secs = 5;
    double c0 = thread_cpu_seconds(host.pid()), vc0 = thread_cpu_seconds(viewer.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_secs));
    double host_idle = (thread_cpu_seconds(host.pid()) - c0) / idle_secs;
    double viewer_idle = (thread_cpu_seconds(viewer.pid()) - vc0) / idle_secs;
    std::printf(
        "  still screen, viewer connected: host %.4f CPU-s/s, viewer %.4f CPU-s/s (%s)\n",
        host_idle, viewer_idle, load().c_str());
    viewer.call("disconnect");
    host.call("stop_host");
    std::fflush(stdout);
}

// The VNC peers on the same display with the same painters and motion client, then their
// figures beside ours.
void run_vnc_peers(XvfbServer& xvfb, const vz::bench::VncPlace& place, int changes,
                   int motion_seconds, const char* title, const vz::bench::PeerFigures& ours) {
    std::printf("== VNC peers: %s (%s)\n", title, load().c_str());
    Painter painter(xvfb.display());
    painter.paint(0x101010);
    Motion* running = nullptr;
    vz::bench::VncScene scene;
    scene.display = xvfb.display();
    scene.paint_square = [&](uint32_t c) { painter.paint_square(c); };
    scene.paint_screen = [&](uint32_t c) { painter.paint(c); };
    scene.with_motion = [&](const std::function<void()>& during) {
        Motion motion(xvfb.display());
        running = &motion;
        try {
            during();
        } catch (...) {
            running = nullptr;
            throw;
        }
        running = nullptr;
    };
    scene.decode_marks = [](const std::vector<uint32_t>& px) { return MotionClient::decode(px); };
    scene.motion_latency = [&](uint32_t code, Clock::time_point arrived) -> std::optional<double> {
        if (!running) return std::nullopt;
        return running->latency(code, arrived);
    };
    scene.mark_ax = MotionClient::kMarkAX;
    scene.mark_bx = MotionClient::kMarkBX;
    scene.mark_y = MotionClient::kMarkY;
    scene.near = near;
    scene.load = load;
    auto peers = vz::bench::measure_vnc_peers(scene, place, changes, motion_seconds);
    vz::bench::print_side_by_side(title, ours, peers);
}

// A 400x300 window titled `title`, repainted whole in the other of two colours `fps` times a
// second while it runs: a small video playing in a window that the host shares.
class WindowAnimation {
  public:
    static constexpr uint32_t kColours[2] = {0x2e8b57, 0x8b2e57};
    WindowAnimation(const std::string& display, const std::string& title, int fps)
        : interval_(1'000'000 / fps) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) die("cannot open " + display);
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 1400, 100, 400, 300, 0, 0, 0x204060);
        XStoreName(d_, win_, title.c_str());
        XSelectInput(d_, win_, StructureNotifyMask);
        XMapWindow(d_, win_);
        XEvent ev;
        do XNextEvent(d_, &ev);
        while (ev.type != MapNotify);
        XSync(d_, False);
    }
    ~WindowAnimation() {
        stop();
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    void start() {
        thread_ = std::thread([this] {
            auto next = Clock::now();
            for (uint32_t i = 0; !stop_; ++i) {
                XSetWindowBackground(d_, win_, kColours[i % 2]);
                XClearWindow(d_, win_);
                XSync(d_, False);
                ++frames_;
                next += interval_;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    unsigned frames() const { return frames_; }

  private:
    Display* d_;
    Window win_ = 0;
    std::chrono::microseconds interval_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> frames_{0};
    std::thread thread_;
};

// Shares a window that animates at 30 fps after standing still for a while, `runs` times, each
// with a new host and viewer: the distinct pictures a second the viewer receives, and the
// capture and encode rates the host counts. Every run must come near the window's own rate.
int run_window(XvfbServer& xvfb, int runs) {
    std::printf("== shared 30 fps window, %d runs (%s)\n", runs, load().c_str());
    Painter painter(xvfb.display());
    painter.paint(0x101010);
    int reached = 0;
    std::vector<double> rates;
    for (int run = 0; run < runs; ++run) {
        const std::string title = "vz-bench-animation-" + std::to_string(run);
        WindowAnimation animation(xvfb.display(), title, 30);
        TempDir host_home, viewer_home;
        Backend host(host_home.path(), {{"DISPLAY", xvfb.display()}});
        Backend viewer(viewer_home.path(), ViewerPictures::asking());
        ViewerPictures pictures(viewer);
        std::optional<int64_t> handle;
        const Json windows = host.call("list_windows")["ok"];
        for (const auto& w : windows)
            if (w.contains("title") && w["title"] == title) handle = w["handle"].get<int64_t>();
        if (!handle)
            die("the host does not list the window " + title + ": " +
                host.call("list_windows").dump());
        auto started = host.call("start_host",
                                 {{"quality", "auto"}, {"port", 0}, {"windowHandle", *handle}});
        if (!started.contains("ok")) die("start_host: " + started.dump());
        std::string addr = started["ok"].get<std::string>();
        addr = "127.0.0.1" + addr.substr(addr.rfind(':'));
        if (!viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"))
            die("connect_to_peer");
        accept_and_wait_first_picture(host, viewer);
        // Every other run another window comes over the shared one (as the host's own window
        // does when it comes to the front) and repaints itself once a second.
        const bool covered = run % 2 == 1;
        std::optional<Painter> cover;
        std::atomic<bool> covering{covered};
        std::thread cover_painter;
        if (covered) {
            cover.emplace(xvfb.display());
            cover->cover_window();
            cover_painter = std::thread([&] {
                for (uint32_t i = 0; covering; ++i) {
                    cover->repaint_cover(i % 2 ? 0x404040 : 0x505050);
                    for (int k = 0; k < 10 && covering; ++k)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        // The window stands still for a while, then plays; the first second of play is not
        // counted.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        animation.start();
        const auto count_from = Clock::now() + std::chrono::seconds(1);
        const auto count_to = count_from + std::chrono::seconds(3);
        auto h0 = Json::object();
        bool have_h0 = false;
        int distinct = 0;
        std::optional<uint32_t> last;
        const unsigned painted0 = animation.frames();
        unsigned painted_from = painted0;
        while (Clock::now() < count_to) {
            if (!have_h0 && Clock::now() >= count_from) {
                h0 = host.call("get_pipeline_metrics")["ok"];
                painted_from = animation.frames();
                have_h0 = true;
            }
            auto f = viewer.event("frame", std::chrono::milliseconds(200));
            if (!f) continue;
            if (viewer.last_read() < count_from) continue;
            auto c = centre_rgb(pictures, *f);
            if (!c) continue;
            if (!last || !near(*c, *last)) ++distinct;
            last = c;
        }
        auto h1 = host.call("get_pipeline_metrics")["ok"];
        covering = false;
        if (cover_painter.joinable()) cover_painter.join();
        cover.reset();
        const double painted = static_cast<double>(animation.frames() - painted_from) / 3.0;
        const double rate = distinct / 3.0;
        rates.push_back(rate);
        if (rate >= 25) ++reached;
        std::printf(
            "  run %d%s: the viewer got %.1f distinct pictures/s of a window painted at %.1f/s; "
            "host capture %.1f/s, encode %.1f/s, sent %.1f/s (%s)\n",
            run + 1, covered ? " (covered)" : "", rate, painted,
            static_cast<double>(metric(h1, "frames_captured") - metric(h0, "frames_captured")) / 3,
            static_cast<double>(metric(h1, "frames_encoded") - metric(h0, "frames_encoded")) / 3,
            static_cast<double>(metric(h1, "frames_sent") - metric(h0, "frames_sent")) / 3,
            load().c_str());
        animation.stop();
        viewer.call("disconnect");
        host.call("stop_host");
        std::fflush(stdout);
    }
    std::printf("  %d of %d runs reached 25 distinct pictures/s; slowest %.1f/s (%s)\n", reached,
                runs, rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end()),
                load().c_str());
    return reached == runs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool loopback = false, links = false, relay = false, presets = true, window = false,
         vnc = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--relay")
            relay = true;
        else if (a == "loopback")
            loopback = true;
        else if (a == "links")
            links = true;
        else if (a == "--no-presets")
            presets = false;
        else if (a == "window")
            window = true;
        else if (a == "--vnc")
            vnc = true;
        else
            positional.push_back(a);
    }
    if (!links) loopback = true;
    int changes = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 60;
    int motion_seconds = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 6;
    XvfbServer xvfb(kWidth, kHeight);
    if (window) return run_window(xvfb, positional.size() > 0 ? std::atoi(positional[0].c_str()) : 10);
    if (loopback) {
        vz::bench::PeerFigures ours;
        run_link(Link{"loopback", {}, {}}, xvfb, changes, motion_seconds, presets, &ours);
        if (vnc) run_vnc_peers(xvfb, vz::bench::VncPlace{}, changes, motion_seconds, "loopback", ours);
        if (relay) {
            Link through_relay{"loopback, through the relay", {}, {}};
            through_relay.relay = true;
            run_link(through_relay, xvfb, changes, motion_seconds, presets);
        }
    }
    if (links) {
        if (auto why = vz::testing::NetnsLink::unavailable_reason(); !why.empty())
            die("cannot set up the emulated link: " + why);
        const LinkSpeed speeds[] = {{"unshaped link between two namespaces", 0, 0},
                                    {"50 Mbit/s, 10 ms each way", 50'000'000, 10},
                                    {"10 Mbit/s, 30 ms each way", 10'000'000, 30}};
        vz::testing::NetnsLink net;
        for (const LinkSpeed& speed : speeds) {
            net.shape(shape_of(speed));
            auto before = net.counters(vz::testing::NetnsLink::A);
            vz::bench::PeerFigures ours;
            run_link(link_over(net, speed), xvfb, changes, motion_seconds, presets, &ours);
            auto after = net.counters(vz::testing::NetnsLink::A);
            std::printf("  link, host to viewer: %llu packets forwarded, %llu dropped\n",
                        static_cast<unsigned long long>(after.forwarded - before.forwarded),
                        static_cast<unsigned long long>(after.dropped - before.dropped));
            // The VNC peers on the shaped link only, where the link decides.
            if (vnc && speed.bits_per_s == 10'000'000) {
                vz::bench::VncPlace place;
                place.server_prefix = net.exec_prefix(vz::testing::NetnsLink::A);
                place.server_ip = net.address(vz::testing::NetnsLink::A);
                place.in_viewer_net = [&net](const std::function<void()>& fn) {
                    net.run_in(vz::testing::NetnsLink::B, fn);
                };
                place.loopback = false;
                auto v0 = net.counters(vz::testing::NetnsLink::A);
                run_vnc_peers(xvfb, place, changes, motion_seconds, speed.name, ours);
                auto v1 = net.counters(vz::testing::NetnsLink::A);
                std::printf("  link, VNC servers to viewer: %llu packets forwarded, %llu dropped\n",
                            static_cast<unsigned long long>(v1.forwarded - v0.forwarded),
                            static_cast<unsigned long long>(v1.dropped - v0.dropped));
            }
        }
    }
    return 0;
}
