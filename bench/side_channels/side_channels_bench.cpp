// Side channels of a session on a real QUIC connection over loopback:
//   input  time from send_input_event on the viewer to the MotionNotify an X client on the host's
//          display receives (private Xvfb)
//   audio  time from the host's capture thread receiving a tone burst to the burst sounding on the
//          viewer's output (its null sink's monitor; private PulseAudio servers for each side)
//   clip   time from a 3840x2160 picture being copied on the host to the viewer's clipboard
//          holding it (private Xvfb for each side)
//
//   vz_side_channels_bench [input|audio|clip|all]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "base/lock.hpp"
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/pulse_server.hpp"
#include "clipboard/image.hpp"
#include "clipboard/x11/x11_clipboard.hpp"
#include "core/channels.hpp"
#include "core/host_side_channels.hpp"
#include "core/viewer_side_channels.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "tests/support/process.hpp"

#include <X11/Xlib.h>

using namespace vz;
using namespace vz::core;
using namespace std::chrono_literals;
namespace quic = network::quic;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the process through std::exit, which runs no destructors of local objects, so a Pair on the
// stack is not stopped or joined on this path.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "side channels bench: %s\n", why.c_str());
    std::exit(1);
}

// Fixed key of bytes 1, 2, ... 32. Both ends of a session are built from this same key and differ
// only in the bool passed beside it: false for the host, true for the viewer.
std::array<uint8_t, 32> key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
    return k;
}

// Takes the samples by value because it sorts them. An empty set ends the run instead of reading
// ms[0].
void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) die(std::string("no samples for ") + what);
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        // Truncates q * n to an index and clamps it to the last sample, with no averaging. For n=5
        // the median is ms[2] and p95 is ms[4]; for n=20 the median is ms[10], the upper of the
        // two middle samples.
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    std::printf("%-6s n=%zu median=%.2f ms p95=%.2f ms min=%.2f ms max=%.2f ms\n", what, ms.size(),
                at(0.5), at(0.95), ms.front(), ms.back());
}

// Both ends of one loopback connection in a single process. rt is declared first, so it is
// destroyed last, after the endpoints and connections that were set up on its executor.
struct Pair {
    async::Runtime rt{3};
    quic::Endpoint server, client;
    quic::Connection host, viewer;
    async::StopSource stop;
    SessionThreads threads;

    Pair() {
        network::NetworkConfig cfg;
        // Port 0 lets the system pick a free port for both endpoints; the viewer learns the
        // server's real one from s->local_addr.
        cfg.bind_addr = quic::UdpAddress(boost::asio::ip::address_v4::loopback(), 0);
        auto s = async::block_on(rt.executor(), network::create_server_endpoint(cfg));
        if (!s) die(s.error().text());
        server = s->endpoint;
        auto c = network::create_client_endpoint(cfg);
        if (!c) die(c.error().text());
        client = *c;
        auto [tx, rx] = async::make_channel<quic::Connection>(1);
        // The accept has to run in the background because connect_to_server below blocks this
        // thread until the handshake is done. The endpoint and sender are passed as parameters,
        // not captured: parameters live in the coroutine's frame, while captures would die with
        // the temporary lambda.
        async::spawn_detached(
            rt.executor(),
            [](quic::Endpoint ep, async::Sender<quic::Connection> out) -> async::Task<> {
                auto task = network::accept_connection(ep);
                auto a = co_await std::move(task);
                // A failed accept sends nothing. As the constructor still holds tx, the channel
                // stays open and the failure shows up as "no connection" once the 10 s wait runs
                // out.
                if (a && *a) out.try_send((*a)->connection);
            }(server, tx));
        auto v = async::block_on(rt.executor(), network::connect_to_server(client, s->local_addr));
        if (!v) die(v.error().text());
        viewer = v->connection;
        auto h = rx.recv_blocking_for(10s);
        if (!h) die("no connection");
        host = *h;
    }
    // The order matters: the stop request comes before the join so that the session threads have a
    // reason to finish, and the connections are closed only once no session thread uses them. The
    // pause keeps the runtime alive for a while after the closes, before the members go.
    ~Pair() {
        stop.request_stop();
        threads.join();
        host.close(0, "done");
        viewer.close(0, "done");
        std::this_thread::sleep_for(300ms);
    }
    // Signals for host and viewer come from the same stop source, so one request_stop() in the
    // destructor reaches both sides.
    SessionStopSignal signal() { return SessionStopSignal::from_token(stop.token()); }
};

