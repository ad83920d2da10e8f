// The side channels of a session on a real QUIC connection over loopback, with a private Xvfb
// and PulseAudio where the channel needs one.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include "base/lock.hpp"
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/pulse_server.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "clipboard/image.hpp"
#include "clipboard/x11/x11_clipboard.hpp"
#include "core/channels.hpp"
#include "core/host_side_channels.hpp"
#include "core/tests/integration/quic_pair.hpp"
#include "core/tests/integration/test_support.hpp"
#include "core/viewer_side_channels.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "tests/support/process.hpp"

// Last: Xlib defines macros (CursorShape, None, ...) that clash with names above. A unity build
// batches the next source of this folder (video_path_test.cpp) after this one, with the macros
// still defined: that file uses none of their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace vz;
using namespace vz::core;
using namespace std::chrono_literals;
namespace quic = network::quic;

namespace {

// Runs the host's and the viewer's side channels against each other over one loopback QUIC
// connection. A test fills the inputs from host_inputs() and viewer_inputs(), moves in the ciphers
// and device factories of the channel it is about, starts the sides it needs, then watches the
// result from outside: an X client, a PulseAudio capture, a second clipboard connection, the log
// or a callback. Both sides share stop_ and threads_, so one stop request ends the whole session.
// Where a test has its own X or audio servers, end_at_exit() has to come after them, so that the
// session's threads are joined while the servers still run.
std::array<uint8_t, 32> session_key() {
    std::array<uint8_t, 32> k{};
    // The bytes run 3, 10, 17 up to 31 * 7 + 3 = 220, so none wraps and no two are equal.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
    return k;
}

using test::eventually;

// Log messages of the session target, in order.
class LogTap {
  public:
    // The observer holds this object's address, so the tap must stay where it is until the
    // destructor removes the observer. The lock is needed because the session can log from its own
    // threads while the test reads.
    LogTap() {
        token_ = log::add_observer([this](const log::Record& r) {
            vz::Lock lock(m_);
            messages_.push_back(r.message);
        });
    }
    ~LogTap() { log::remove_observer(token_); }
    // Hands out a copy made under the lock, so a test can search it at leisure while the session
    // goes on logging. Messages that come later are not in it.
    std::vector<std::string> messages() {
        vz::Lock lock(m_);
        return messages_;
    }
    size_t count(const std::string& m) {
        vz::Lock lock(m_);
        return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), m));
    }

  private:
    int token_ = 0;
    vz::Mutex m_;
    std::vector<std::string> messages_;
};

class SideChannels : public test::LoopbackQuicTest {
  protected:
    // A fatal failure in the base SetUp returns from that function alone; the macro makes this one
    // return too, before ciphers are derived for a connection that does not exist.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LoopbackQuicTest::SetUp());
        // Both ends derive from the same key and differ in the flag, false for the host and true
        // for the viewer. With the same flag on both, the two would not form a matching pair.
        host_ciphers_ = derive_channel_ciphers(session_key(), false);
        viewer_ciphers_ = derive_channel_ciphers(session_key(), true);
    }
    // The stop comes before the join, since the threads need it to end, and the connections close
    // after both. In a test that used end_at_exit() the session has been stopped and joined
    // already, and this goes through the same steps again.
    void TearDown() override {
        stop_.request_stop();
        threads_.join();
        close_pair();
        std::this_thread::sleep_for(300ms);  // the tasks see the stop before their devices go
    }
    SessionStopSignal stop() { return SessionStopSignal::from_token(stop_.token()); }
    // Ends the session's pieces while the test's X and audio servers still run: the threads are
    // joined, the tasks given a moment to see the stop.
    void end_session() {
        stop_.request_stop();
        threads_.join();
        std::this_thread::sleep_for(500ms);
    }
    // Ends the session when it goes out of scope, however the test ends: declared after the
    // test's servers, it runs before they go.
    struct SessionEnd {
        SideChannels* test;
        // Runs on a failed ASSERT as well, because that is a plain return from the test body.
        ~SessionEnd() { test->end_session(); }
    };
    // The object is built straight in the caller's variable, so its destructor runs once, at the
    // end of the caller's scope. If the result were dropped, the session would be stopped on that
    // very line, hence nodiscard.
    [[nodiscard]] SessionEnd end_at_exit() { return SessionEnd{this}; }

    // Host and viewer inputs carrying only what a test names.
    HostSideChannelInputs host_inputs() {
        HostSideChannelInputs in;
        in.connection = host_;
        in.stop = stop();
        in.executor = ex();
        return in;
    }
    ViewerSideChannelInputs viewer_inputs() {
        ViewerSideChannelInputs in;
        in.connection = viewer_;
        in.stop = stop();
        in.executor = ex();
        return in;
    }

    async::StopSource stop_;
    SessionThreads threads_;
    // Tests move single ciphers out of these. GoogleTest builds a new fixture for each test, so
    // the next one finds them whole again.
    ChannelCiphers host_ciphers_, viewer_ciphers_;
};

