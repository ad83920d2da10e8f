/*
 * Runs each VNC server in a table against the bench's display, times single colour changes and 60
 * Hz motion through the bench's own RFB viewer, and prints the results beside ours. For one server
 * the path is: find the program, pick a port, start it with its output in a log, connect, run a
 * session per encoding, and merge the sessions figure by figure. The stages meet in PeerFigures,
 * where an empty error text marks a server that was measured. The scene paints, recognises colours
 * and decodes markers, while the place decides where the server runs and where the viewer's socket
 * is made.
 */
#include "bench/session/vnc_compare.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/session/rfb_client.hpp"
#include "tests/support/process.hpp"

namespace vz::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The program's path on PATH, if it is there.
std::optional<std::string> on_path(const std::string& program) {
    // With PATH unset the two usual directories are searched. An empty entry, as in
    // "/bin::/usr/bin", gives the bare program name, which access() looks up in the current
    // directory, as a shell would.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto p = std::filesystem::path(dir) / program;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// A TCP port from 5900 upward that nothing on this machine's loopback listens on, and that this
// run has not handed out yet.
int free_port() {
    // Kept between calls, so two servers of one run get different ports even if the first has not
    // bound its own yet. The return value is 0 once 5999 has been passed.
    static int next = 5900;
    for (; next < 6000; ++next) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(next));
        // A successful bind is the test. The probe socket is closed straight afterwards, because
        // the server has to bind the same port itself.
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return next++;
    }
    return 0;
}

// Gives at most the last 600 bytes, with "..." in front when something was cut. A log that cannot
// be opened gives an empty string.
std::string tail_of(const std::string& file) {
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    std::string all = s.str();
    return all.size() > 600 ? "..." + all.substr(all.size() - 600) : all;
}

// One row per server. args builds only the server's own arguments; measure puts the namespace
// prefix, the shell and the program's path in front of them. It is a plain function pointer, so
// the lambdas in the table cannot capture anything.
struct Server {
    const char* name;
    const char* program;
    const char* package;
    std::vector<std::string> (*args)(const std::string& display, int port);
};

// Results come out in this order. print_side_by_side finds its reference server by the name
// "x0vncserver", so renaming that row would silently drop the second ratio.
const Server kServers[] = {
    // The server itself rather than its wrapper script, which forks it and makes it listen on
    // loopback only.
    {"x0vncserver", "X0tigervnc", "tigervnc-scraping-server",
     [](const std::string& display, int port) {
         // -localhost=0 makes it accept viewers from other addresses, which is needed when the
         // viewer sits in another network namespace and uses place.server_ip.
         return std::vector<std::string>{"-display", display, "-rfbport", std::to_string(port),
                                         "-SecurityTypes", "None", "-localhost=0"};
     }},
    {"x11vnc", "x11vnc", "x11vnc",
     [](const std::string& display, int port) {
         // By default x11vnc exits when its first client leaves. -forever keeps it running, since
         // measure may connect twice to the same process, once per encoding.
         return std::vector<std::string>{"-display", display, "-rfbport", std::to_string(port),
                                         "-nopw", "-shared", "-forever"};
     }},
};

// Connects, retrying while the server starts; throws RfbError after `limit`.
std::unique_ptr<RfbClient> connect(const VncPlace& place, int port,
                                   const std::vector<RfbEncoding>& encodings,
                                   std::chrono::seconds limit, vz::testing::Process& server) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::unique_ptr<RfbClient> client;
        std::string why;
        // Only the socket's creation has to happen in the viewer's namespace. A failure is caught
        // inside the callback and carried out as text, so that no RfbError has to pass through
        // in_viewer_net.
        place.in_viewer_net([&] {
            try {
                client = std::make_unique<RfbClient>(place.server_ip, port, encodings);
            } catch (const RfbError& e) {
                why = e.what();
            }
        });
        if (client) return client;
        // A server that has exited ends the retries at once instead of using up the limit. The
        // error thrown is that of the latest attempt.
        if (Clock::now() > deadline || !server.running()) throw RfbError(why);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Returns one latency per change, in ms, from just before the paint call to the end of the update