void bench_input(int rounds) {
    testing::XvfbServer xvfb(1920, 1080);
    // create_injector() below is given no display name, so the environment has to point at the
    // private server before that call.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Display* d = XOpenDisplay(xvfb.display().c_str());
    if (!d) die("no X display");
    // The window covers the whole screen from 0,0, so any pointer position used below falls inside
    // it and its motion is reported here.
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, 0, 0);
    XSelectInput(d, w, PointerMotionMask | StructureNotifyMask);
    XMapWindow(d, w);
    XEvent ev;
    // Waits until the window is mapped, since an unmapped window gets no pointer events and the
    // first move could go unseen. StructureNotifyMask above is what makes MapNotify arrive.
    do XNextEvent(d, &ev);
    while (ev.type != MapNotify);

    Pair p;
    auto injector = input::create_injector();
    if (!injector) die(injector.error().text());
    crypto::SecureTransport hb(key(), false), vb(key(), true);
    // Input travels only from viewer to host, so the session uses the viewer's sealing half and
    // the host's opening half.
    auto [henc, hdec] = std::move(hb).split();
    auto [venc, vdec] = std::move(vb).split();
    HostSideChannelInputs in;
    in.connection = p.host;
    in.injector = std::move(*injector);
    in.input_decryptor.emplace(std::move(hdec));
    in.stop = p.signal();
    in.executor = p.rt.executor();
    start_host_side_channels(std::move(in), p.threads);
    auto stream =
        async::block_on(p.rt.executor(), network::open_uni(p.viewer, network::StreamType::Input));
    if (!stream) die(stream.error().text());
    auto sender = std::make_shared<async::Guarded<InputChannel>>(
        InputChannel{std::move(*stream), std::move(venc)});

    std::vector<double> ms;
    // The first ten moves are warm-up and are not recorded, which leaves exactly `rounds` samples.
    for (int i = 0; i < rounds + 10; ++i) {
        // Consecutive targets always differ, because X reports no motion for a pointer that stays
        // put and the wait below would not end. i=0 gives (100,200), i=1 (801,300), i=2 (102,400);
        // the largest x is 849, well inside the screen.
        int x = 100 + (i % 2) * 700 + i % 50, y = 200 + (i % 3) * 100;
        auto t0 = Clock::now();
        auto r = async::block_on(
            p.rt.executor(),
            send_input_event(sender, make_input_event({"mouseMove", x, y}, input_timestamp_now())));
        if (!r) die(r.error().text());
        for (;;) {
            XNextEvent(d, &ev);
            // Matching the exact root coordinates skips unrelated events and any motion that is
            // not this round's target.
            if (ev.type == MotionNotify && ev.xmotion.x_root == x && ev.xmotion.y_root == y) break;
        }
        if (i >= 10)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    XCloseDisplay(d);
    report("input", ms);
}

// Largest absolute sample, or 0 for an empty chunk. Callers compare it with 0.1, which lies
// between silence and the 0.5 peak of the test tone.
float peak_of(const audio::AudioChunk& c) {
    float p = 0;
    for (float s : c.samples) p = std::max(p, std::abs(s));
    return p;
}