// ------------------------------------------------------------------------------------ input

// An X client with a window over the whole screen that has the keyboard focus.
class XWatcher {
  public:
    // On failure d_ stays null and no window is made, so a test must check display() before it
    // calls anything else here.
    explicit XWatcher(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1280, 720, 0, 0, 0);
        XSelectInput(d_, w_, KeyPressMask | ButtonPressMask | StructureNotifyMask);
        XMapWindow(d_, w_);
        XEvent ev;
        // Focus may be set only on a viewable window; asking earlier is a BadMatch error, which
        // ends the process under Xlib's default handler. MapNotify arrives because
        // StructureNotifyMask was selected before the mapping.
        do XNextEvent(d_, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        // A round trip to the server: once it returns, the focus is in place and injected keys
        // reach this window.
        XSync(d_, False);
    }
    ~XWatcher() {
        if (d_) XCloseDisplay(d_);
    }
    Display* display() { return d_; }

    // Gives root coordinates, so they compare directly with screen positions. The mask, when asked
    // for, holds the buttons and modifiers from the same reply.
    std::pair<int, int> pointer(unsigned int* mask = nullptr) {
        Window root, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned int m = 0;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &m);
        if (mask) *mask = m;
        return {rx, ry};
    }
    // The text of the next key press, waiting at most 3 s.
    std::optional<std::string> next_key_text() {
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Xlib may have read events into its own queue already, and poll() on the socket would
            // not report those, so the queue is emptied before each wait. Events other than key
            // presses are thrown away.
            while (XPending(d_)) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type != KeyPress) continue;
                char buf[16] = {};
                KeySym sym;
                int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                // A key without text, such as Shift, gives an empty string, which differs from the
                // nullopt of a time-out.
                return std::string(buf, static_cast<size_t>(std::max(n, 0)));
            }
            pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
            // The short wait brings the loop back to its deadline even when the server sends
            // nothing.
            poll(&pfd, 1, 50);
        }
        return std::nullopt;
    }
    bool key_down(KeySym sym) {
        char keys[32];
        XQueryKeymap(d_, keys);
        KeyCode code = XKeysymToKeycode(d_, sym);
        // The server answers with 256 bits, one for each key code, lowest bit first. Key code 38
        // is bit 6 of byte 4.
        return (keys[code / 8] >> (code % 8)) & 1;
    }

  private:
    Display* d_ = nullptr;
    Window w_ = 0;
};