// whose probe pixel shows the new colour. The paint itself is therefore part of the figure. It
// leaves its own probe set on the client, so a caller that needs other points must set them
// afterwards.
std::vector<double> single_changes(RfbClient& client, const VncScene& scene, int changes,
                                   const std::function<void(uint32_t)>& paint) {
    // Neighbouring colours, including the wrap from last to first, differ by 0xc0 (192) in at
    // least one channel, so a picture of the previous change is not taken for the new one even
    // with some coding loss.
    const uint32_t palette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
    // Inside the square but away from its centre, where the servers draw the pointer into the
    // picture.
    client.set_probes({{kWidth / 2 - 64, kHeight / 2 - 64}});
    std::vector<double> latencies;
    for (int i = 0; i < changes; ++i) {
        const uint32_t colour = palette[i % 6];
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // What is still on its way from the change before goes first.
        while (client.next_update(std::chrono::milliseconds(1))) {
        }
        const auto t0 = Clock::now();
        paint(colour);
        for (;;) {
            // Updates that do not show the colour yet are passed over, and the 5 s wait starts
            // again with each of them. Without an error text from the client, the exception names
            // only the change that was lost.
            auto u = client.next_update(std::chrono::seconds(5));
            if (!u) {
                throw RfbError("change " + std::to_string(i) + " never arrived" +
                               (client.error().empty() ? "" : ": " + client.error()));
            }
            if (!u->probes.empty() && scene.near(u->probes[0], colour)) {
                latencies.push_back(ms_between(t0, u->done));
                break;
            }
        }
    }
    return latencies;
}

// The figures of one session with the given encodings.
PeerFigures one_session(RfbClient& client, const VncScene& scene, int changes,
                        int motion_seconds) {
    PeerFigures f;
    // The first (full) picture.
    if (!client.next_update(std::chrono::seconds(10)))
        throw RfbError("no first picture" +
                       (client.error().empty() ? "" : ": " + client.error()));
    // The load is read right after each series, so that it belongs to the figures just taken.
    f.desk = single_changes(client, scene, changes, scene.paint_square);
    f.desk_load = scene.load();
    f.screen = single_changes(client, scene, changes, scene.paint_screen);
    f.screen_load = scene.load();

    // Fractions of the screen become pixels: 0.4 of 1920 is x = 768. Marker a comes first and b
    // second, the order in which the probes later go to decode_marks.
    client.set_probes({{static_cast<int>(scene.mark_ax * kWidth), static_cast<int>(scene.mark_y * kHeight)},
                       {static_cast<int>(scene.mark_bx * kWidth), static_cast<int>(scene.mark_y * kHeight)}});
    scene.with_motion([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.drain();
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(motion_seconds);
        // Read after the 300 ms of settling, so bytes received before the measured window are
        // subtracted out.
        const uint64_t bytes0 = client.bytes_received();
        uint64_t bytes1 = bytes0;
        int shown = 0, recognised = 0;
        Clock::time_point previous = start;
        while (Clock::now() < end) {
            // The short timeout lets the loop look at the end time even when no picture comes. A
            // quiet spell is not a failure; only an error text from the client is.
            auto u = client.next_update(std::chrono::milliseconds(200));
            if (!u) {
                if (!client.error().empty()) throw RfbError(client.error());
                continue;
            }
            // Comes before the byte count is taken, so a picture that finishes after the window
            // adds neither to the pictures nor to the bytes.
            if (u->done > end) break;
            bytes1 = client.bytes_received();
            if (u->rects == 0) continue;
            // The first gap runs from the start of the window and the last one to its end. With
            // pictures at 100, 120 and 900 ms of a 1000 ms window the gaps are 100, 20, 780 and
            // 100, so 780 is kept. With no picture the whole window is the gap.
            f.longest_gap_ms = std::max(f.longest_gap_ms, ms_between(previous, u->done));
            previous = u->done;
            ++shown;
            auto code = scene.decode_marks(u->probes);
            // A picture whose markers cannot be read still counts as shown but gives no latency.
            // With 480 shown in 8 s and 456 recognised, the result is 60 pictures/s and 95%.
            if (!code) continue;
            if (auto l = scene.motion_latency(*code, u->done)) {
                f.motion_latencies.push_back(*l);
                ++recognised;
            }
        }
        f.longest_gap_ms = std::max(f.longest_gap_ms, ms_between(previous, end));
        const double seconds = motion_seconds;
        f.pictures_per_s = shown / seconds;
        f.recognised_pct = shown ? 100.0 * recognised / shown : 0;
        f.bytes_per_s = static_cast<double>(bytes1 - bytes0) / seconds;
        f.motion_load = scene.load();
    });
    return f;
}

