// Measures, on loopback at 1920x1080, the time from a colour change painted on the host's display
// (the paint is complete on the X server) to the viewer's "frame" event that shows it, and the
// frames per second the viewer delivers while the screen changes continuously.
//
//   vz_session_latency_bench [changes=120] [--relay]
//
// --relay: the viewer reaches the host by its connection ID through the UDP relay of a
// vuzeruduze-rendezvous started on loopback (the direct attempt skipped), instead of directly.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "tests/support/process.hpp"

using namespace vz::testing;
using vz::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "session bench: %s\n", why.c_str());
    std::exit(1);
}

class Backend {
  public:
    Backend(const std::string& home, std::map<std::string, std::string> env) {
        Process::Options o;
        o.args = {std::string(VZ_BENCH_BINARY_DIR) + "/desktop/vuzeruduze-ipc"};
        o.env = {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"VUZERUDUZE_LOG", "warn"}};
        for (auto& [k, v] : env) o.env[k] = v;
        if (!o.env.contains("DISPLAY")) o.unset_env.push_back("DISPLAY");
        o.pipe_stdin = o.pipe_stdout = true;
        process_ = Process(std::move(o));
    }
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

  private:
    std::optional<Json> line(std::chrono::milliseconds limit) {
        auto l = process_.read_line(limit);
        if (!l) return std::nullopt;
        auto j = vz::json::parse_strict(*l);
        if (!j) return Json::object();
        return *j;
    }
    Process process_;
    int next_id_ = 0;
};

// The centre pixel of a frame event, from a 1/8-scale decode.
std::optional<uint32_t> centre_rgb(tjhandle tj, const Json& payload) {
    auto jpeg = vz::encoding::base64_decode(payload["frame"].get<std::string>());
    if (!jpeg) return std::nullopt;
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &space) != 0)
        return std::nullopt;
    int sw = (w + 7) / 8, sh = (h + 7) / 8;
    std::vector<uint8_t> rgb(static_cast<size_t>(sw) * sh * 3);
    if (tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), sw, 0, sh, TJPF_RGB, 0) != 0)
        return std::nullopt;
    const uint8_t* p = &rgb[(static_cast<size_t>(sh / 2) * sw + sw / 2) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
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

  private:
    Display* d_;
    Window root_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A loopback TCP port that was free a moment ago.
int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// A vuzeruduze-rendezvous with its relay on loopback; returns its address once it listens.
std::string start_rendezvous(Process& server) {
    const std::string addr = "127.0.0.1:" + std::to_string(free_tcp_port());
    Process::Options o;
    o.args = {std::string(VZ_BENCH_BINARY_DIR) + "/rendezvous/vuzeruduze-rendezvous", "--listen",
              addr, "--relay-ports", "0", "--public-ip", "127.0.0.1"};
    o.env = {{"VUZERUDUZE_LOG", "warn"}};
    server = Process(std::move(o));
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        run_capture("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + addr.substr(addr.rfind(':') + 1) +
                        "' 2>/dev/null",
                    &status);
        if (status == 0) return addr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("the rendezvous server does not listen");
}

// The host registers with the server; the viewer connects by the ID, through the relay.
void connect_through_relay(Backend& host, Backend& viewer, const std::string& server) {
    auto id = host.call("register_with_server", {{"serverAddr", server}});
    if (!id.contains("ok")) die("register_with_server: " + id.dump());
    auto info = viewer.call("connect_via_id", {{"connectionId", id["ok"]}, {"serverAddr", server}});
    if (!info.contains("ok")) die("connect_via_id: " + info.dump());
}

}  // namespace

int main(int argc, char** argv) {
    int changes = 120;
    bool relay = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--relay")
            relay = true;
        else
            changes = std::atoi(argv[i]);
    }
    XvfbServer xvfb(kWidth, kHeight);
    Painter painter(xvfb.display());
    painter.paint(0x101010);
    TempDir host_home, viewer_home;
    Backend host(host_home.path(), {{"DISPLAY", xvfb.display()}});
    std::map<std::string, std::string> viewer_env;
    if (relay) viewer_env["VUZERUDUZE_RELAY_ONLY"] = "1";
    Backend viewer(viewer_home.path(), viewer_env);
    Process rendezvous;

    auto started = host.call("start_host", {{"quality", "high"}, {"port", 0}});
    if (!started.contains("ok")) die("start_host: " + started.dump());
    std::string addr = started["ok"].get<std::string>();
    addr = "127.0.0.1" + addr.substr(addr.rfind(':'));
    if (relay)
        connect_through_relay(host, viewer, start_rendezvous(rendezvous));
    else if (!viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"))
        die("connect_to_peer");
    if (!host.event("viewer-fingerprint", std::chrono::seconds(10))) die("no prompt");
    host.call("confirm_host_fingerprint", {{"accepted", true}});
    if (!viewer.call("confirm_fingerprint", {{"accepted", true}}).contains("ok"))
        die("confirm_fingerprint");

    tjhandle tj = tjInitDecompress();
    // Warm-up: the first picture (a key frame) arrives.
    if (!viewer.event("frame", std::chrono::seconds(10))) die("no first frame");

    // Latency: one change at a time, each a colour far from the one before.
    const uint32_t palette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
    std::vector<double> latencies;
    for (int i = 0; i < changes; ++i) {
        uint32_t colour = palette[i % 6];
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto t0 = Clock::now();
        painter.paint(colour);
        for (;;) {
            auto f = viewer.event("frame", std::chrono::seconds(5));
            if (!f) die("change " + std::to_string(i) + " never arrived");
            auto c = centre_rgb(tj, *f);
            if (c && near(*c, colour)) break;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    // Throughput: the screen changes every 5 ms for 3 s; count the pictures the viewer shows.
    std::atomic<bool> painting{true};
    std::thread changer([&] {
        Painter p(xvfb.display());
        uint32_t i = 0;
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
    auto metrics = host.call("get_pipeline_metrics")["ok"];
    tjDestroy(tj);

    double sum = 0;
    for (double l : latencies) sum += l;
    std::printf("path: %s\n", relay ? "relay (connect by ID)" : "direct");
    std::printf(
        "session latency at %dx%d over %zu changes: median %.1f ms, p95 %.1f ms, mean %.1f ms, max "
        "%.1f ms\n",
        kWidth, kHeight, latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95),
        sum / static_cast<double>(latencies.size()), percentile(latencies, 1.0));
    std::printf("frames delivered while the screen changes: %.1f fps\n", frames / secs);
    std::printf("host pipeline: %s\n", metrics.dump().c_str());
    viewer.call("disconnect");
    host.call("stop_host");
    return 0;
}