TEST_F(SideChannels, InputLandsOnTheSharedAreaAndHeldInputIsReleasedAtTheEnd) {
    vz::testing::XvfbServer xvfb(1280, 720);
    auto session_end = end_at_exit();
    // The injector is created without a display name, so the private server must be in the
    // environment before that call.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    XWatcher watch(xvfb.display());
    ASSERT_TRUE(watch.display());
    auto injector = input::create_injector();
    ASSERT_TRUE(injector) << injector.error().text();

    crypto::SecureTransport host_base(session_key(), false), viewer_base(session_key(), true);
    // Input travels from viewer to host, so the host's channel gets its decrypting half and the
    // viewer's stream its encrypting half.
    auto [host_enc, host_dec] = std::move(host_base).split();
    auto [viewer_enc, viewer_dec] = std::move(viewer_base).split();
    auto in = host_inputs();
    in.injector = std::move(*injector);
    in.input_decryptor.emplace(std::move(host_dec));
    in.input_area = [] { return InputArea{640, 100, 400, 300}; };  // a second display's rectangle
    start_host_side_channels(std::move(in), threads_);

    auto stream = async::block_on(ex(), network::open_uni(viewer_, network::StreamType::Input));
    ASSERT_TRUE(stream) << stream.error().text();
    // The send helper and the coroutine that finishes the stream at the end use the same channel,
    // so it is shared and guarded by a lock.
    auto sender = std::make_shared<async::Guarded<InputChannel>>(
        InputChannel{std::move(*stream), std::move(viewer_enc)});
    // Waits for each send before the next, which keeps presses and releases in order. An ASSERT in
    // a lambda leaves just the lambda: a failed send is recorded and the test carries on.
    auto send = [&](InputFields f) {
        auto r = async::block_on(
            ex(), send_input_event(sender, make_input_event(f, input_timestamp_now())));
        ASSERT_TRUE(r) << r.error().text();
    };

    struct Move {
        int32_t x, y;
        int ex, ey;
    };
    // Positions are relative to the shared area and clamped to it. (10, 20) lands at 640 + 10, 100
    // + 20. (5000, -3) is held to the last column and first row, (399, 0), and lands at (1039,
    // 100) instead of on a neighbouring display.
    for (auto m : {Move{0, 0, 640, 100}, Move{10, 20, 650, 120}, Move{399, 299, 1039, 399},
                   Move{5000, -3, 1039, 100}}) {
        send({"mouseMove", m.x, m.y});
        EXPECT_TRUE(eventually([&] { return watch.pointer() == std::make_pair(m.ex, m.ey); }))
            << m.x << "," << m.y << " landed at " << watch.pointer().first << ","
            << watch.pointer().second;
    }

    // Virtual-key codes name the key and not the character: 0x41 gives "a" alone and "A" while
    // Shift is held.
    constexpr uint32_t kVkShift = 0x10, kVkA = 0x41, kVkB = 0x42;
    send({"key", 0, 0, 0, kActionPress, kVkA});
    send({"key", 0, 0, 0, kActionRelease, kVkA});
    EXPECT_EQ(watch.next_key_text(), "a");
    send({"key", 0, 0, 0, kActionPress, kVkShift});
    send({"key", 0, 0, 0, kActionPress, kVkA});
    send({"key", 0, 0, 0, kActionRelease, kVkA});
    send({"key", 0, 0, 0, kActionRelease, kVkShift});
    std::optional<std::string> shifted;
    // The first result is the empty text of the Shift press and the second should be "A". The
    // bound keeps a missing key from looping for good.
    for (int i = 0; i < 3 && shifted != "A"; ++i)
        shifted = watch.next_key_text();  // Shift itself first
    EXPECT_EQ(shifted, "A");

    // Held when the viewer's stream ends: released by the host.
    send({"key", 0, 0, 0, kActionPress, kVkB});
    send({"mouseButton", 5, 5, 1, kActionPress});
    // Both must be seen held first; otherwise the check for their release would pass even if
    // neither had ever been pressed.
    EXPECT_TRUE(eventually([&] {
        unsigned int mask = 0;
        watch.pointer(&mask);
        return (mask & Button1Mask) && watch.key_down(XK_b);
    }));
    // Ends the stream alone, with no stop requested and the connection still open, so the release
    // has to come from the host noticing the end of the stream. The sender is a parameter, so the
    // coroutine's frame keeps its own reference.
    async::block_on(ex(), [](InputSender s) -> async::Task<> {
        auto guard = co_await s->lock();
        (void)guard->stream.finish();
    }(sender));
    EXPECT_TRUE(eventually([&] {
        unsigned int mask = 0;
        watch.pointer(&mask);
        return !(mask & Button1Mask) && !watch.key_down(XK_b);
    }));
}

// ----------------------------------------------------------------------------------- cursor

TEST_F(SideChannels, HostPointerMovesReachTheViewerAsCursorUpdates) {
    vz::testing::XvfbServer xvfb(1280, 720);
    auto session_end = end_at_exit();
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    XWatcher watch(xvfb.display());
    ASSERT_TRUE(watch.display());

    vz::Mutex m;
    std::vector<json::Json> updates;
    auto h = host_inputs();
    h.cursor = std::move(host_ciphers_.cursor);
    start_host_side_channels(std::move(h), threads_);
    auto v = viewer_inputs();
    v.cursor = std::move(viewer_ciphers_.cursor);
    v.emit = [&](std::string_view event, const json::Json& payload) {
        if (event != "cursor-update") return;
        vz::Lock lock(m);
        updates.push_back(payload);
    };
    start_viewer_side_channels(std::move(v), threads_);

    // Looks through the updates received so far, not just the newest, so a later one cannot hide
    // the match.
    auto seen = [&](int x, int y) {
        vz::Lock lock(m);
        for (const auto& u : updates)
            if (u["x"] == x && u["y"] == y) return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] {
        vz::Lock lock(m);
        return !updates.empty();
    }));
    // With no source window and the root as destination, the coordinates are absolute. The XSync
    // after it pushes the request out of Xlib's buffer.
    XWarpPointer(watch.display(), None, DefaultRootWindow(watch.display()), 0, 0, 0, 0, 321, 123);
    XSync(watch.display(), False);
    ASSERT_TRUE(eventually([&] { return seen(321, 123); }));
    json::Json last;
    {
        vz::Lock lock(m);
        last = updates.back();
    }
    std::vector<std::string> keys;
    for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
    // The comparison covers the order of the fields as well as their names: an object that sorted
    // its keys would give shape, visible, x, y and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "shape", "visible"}));
    EXPECT_TRUE(last["shape"].is_string());
    EXPECT_TRUE(last["visible"].is_boolean());
}