// Keeps, figure by figure, the better of two sessions with different encodings.
void keep_better(PeerFigures& best, PeerFigures&& other) {
    // Medians decide. The latencies, encoding and load move together, so the printed encoding and
    // load stay those of the session the figure came from.
    if (percentile(other.desk, 0.5) < percentile(best.desk, 0.5)) {
        best.desk = std::move(other.desk);
        best.desk_encoding = other.desk_encoding;
        best.desk_load = other.desk_load;
    }
    if (percentile(other.screen, 0.5) < percentile(best.screen, 0.5)) {
        best.screen = std::move(other.screen);
        best.screen_encoding = other.screen_encoding;
        best.screen_load = other.screen_load;
    }
    // Motion figures are taken as one block. Rates within 0.5 pictures/s count as equal and the
    // median latency decides: 60.1 against 59.8 is a tie, 60.6 against 60.0 is not.
    const bool more = other.pictures_per_s > best.pictures_per_s + 0.5;
    const bool same = std::abs(other.pictures_per_s - best.pictures_per_s) <= 0.5;
    if (more || (same && percentile(other.motion_latencies, 0.5) <
                             percentile(best.motion_latencies, 0.5))) {
        best.pictures_per_s = other.pictures_per_s;
        best.recognised_pct = other.recognised_pct;
        best.longest_gap_ms = other.longest_gap_ms;
        best.bytes_per_s = other.bytes_per_s;
        best.motion_latencies = std::move(other.motion_latencies);
        best.motion_encoding = other.motion_encoding;
        best.motion_load = other.motion_load;
    }
}