// Plays a burst into the host's server, where the wrapped capture stamps its start; the session
// carries it to the viewer's server, whose monitor is listened to here. A sample is the hearing
// time minus that stamp, so the delay of the source player before the capture is left out.
void bench_audio(int bursts) {
    testing::PulseServer host_pulse, viewer_pulse;
    Pair p;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    vz::Mutex m;
    std::vector<Clock::time_point> captured;  // host capture thread got a loud chunk after silence

    HostSideChannelInputs h;
    h.connection = p.host;
    h.stop = p.signal();
    h.executor = p.rt.executor();
    h.audio = derive_channel_ciphers(key(), false).audio;
    // Host and viewer share this one atomic, which is true from the start, so audio is on at both
    // ends.
    h.audio_flag = flag;
    // The real capture, with a tap that notes when a burst begins.
    h.devices.audio_capture =
        [&,
         server = host_pulse.server()]() -> std::expected<audio::CaptureStart, audio::AudioError> {
        auto real = audio::create_capture_on_server(server);
        if (!real) return real;
        // The tap reads the real capture's chunks, stamps them and forwards them into this second
        // channel, whose receiving end is what the session gets in place of the original.
        auto [tx, rx] = async::make_channel<audio::AudioChunk>(0);
        std::thread([&m, &captured, src = std::move(real->chunks), tx = std::move(tx)]() mutable {
            bool loud = false;
            while (auto c = src.recv_blocking()) {
                bool now_loud = peak_of(*c) > 0.1f;
                // Records only the step from quiet to loud, so a burst spread over several chunks
                // adds one entry: quiet, loud, loud, quiet gives a single stamp at the second
                // chunk.
                if (now_loud && !loud) {
                    vz::Lock lock(m);
                    captured.push_back(Clock::now());
                }
                loud = now_loud;
                // Only a closed receiver ends the tap; any other send result lets it carry on with
                // the next chunk.
                if (tx.try_send(std::move(*c)) == async::SendStatus::Closed) break;
            }
        }).detach();
        return audio::CaptureStart{std::move(real->capture), std::move(rx)};
    };
    start_host_side_channels(std::move(h), p.threads);
    ViewerSideChannelInputs v;
    v.connection = p.viewer;
    v.stop = p.signal();
    v.executor = p.rt.executor();
    v.audio = derive_channel_ciphers(key(), true).audio;
    v.audio_flag = flag;
    v.devices.audio_player = [server = viewer_pulse.server()](uint32_t r, uint16_t c) {
        return audio::create_playback_on_server(server, r, c);
    };
    start_viewer_side_channels(std::move(v), p.threads);

    auto heard = audio::create_capture_on_server(viewer_pulse.server());
    if (!heard) die(heard.error().text());
    auto source = audio::create_playback_on_server(host_pulse.server(), 48'000, 2);
    if (!source) die(source.error().text());

    std::vector<double> ms;
    // 4800 stereo frames, so 9600 floats. At 48 samples per period that makes 100 full cycles,
    // with the same value written to left and right.
    std::vector<float> burst(48'000 / 10 * 2);  // 100 ms of 1 kHz
    for (size_t i = 0; i < burst.size() / 2; ++i)
        burst[2 * i] = burst[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48'000));
    for (int b = 0; b < bursts; ++b) {
        // Empties the queue of chunks heard so far, so that sound left from an earlier burst is
        // not taken for this one.
        while (heard->chunks.try_recv()) {
        }
        // The number of stamps before the push is also the index where this burst's stamp will
        // land. captured is shared with the tap thread, hence the lock.
        size_t before;
        {
            vz::Lock lock(m);
            before = captured.size();
        }
        (*source)->push(burst);
        auto deadline = Clock::now() + 3s;
        std::optional<Clock::time_point> at;
        while (Clock::now() < deadline && !at) {
            auto c = heard->chunks.recv_blocking_for(200ms);
            if (c && peak_of(*c) > 0.1f) at = Clock::now();
        }
        vz::Lock lock(m);
        // A burst that was not heard in time, or not stamped, is dropped instead of failing the
        // run; it shows as a smaller n in the report.
        if (at && captured.size() > before)
            ms.push_back(std::chrono::duration<double, std::milli>(*at - captured[before]).count());
        // The gap lets the tap see quiet chunks and clear `loud`; without it the next burst would
        // add no new stamp.
        std::this_thread::sleep_for(400ms);  // silence between bursts
    }
    report("audio", ms);
}

// A screenshot-like 3840x2160 picture: flat areas, gradients and some noise.
clipboard::RgbaImage test_picture(int r, uint32_t& seed) {
    // The green channel and the position of the noisy tiles depend on r, so successive rounds give
    // different pictures and an old one cannot pass for the new one.
    clipboard::RgbaImage img{3840, 2160, std::vector<uint8_t>(3840ull * 2160 * 4)};
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x) {
            uint8_t* px = &img.pixels[(size_t{y} * img.width + x) * 4];
            // Advances for every pixel, noisy or not, wrapping modulo 2^32. The caller's seed is
            // updated too, so the noise continues into the next picture instead of repeating.
            seed = seed * 1664525u + 1013904223u;
            // Works on 256-pixel tiles and makes every fifth diagonal noisy. With r=0 these
            // include tiles (0,0), (5,0) and (2,3); with r=1 the pattern moves and (4,0) is one of
            // them.
            bool noisy = (x / 256 + y / 256 + static_cast<uint32_t>(r)) % 5 == 0;
            // Dividing by 15 keeps the gradient in a byte: the last column, 3839, gives 255.
            px[0] = noisy ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(x / 15);
            px[1] = static_cast<uint8_t>(y / 9 + r);
            px[2] = static_cast<uint8_t>((x + y) / 24);
            px[3] = 255;
        }
    return img;
}

// The picture codec's share of a crossing: one PNG encode and one decode.
void bench_png(int rounds) {
    std::vector<double> enc, dec;
    uint32_t seed = 1;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto img = test_picture(r, seed);
        // The clock starts after the picture is built, so generating it is not counted as
        // encoding.
        auto t0 = Clock::now();
        auto png = clipboard::image::encode_png(img);
        auto t1 = Clock::now();
        if (!png) die(png.error());
        auto back = clipboard::image::decode_png(*png);
        auto t2 = Clock::now();
        if (!back) die(back.error());
        // Keeps the size from the latest round only; that is the one printed.
        bytes = png->size();
        enc.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        dec.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("png size=%zu bytes\n", bytes);
    report("pngenc", enc);
    report("pngdec", dec);
}

// The devices' own share: a burst pushed into a player until the same server's monitor
// capture sees it (what the viewer's output and the measuring capture add without any session).
void bench_audio_devices(int bursts) {
    testing::PulseServer pulse;
    auto heard = audio::create_capture_on_server(pulse.server());
    if (!heard) die(heard.error().text());
    auto source = audio::create_playback_on_server(pulse.server(), 48'000, 2);
    if (!source) die(source.error().text());
    std::vector<float> burst(48'000 / 10 * 2);
    for (size_t i = 0; i < burst.size() / 2; ++i)
        burst[2 * i] = burst[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48'000));
    std::vector<double> ms;
    std::this_thread::sleep_for(300ms);
    for (int b = 0; b < bursts; ++b) {
        while (heard->chunks.try_recv()) {
        }
        // Here the clock starts at the push itself, unlike bench_audio, which starts at the
        // capture stamp. The result therefore includes the player's own delay.
        auto t0 = Clock::now();
        (*source)->push(burst);
        auto deadline = Clock::now() + 3s;
        // A burst not heard within about 3 s adds no sample and the loop moves on.
        while (Clock::now() < deadline) {
            auto c = heard->chunks.recv_blocking_for(200ms);
            if (c && peak_of(*c) > 0.1f) {
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                break;
            }
        }
        std::this_thread::sleep_for(400ms);
    }
    report("devices", ms);
}

void bench_clipboard(int rounds) {
    // Two separate X servers, so the picture can reach the viewer's clipboard only through the
    // session. They are declared before the Pair and so outlive its threads, which are joined in
    // ~Pair.
    testing::XvfbServer host_x(320, 200), viewer_x(320, 200);
    Pair p;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    // Builds a factory that opens the clipboard when it is called. The display name is captured by
    // value because the factory outlives this call.
    auto monitor_on = [](std::string display) -> ClipboardMonitorFactory {
        return [display]() -> std::expected<std::unique_ptr<clipboard::ClipboardMonitor>,
                                            clipboard::ClipboardError> {
            auto a = clipboard::open_x11_clipboard(display);
            if (!a) return std::unexpected(a.error());
            return std::make_unique<clipboard::ClipboardMonitor>(std::move(*a));
        };
    };
    HostSideChannelInputs h;
    h.connection = p.host;
    h.stop = p.signal();
    h.executor = p.rt.executor();
    h.clipboard = derive_channel_ciphers(key(), false).clipboard;
    h.clipboard_sync_flag = flag;
    h.devices.clipboard = monitor_on(host_x.display());
    start_host_side_channels(std::move(h), p.threads);
    ViewerSideChannelInputs v;
    v.connection = p.viewer;
    v.stop = p.signal();
    v.executor = p.rt.executor();
    v.clipboard = derive_channel_ciphers(key(), true).clipboard;
    v.clipboard_sync_flag = flag;
    v.devices.clipboard = monitor_on(viewer_x.display());
    start_viewer_side_channels(std::move(v), p.threads);

    // These two handles play the applications: one copies on the host's display, the other pastes
    // on the viewer's. They are separate from the monitors the session opens for itself.
    auto user = clipboard::open_x11_clipboard(host_x.display());
    auto reader = clipboard::open_x11_clipboard(viewer_x.display());
    if (!user || !reader) die("clipboard");
    std::vector<double> ms;
    uint32_t seed = 1;
    for (int r = 0; r < rounds; ++r) {
        auto img = test_picture(r, seed);
        auto t0 = Clock::now();
        if (!(*user)->write_image(img)) die("write_image");
        bool got = false;
        while (!got && Clock::now() - t0 < 20s) {
            auto read = (*reader)->read_image();
            // Until the new picture arrives the read may fail, be empty or return the previous
            // one, so only an exact pixel match counts. The width test comes first and avoids
            // comparing 33 million bytes against a picture of another size.
            got = read && *read && (*read)->width == 3840 && (*read)->pixels == img.pixels;
            // Polling sets the resolution: a sample can be up to about 10 ms too long, plus the
            // time of the read and the comparison.
            if (!got) std::this_thread::sleep_for(10ms);
        }
        if (!got) die("picture did not arrive");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    report("clip", ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument everything runs. "audio" selects both the session and the devices-only
    // measurement, and an unknown word runs nothing and still returns 0.
    std::string what = argc > 1 ? argv[1] : "all";
    if (what == "input" || what == "all") bench_input(300);
    if (what == "audio" || what == "all") bench_audio(20);
    if (what == "audio" || what == "all") bench_audio_devices(20);
    if (what == "clip" || what == "all") bench_clipboard(5);
    if (what == "png" || what == "all") bench_png(3);
    return 0;
}