// -------------------------------------------------------------------------------- heartbeat

constexpr HeartbeatTimings kFastHeartbeat{100ms, 250ms, 400ms, 750ms};

TEST_F(SideChannels, HeartbeatMeasuresTheRoundTripOnBothSides) {
    auto h = host_inputs();
    h.control = std::move(host_ciphers_.control);
    h.rtt_us = std::make_shared<std::atomic<uint64_t>>(0);
    h.heartbeat = kFastHeartbeat;
    // Taken before the inputs are moved away; the test reads the figure through this shared
    // pointer. Zero stands for no measurement yet.
    auto host_rtt = h.rtt_us;
    std::atomic<bool> timed_out{false};
    h.on_heartbeat_timeout = [&] { timed_out = true; };
    start_host_side_channels(std::move(h), threads_);
    auto v = viewer_inputs();
    v.control = std::move(viewer_ciphers_.control);
    v.rtt_us = std::make_shared<std::atomic<uint64_t>>(0);
    v.heartbeat = kFastHeartbeat;
    auto viewer_rtt = v.rtt_us;
    start_viewer_side_channels(std::move(v), threads_);

    EXPECT_TRUE(eventually([&] { return host_rtt->load() > 0 && viewer_rtt->load() > 0; }, 3000ms));
    std::this_thread::sleep_for(1s);  // longer than the time-out: both keep answering
    EXPECT_FALSE(timed_out);
}