// Runs one server process for all encodings and opens a new viewer session for each. A missing
// program or a server without one complete session comes back as an error text, not as an
// exception.
PeerFigures measure(const Server& s, const VncScene& scene, const VncPlace& place, int changes,
                    int motion_seconds) {
    PeerFigures best;
    best.who = s.name;
    auto program = on_path(s.program);
    if (!program) {
        best.error = std::string(s.program) + " is not installed (package " + s.package +
                     "): run scripts/bench-setup";
        return best;
    }
    const int port = free_port();
    // Declared before the server process, so the directory outlives the object whose output goes
    // into it.
    vz::testing::TempDir logs;
    const std::string log = logs.path() + "/server.log";
    vz::testing::Process::Options o;
    // The order is prefix, shell, program, server arguments. The shell sees the program as $0 and
    // the rest as $@, and exec replaces the shell, so the process that is watched and signalled
    // later is the server and not a shell around it.
    o.args = place.server_prefix;
    // The server's output goes to a file, so that a full pipe never holds it up.
    for (std::string a : {std::string("sh"), std::string("-c"),
                          "exec \"$0\" \"$@\" >" + log + " 2>&1", *program})
        o.args.push_back(a);
    for (auto& a : s.args(scene.display, port)) o.args.push_back(a);
    o.env = {{"DISPLAY", scene.display}};
    vz::testing::Process server(std::move(o));

    std::vector<std::pair<std::string, std::vector<RfbEncoding>>> tries = {
        {"ZRLE", {RfbEncoding::Zrle, RfbEncoding::CopyRect, RfbEncoding::Raw}}};
    // Raw is tried only on loopback because of its size: at 4 bytes a pixel a full picture is 1920
    // x 1080 x 4, about 8.3 MB.
    if (place.loopback)
        tries.push_back({"Raw", {RfbEncoding::Raw, RfbEncoding::CopyRect}});
    // Stays true until a session succeeds. If ZRLE fails, the Raw session becomes the base result
    // instead of being compared with empty figures.
    bool first = true;
    for (auto& [name, encodings] : tries) {
        try {
            auto client = connect(place, port, encodings, std::chrono::seconds(15), server);
            PeerFigures f = one_session(*client, scene, changes, motion_seconds);
            f.desk_encoding = f.screen_encoding = f.motion_encoding = name;
            std::printf(
                "  %s with %s: desk change median %.1f ms, whole screen %.1f ms; 60 Hz motion "
                "%.1f pictures/s (%.0f%% recognised), latency median %.1f ms, p95 %.1f ms, "
                "longest gap %.0f ms, %.0f kB/s (%s)\n",
                s.name, name.c_str(), percentile(f.desk, 0.5), percentile(f.screen, 0.5),
                f.pictures_per_s, f.recognised_pct, percentile(f.motion_latencies, 0.5),
                percentile(f.motion_latencies, 0.95), f.longest_gap_ms, f.bytes_per_s / 1000,
                f.motion_load.c_str());
            std::fflush(stdout);
            // Worked out before f is moved from and before best is replaced, then written back
            // below. The Raw session thus carries the earlier ZRLE rate on, whichever session wins
            // the motion figures.
            const double zrle_rate = name == "ZRLE" ? f.bytes_per_s : best.zrle_bytes_per_s;
            if (first) {
                f.who = best.who;
                best = std::move(f);
            } else {
                keep_better(best, std::move(f));
            }
            best.zrle_bytes_per_s = zrle_rate;
            first = false;
        } catch (const RfbError& e) {
            std::printf("  %s with %s: %s\n", s.name, name.c_str(), e.what());
            // A failed session with the server still up lets the next encoding have its turn. Once
            // the server has exited no further try can work, so the end of its log is shown
            // instead.
            if (!server.running()) {
                std::printf("  %s exited; its log: %s\n", s.name, tail_of(log).c_str());
                break;
            }
        }
    }
    if (first) best.error = "no session could be measured";
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(3));
    return best;
}

// Lists the cores this thread may run on, such as "10,11,12,13", or gives "?" if the kernel
// refuses the query.
std::string cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        out += (out.empty() ? "" : ",") + std::to_string(c);
    }
    return out;
}

}  // namespace

std::vector<PeerFigures> measure_vnc_peers(const VncScene& scene, const VncPlace& place,
                                           int changes, int motion_seconds) {
    std::vector<PeerFigures> all;
    for (const Server& s : kServers) {
        all.push_back(measure(s, scene, place, changes, motion_seconds));
        std::fflush(stdout);
    }
    return all;
}