TEST_F(SideChannels, HeartbeatWarnsThenEndsTheSessionWhenThePeerFallsSilent) {
    LogTap tap;
    std::atomic<int> timeouts{0};
    auto h = host_inputs();
    h.control = std::move(host_ciphers_.control);
    h.heartbeat = kFastHeartbeat;
    h.on_heartbeat_timeout = [&] { ++timeouts; };
    // The viewer's side channels are not started in this test, so nothing answers the host's
    // heartbeat.
    start_host_side_channels(std::move(h), threads_);
    // A viewer that opens its Feedback stream and never says anything again.
    auto silent = async::block_on(ex(), network::open_bidi(viewer_, network::StreamType::Feedback));
    ASSERT_TRUE(silent);

    ASSERT_TRUE(eventually([&] { return timeouts.load() == 1; }, 5000ms));
    auto messages = tap.messages();
    // Finds the first message that begins with the prefix, as the rest may vary. The index gives
    // the order of two messages, and a missing one gives -1, which fails the checks below.
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < messages.size(); ++i)
            if (messages[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    long degraded = at("heartbeat degraded — no response for ");
    long timeout = at("heartbeat timeout — peer unresponsive for 15s, terminating heartbeat loop");
    EXPECT_GE(degraded, 0);
    EXPECT_GT(timeout, degraded);
    // Leaves time for a second call to show: the time-out must be reported once, not again on
    // later beats.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(timeouts.load(), 1);
}

// ------------------------------------------------------------------------------------ audio

double power_at(const std::vector<float>& x, double freq, double rate) {
    double k = 2.0 * std::cos(2.0 * std::numbers::pi * freq / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(x.size()) * x.size());
}

TEST_F(SideChannels, ToneOnTheHostIsHeardOnTheViewer) {
    // Two separate servers, so the tone can reach the viewer's output through the session alone.
    vz::testing::PulseServer host_pulse, viewer_pulse;
    auto session_end = end_at_exit();
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto h = host_inputs();
    h.audio = std::move(host_ciphers_.audio);
    h.audio_flag = flag;
    // The server's name is captured by value because the factory is called later, by the session.
    h.devices.audio_capture = [s = host_pulse.server()] {
        return audio::create_capture_on_server(s);
    };
    start_host_side_channels(std::move(h), threads_);
    auto v = viewer_inputs();
    v.audio = std::move(viewer_ciphers_.audio);
    v.audio_flag = flag;
    v.devices.audio_player = [s = viewer_pulse.server()](uint32_t rate, uint16_t channels) {
        return audio::create_playback_on_server(s, rate, channels);
    };
    start_viewer_side_channels(std::move(v), threads_);

    // What the viewer's output plays.
    auto heard = audio::create_capture_on_server(viewer_pulse.server());
    ASSERT_TRUE(heard) << heard.error().text();

    // Two-second tones, one after another, until the viewer has heard enough of one: on a busy
    // machine the first may be over before the session's audio runs.
    std::atomic<bool> enough{false};
    // Written by the player thread and read after the join, so it needs no lock.
    std::vector<int> statuses;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::thread player([&] {
        while (!enough && std::chrono::steady_clock::now() < deadline) {
            int status = -1;
            vz::testing::run_capture(
                "PULSE_SERVER=" + host_pulse.server() +
                    " sh -c 'sox -n -r 48000 -c 2 -b 32 -e floating-point -t raw - "
                    "synth 2 sine 1000 vol 0.5 2>/dev/null | pacat --raw "
                    "--format=float32le --rate=48000 --channels=2'",
                &status);
            statuses.push_back(status);
        }
    });
    // The left channel of every chunk that carries sound. A busy machine may leave gaps between
    // chunks (a late packet, an underrun of the viewer's output), so the tone is measured inside
    // each chunk and the typical chunk decides, not one transform across the joins.
    std::vector<std::vector<float>> pieces;
    size_t frames = 0;
    // 24,000 frames are half a second at 48 kHz. The deadline is the same one the player uses, so
    // both loops give up together.
    while (frames < 24'000 && std::chrono::steady_clock::now() < deadline) {
        auto chunk = heard->chunks.recv_blocking_for(500ms);
        if (!chunk) continue;
        float peak = 0;
        for (float s : chunk->samples) peak = std::max(peak, std::abs(s));
        // The tone peaks near 0.5, ten times this threshold. Silent chunks are left out, since
        // they would pull the median towards zero.
        if (peak <= 0.05f) continue;
        std::vector<float> left;
        // Samples are interleaved, so a step of one channel count stays on the left channel.
        for (size_t i = 0; i < chunk->samples.size(); i += chunk->channels)
            left.push_back(chunk->samples[i]);
        frames += left.size();
        pieces.push_back(std::move(left));
    }
    enough = true;
    // Joined before the asserts below: leaving the test with a joinable std::thread would end the
    // process. The join can last until the tone being played is over.
    player.join();
    ASSERT_FALSE(statuses.empty());
    for (int status : statuses) EXPECT_EQ(status, 0);
    // A tenth of a second is enough to judge by, should the deadline cut the collection short. It
    // also ensures that there is at least one piece to take a median of.
    ASSERT_GE(frames, 4800u);
    auto median_power = [&](double freq) {
        std::vector<double> powers;
        for (const auto& piece : pieces) powers.push_back(power_at(piece, freq, 48'000));
        // Puts just the middle element in its place, which is all a median needs. With an even
        // number of pieces it is the upper of the two middle ones, index 2 of 4.
        std::nth_element(powers.begin(), powers.begin() + powers.size() / 2, powers.end());
        return powers[powers.size() / 2];
    };
    // A whole sine of amplitude 0.5 gives 0.0625.
    double at = median_power(1000);
    EXPECT_GT(at, 0.01);
    // Noise or clicks spread their power over many frequencies and could pass the check on the
    // level alone. A factor of 50, about 17 dB, over both neighbours shows a real tone at 1000 Hz.
    EXPECT_GT(at, 50 * median_power(500));
    EXPECT_GT(at, 50 * median_power(1500));
}

// -------------------------------------------------------------------------------- clipboard

// Counts what the channel writes into a clipboard.
class CountingClipboard final : public clipboard::ClipboardAccess {
  public:
    explicit CountingClipboard(std::unique_ptr<clipboard::ClipboardAccess> inner,
                               std::shared_ptr<std::atomic<int>> writes)
        : inner_(std::move(inner)), writes_(std::move(writes)) {}
    std::expected<std::optional<std::string>, clipboard::ClipboardAccessError> read_text()
        override {
        return inner_->read_text();
    }
    std::expected<std::optional<clipboard::RgbaImage>, clipboard::ClipboardAccessError> read_image()
        override {
        return inner_->read_image();
    }
    std::expected<void, clipboard::ClipboardAccessError> write_text(const std::string& t) override {
        // Counted before the inner write, so a failed attempt counts too. Reads pass through
        // uncounted.
        ++*writes_;
        return inner_->write_text(t);
    }
    std::expected<void, clipboard::ClipboardAccessError> write_image(
        const clipboard::RgbaImage& i) override {
        ++*writes_;
        return inner_->write_image(i);
    }

  private:
    std::unique_ptr<clipboard::ClipboardAccess> inner_;
    std::shared_ptr<std::atomic<int>> writes_;
};

// The returned factory keeps its own copies of the display name and the counter, and opens a new X
// connection on each call. A failure to open goes back to the caller as the error.
ClipboardMonitorFactory counting_monitor(std::string display,
                                         std::shared_ptr<std::atomic<int>> writes) {
    return [display, writes]() -> std::expected<std::unique_ptr<clipboard::ClipboardMonitor>,
                                                clipboard::ClipboardError> {
        auto access = clipboard::open_x11_clipboard(display);
        if (!access) return std::unexpected(access.error());
        return std::make_unique<clipboard::ClipboardMonitor>(
            std::make_unique<CountingClipboard>(std::move(*access), writes));
    };
}

TEST_F(SideChannels, ClipboardTextAndPicturesCrossWithoutEcho) {
    vz::testing::XvfbServer host_x(320, 200), viewer_x(320, 200);
    auto session_end = end_at_exit();
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto host_writes = std::make_shared<std::atomic<int>>(0);
    auto viewer_writes = std::make_shared<std::atomic<int>>(0);
    auto h = host_inputs();
    h.clipboard = std::move(host_ciphers_.clipboard);
    h.clipboard_sync_flag = flag;
    h.devices.clipboard = counting_monitor(host_x.display(), host_writes);
    start_host_side_channels(std::move(h), threads_);
    auto v = viewer_inputs();
    v.clipboard = std::move(viewer_ciphers_.clipboard);
    v.clipboard_sync_flag = flag;
    v.devices.clipboard = counting_monitor(viewer_x.display(), viewer_writes);
    start_viewer_side_channels(std::move(v), threads_);

    // A user copies a text on the host.
    auto host_user = clipboard::open_x11_clipboard(host_x.display());
    ASSERT_TRUE(host_user);
    // Written through a connection of its own, outside the counting wrapper, so the counters show
    // what the channel did and not what the users did.
    ASSERT_TRUE((*host_user)->write_text("grüße vom host"));
    auto viewer_reader = clipboard::open_x11_clipboard(viewer_x.display());
    ASSERT_TRUE(viewer_reader);
    // A failed read, an empty clipboard and an old content all count as not yet, and the poll goes
    // on.
    EXPECT_TRUE(eventually([&] {
        auto t = (*viewer_reader)->read_text();
        return t && *t && **t == "grüße vom host";
    }));

    // A user copies a picture on the viewer.
    clipboard::RgbaImage picture{64, 48, std::vector<uint8_t>(64 * 48 * 4)};
    for (size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = static_cast<uint8_t>(i * 31);
    // Makes each pixel opaque, over what the pattern put there. The comparison on the host is
    // exact and includes this byte.
    for (size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
    auto viewer_user = clipboard::open_x11_clipboard(viewer_x.display());
    ASSERT_TRUE(viewer_user);
    ASSERT_TRUE((*viewer_user)->write_image(picture));
    auto host_reader = clipboard::open_x11_clipboard(host_x.display());
    ASSERT_TRUE(host_reader);
    EXPECT_TRUE(eventually([&] {
        auto img = (*host_reader)->read_image();
        return img && *img && **img == picture;
    }));

    // Several polls later each side has written exactly the one content it received.
    std::this_thread::sleep_for(1500ms);
    // The viewer's one write is the text and the host's one write is the picture. If a side took
    // what it had just received for a new copy and sent it back, the other side's count would
    // reach 2.
    EXPECT_EQ(viewer_writes->load(), 1);
    EXPECT_EQ(host_writes->load(), 1);
}

}  // namespace