void print_side_by_side(const char* title, const PeerFigures& ours,
                        const std::vector<PeerFigures>& peers) {
    std::printf("== side by side: %s (cores %s)\n", title, cores().c_str());
    for (const auto& p : peers)
        if (!p.error.empty()) std::printf("  %s: %s\n", p.who.c_str(), p.error.c_str());
    // Where a figure is measured: the encoding each VNC peer used there and the load meanwhile.
    struct Scene {
        // Pointers to members let one table row read the same field from our figures and from each
        // peer's.
        const std::string PeerFigures::*encoding;
        const std::string PeerFigures::*load;
    };
    static constexpr Scene kDesk{&PeerFigures::desk_encoding, &PeerFigures::desk_load};
    static constexpr Scene kScreen{&PeerFigures::screen_encoding, &PeerFigures::screen_load};
    static constexpr Scene kMotion{&PeerFigures::motion_encoding, &PeerFigures::motion_load};
    struct Row {
        const char* what;
        const char* unit;
        bool higher_better;
        Scene scene;
        // The figure: the `q` percentile of `latencies`, or else what `figure` works out.
        const std::vector<double> PeerFigures::*latencies;
        double q;
        double (*figure)(const PeerFigures&);
        const char* target;  // what the figure must reach, if anything
        const char* encoding_shown = nullptr;  // the encoding of every VNC figure, if one only
        double value(const PeerFigures& f) const {
            // A row without latencies must have a figure function, as there is no further
            // fallback.
            return latencies ? percentile(f.*latencies, q) : figure(f);
        }
    };
    // The targets are only printed as text; nothing here compares a figure with them. The first
    // ratio uses the best VNC figure, the second x0vncserver's.
    static const Row rows[] = {
        {"desk change -> picture, median", "ms", false, kDesk, &PeerFigures::desk, 0.5, nullptr,
         "<= 1.3x x0vncserver"},
        {"desk change -> picture, p95", "ms", false, kDesk, &PeerFigures::desk, 0.95, nullptr,
         nullptr},
        {"whole-screen change -> picture, median", "ms", false, kScreen, &PeerFigures::screen, 0.5,
         nullptr, "<= 1.6x x0vncserver"},
        {"whole-screen change -> picture, p95", "ms", false, kScreen, &PeerFigures::screen, 0.95,
         nullptr, nullptr},
        {"60 Hz motion: pictures shown/s", "/s", true, kMotion, nullptr, 0,
         [](const PeerFigures& f) { return f.pictures_per_s; }, ">= best VNC"},
        {"60 Hz motion: latency median", "ms", false, kMotion, &PeerFigures::motion_latencies, 0.5,
         nullptr, nullptr},
        {"60 Hz motion: latency p95", "ms", false, kMotion, &PeerFigures::motion_latencies, 0.95,
         nullptr, nullptr},
        {"60 Hz motion: longest gap", "ms", false, kMotion, nullptr, 0,
         [](const PeerFigures& f) { return f.longest_gap_ms; }, nullptr},
        {"60 Hz motion: bytes on the wire", "kB/s", false, kMotion, nullptr, 0,
         [](const PeerFigures& f) { return f.bytes_per_s / 1000; }, "<= 0.2x x0vncserver"},
        {"60 Hz motion: bytes on the wire, VNC with ZRLE", "kB/s", false, kMotion, nullptr, 0,
         [](const PeerFigures& f) {
             // A zero rate means no ZRLE session filled it in, as with figures that are not a VNC
             // peer's, and the ordinary rate stands in.
             return (f.zrle_bytes_per_s > 0 ? f.zrle_bytes_per_s : f.bytes_per_s) / 1000;
         },
         "<= 0.2x x0vncserver", "ZRLE"},
    };
    for (const Row& r : rows) {
        std::printf("  %s: ours %.1f %s (%s)", r.what, r.value(ours), r.unit,
                    (ours.*r.scene.load).c_str());
        std::optional<double> best, tiger;
        for (const auto& p : peers) {
            if (!p.error.empty()) continue;
            const double v = r.value(p);
            std::printf("; %s %.1f %s [%s] (%s)", p.who.c_str(), v, r.unit,
                        r.encoding_shown ? r.encoding_shown : (p.*r.scene.encoding).c_str(),
                        (p.*r.scene.load).c_str());
            if (!best || (r.higher_better ? v > *best : v < *best)) best = v;
            if (p.who == "x0vncserver") tiger = v;
        }
        // Both ratios are left out when the divisor is 0, which is also what percentile gives for
        // no samples. 12 ms against 10 ms prints 1.2x, so below 1 is good for latencies and above
        // 1 for pictures per second.
        if (best && *best > 0) std::printf("; ours/best VNC %.3gx", r.value(ours) / *best);
        if (tiger && *tiger > 0) std::printf(", ours/x0vncserver %.3gx", r.value(ours) / *tiger);
        if (r.target) std::printf(" (wanted: %s)", r.target);
        std::printf("\n");
    }
    for (const auto& p : peers)
        if (p.error.empty() && p.recognised_pct < 90)
            std::printf("  (%s: only %.0f%% of its pictures under motion were recognised)\n",
                        p.who.c_str(), p.recognised_pct);
    std::fflush(stdout);
}

}  // namespace vz::bench
