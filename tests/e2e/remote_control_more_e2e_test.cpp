// More of a whole remote-control session between two real backends on loopback: a host sharing
// the second monitor of its screen, switching to a still monitor, sharing one window that moves,
// typed characters that need a modifier or a keysym the keymap lacks, a tone crossing from the
// host's sound output to the viewer's, and an image copied on the host reaching the viewer's
// clipboard.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/image.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/e2e/frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
using vz::testing::PulseServer;
using vz::testing::XObserver;

// "NAME=value ..." for a shell command line.
std::string env_prefix(const std::map<std::string, std::string>& env) {
    std::string out;
    for (auto& [k, v] : env) out += k + "='" + v + "' ";
    return out;
}

class RemoteControlMoreE2E : public ::testing::Test {
  protected:
    // Splits the 640 x 480 screen of `xvfb` into the monitors LEFT and RIGHT, 320 pixels wide.
    static void split_screen(const XvfbServer& xvfb) {
        const std::string d = "DISPLAY=" + xvfb.display() + " ";
        int status = -1;
        run_capture(d + "xrandr --setmonitor LEFT 320/85x480/127+0+0 none 2>&1", &status);
        ASSERT_EQ(status, 0);
        run_capture(d + "xrandr --setmonitor RIGHT 320/85x480/127+320+0 none 2>&1", &status);
        ASSERT_EQ(status, 0);
        const std::string monitors = run_capture(d + "xrandr --listmonitors");
        ASSERT_NE(monitors.find("RIGHT"), std::string::npos) << monitors;
    }

    // The index of the display named `name` in the host's list.
    static std::optional<uint32_t> display_index(Backend& host, const std::string& name) {
        const Json displays = host.call("list_displays")["ok"];
        for (const auto& disp : displays)
            if (disp["name"] == name) return disp["index"].get<uint32_t>();
        return std::nullopt;
    }

    // The handle of the host's window titled `title` in its window list.
    static std::optional<int64_t> window_handle(Backend& host, const std::string& title) {
        const Json windows = host.call("list_windows")["ok"];
        for (const auto& w : windows)
            if (w["title"] == title) return w["handle"].get<int64_t>();
        return std::nullopt;
    }

    TempDir host_home_;
    TempDir viewer_home_;
    TempDir files_;
};

TEST_F(RemoteControlMoreE2E, PointerLandsOnTheSecondMonitorOfTheHostScreen) {
    XvfbServer xvfb(640, 480);
    ASSERT_NO_FATAL_FAILURE(split_screen(xvfb));

    XObserver x(xvfb.display(), 640, 480);
    ASSERT_TRUE(x.ok());
    Backend host(host_home_.path(), {{"DISPLAY", xvfb.display()}});
    Backend viewer(viewer_home_.path());

    // The host lists both monitors with their places on the screen.
    auto displays = host.call("list_displays")["ok"];
    ASSERT_TRUE(displays.is_array()) << displays.dump();
    std::optional<uint32_t> right;
    bool left = false;
    for (const auto& disp : displays) {
        if (disp["name"] == "RIGHT") {
            right = disp["index"].get<uint32_t>();
            EXPECT_EQ(disp["x"], 320) << disp.dump();
            EXPECT_EQ(disp["y"], 0) << disp.dump();
            EXPECT_EQ(disp["width"], 320) << disp.dump();
            EXPECT_EQ(disp["height"], 480) << disp.dump();
        }
        if (disp["name"] == "LEFT") left = true;
    }
    ASSERT_TRUE(right) << displays.dump();
    ASSERT_TRUE(left) << displays.dump();

    connect_and_confirm(host, viewer, start_host(host, {{"displayIndex", *right}}));
    for (auto [px, py] : {std::pair{10, 20}, std::pair{0, 0}, std::pair{319, 479},
                          std::pair{200, 333}}) {
        auto r = viewer.call("send_input", input("mouseMove", {{"x", px}, {"y", py}}));
        ASSERT_EQ(r["ok"], nullptr) << r.dump();
        EXPECT_TRUE(x.pointer_reaches(320 + px, py))
            << px << "," << py << " got " << x.pointer().first << "," << x.pointer().second;
    }
    // A position beyond the shared picture stays on the shared monitor.
    ASSERT_EQ(viewer.call("send_input", input("mouseMove", {{"x", 900}, {"y", 10}}))["ok"],
              nullptr);
    EXPECT_TRUE(x.pointer_reaches(639, 10));
    ASSERT_EQ(viewer.call("send_input", input("mouseMove", {{"x", -50}, {"y", 10}}))["ok"],
              nullptr);
    EXPECT_TRUE(x.pointer_reaches(320, 10));
}

TEST_F(RemoteControlMoreE2E, SwitchToAStillMonitorSendsItsPictureAndTakesTheInputAlong) {
    XvfbServer xvfb(640, 480);
    ASSERT_NO_FATAL_FAILURE(split_screen(xvfb));
    // Each monitor shows its own colour; nothing is drawn on LEFT after this.
    const Rgb red{0xc0, 0x30, 0x30}, blue{0x30, 0x30, 0xc0};
    XObserver left_pane(xvfb.display(), 320, 480, 0, 0);
    XObserver right_pane(xvfb.display(), 320, 480, 320, 0);
    ASSERT_TRUE(left_pane.ok() && right_pane.ok());
    left_pane.fill(0xc03030);
    right_pane.fill(0x3030c0);
    Backend host(host_home_.path(), {{"DISPLAY", xvfb.display()}});
    Backend viewer(viewer_home_.path());
    const auto left = display_index(host, "LEFT"), right = display_index(host, "RIGHT");
    ASSERT_TRUE(left && right);
    auto shows = [&](const Rgb& colour) {
        return viewer
            .wait_event("frame", 30s,
                        [&](const Json& p) {
                            auto f = decode_frame(p);
                            return f && f->width == 320 && f->height == 480 &&
                                   close_to(f->centre, colour);
                        })
            .has_value();
    };

    connect_and_confirm(host, viewer, start_host(host, {{"displayIndex", *right}}));
    ASSERT_TRUE(shows(blue)) << host.stderr_text();
    ASSERT_EQ(host.call("switch_display", {{"displayIndex", *left}})["ok"], nullptr);
    EXPECT_TRUE(shows(red)) << host.stderr_text();
    // Input goes where the picture comes from.
    ASSERT_EQ(viewer.call("send_input", input("mouseMove", {{"x", 100}, {"y", 50}}))["ok"],
              nullptr);
    EXPECT_TRUE(left_pane.pointer_reaches(100, 50))
        << left_pane.pointer().first << "," << left_pane.pointer().second;

    // A display the host does not have is refused once; the capture goes on with LEFT.
    host.stderr_text();
    ASSERT_EQ(host.call("switch_display", {{"displayIndex", 7}})["ok"], nullptr);
    std::string log;
    ASSERT_TRUE(eventually([&] {
        log += host.stderr_text();
        return log.find("display switch failed") != std::string::npos;
    })) << log;
    // Several turns of the capture loop later it has not been tried again.
    for (auto [rgb, colour] :
         {std::pair{0x30c030ul, Rgb{0x30, 0xc0, 0x30}}, std::pair{0xc03030ul, red},
          std::pair{0x30c030ul, Rgb{0x30, 0xc0, 0x30}}}) {
        left_pane.fill(rgb);
        EXPECT_TRUE(shows(colour)) << host.stderr_text();
    }
    log += host.stderr_text();
    size_t failures = 0;
    for (auto at = log.find("display switch failed"); at != std::string::npos;
         at = log.find("display switch failed", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << log;
    EXPECT_EQ(log.find("display switch successful"), std::string::npos) << log;
}

TEST_F(RemoteControlMoreE2E, InputToASharedWindowLandsOnTheWindowWhereverItIsNow) {
    XvfbServer xvfb(640, 400);
    XObserver win(xvfb.display(), 200, 150, 100, 50, "shared window");
    ASSERT_TRUE(win.ok());
    Backend host(host_home_.path(), {{"DISPLAY", xvfb.display()}});
    Backend viewer(viewer_home_.path());
    const auto handle = window_handle(host, "shared window");
    ASSERT_TRUE(handle) << host.stderr_text();
    connect_and_confirm(host, viewer, start_host(host, {{"windowHandle", *handle}}));

    // A point of the picture lands on the same point of the window, wherever the window is.
    struct Case {
        int window_x, window_y, picture_x, picture_y, screen_x, screen_y;
    };
    const Case cases[] = {
        {100, 50, 10, 20, 110, 70},
        {300, 200, 10, 20, 310, 220},
        {300, 200, 5000, 5000, 499, 349},  // clamped to the window
        {300, 200, -40, 7, 300, 207},
        // Partly off the screen, the picture is the window's visible part.
        {-50, 10, 10, 20, 10, 30},
    };
    for (const auto& c : cases) {
        win.move_to(c.window_x, c.window_y);
        auto r =
            viewer.call("send_input", input("mouseMove", {{"x", c.picture_x}, {"y", c.picture_y}}));
        ASSERT_EQ(r["ok"], nullptr) << r.dump();
        EXPECT_TRUE(win.pointer_reaches(c.screen_x, c.screen_y))
            << c.window_x << "," << c.window_y << ": " << c.picture_x << "," << c.picture_y
            << " got " << win.pointer().first << "," << win.pointer().second;
    }

    // A click after a move reaches the window at its own position.
    win.move_to(420, 120);
    for (int action : {1, 2}) {
        auto r = viewer.call(
            "send_input",
            input("mouseButton", {{"button", 1}, {"action", action}, {"x", 30}, {"y", 40}}));
        ASSERT_EQ(r["ok"], nullptr) << r.dump();
    }
    auto click = win.next(10s);
    ASSERT_TRUE(click) << host.stderr_text();
    EXPECT_EQ(click->type, ButtonPress);
    EXPECT_EQ(click->xbutton.x, 30);
    EXPECT_EQ(click->xbutton.y, 40);
    EXPECT_EQ(click->xbutton.x_root, 450);
}

// A shared window that is hidden, closed or wholly off the screen is told on both sides, and its
// picture comes again when it can be captured again.
TEST_F(RemoteControlMoreE2E, SharedWindowThatCannotBeCapturedIsToldOnBothSides) {
    XvfbServer xvfb(640, 400);
    auto win = std::make_unique<XObserver>(xvfb.display(), 200, 150, 100, 50, "shared window");
    ASSERT_TRUE(win->ok());
    Backend host(host_home_.path(), {{"DISPLAY", xvfb.display()}});
    Backend viewer(viewer_home_.path());
    const auto handle = window_handle(host, "shared window");
    ASSERT_TRUE(handle) << host.stderr_text();
    connect_and_confirm(host, viewer, start_host(host, {{"windowHandle", *handle}}));
    auto told = [&](const std::string& state) {
        auto is = [&](const Json& p) { return p["state"] == state; };
        EXPECT_TRUE(host.wait_event("shared-window", 20s, is)) << state << "\n"
                                                               << host.stderr_text();
        EXPECT_TRUE(viewer.wait_event("remote-picture", 20s, is)) << state << "\n"
                                                                  << viewer.stderr_text();
    };
    win->move_to(5000, 50);
    told("off-screen");
    win->move_to(300, 200);
    told("shown");
    win->unmap();
    told("hidden");
    win->map();
    told("shown");
    // The host session goes on after each: frames still arrive.
    const Json before = viewer.call("get_pipeline_metrics")["ok"];
    win->fill(0x336699);
    EXPECT_TRUE(eventually(
        [&] {
            return viewer.call("get_pipeline_metrics")["ok"]["frames_decoded"] >
                   before["frames_decoded"];
        },
        20s))
        << viewer.stderr_text();
    win.reset();  // closed
    told("hidden");
}

TEST_F(RemoteControlMoreE2E, TypedKeysGiveTheirCharactersWithShiftAndBeyondTheKeymap) {
    XvfbServer xvfb(320, 240);
    XObserver x(xvfb.display(), 320, 240);
    ASSERT_TRUE(x.ok());
    Backend host(host_home_.path(), {{"DISPLAY", xvfb.display()}});
    Backend viewer(viewer_home_.path());
    connect_and_confirm(host, viewer, start_host(host));

    auto key = [&](int vk, int action, int modifiers) {
        auto r = viewer.call("send_input", input("key", {{"keyCode", vk},
                                                         {"scanCode", vk},
                                                         {"modifiers", modifiers},
                                                         {"action", action}}));
        ASSERT_EQ(r["ok"], nullptr) << r.dump();
    };
    auto next_of = [&](int type) -> std::optional<XEvent> {
        for (;;) {
            auto ev = x.next(10s);
            if (!ev) return std::nullopt;
            if (ev->type == type) return ev;
        }
    };
    auto text_of = [](XEvent ev) {
        char buf[32] = {};
        KeySym sym = NoSymbol;
        int n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
        return std::pair{std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), sym};
    };

    // Shift, then "A" with the shift modifier, as a browser's keydown sends them.
    key(0x10, 1, 1);
    auto shift = next_of(KeyPress);
    ASSERT_TRUE(shift) << host.stderr_text();
    key('A', 1, 1);
    auto upper = next_of(KeyPress);
    ASSERT_TRUE(upper) << host.stderr_text();
    auto [text, sym] = text_of(*upper);
    EXPECT_EQ(text, "A");
    EXPECT_EQ(sym, static_cast<KeySym>(XK_A));
    key('A', 2, 1);
    key(0x10, 2, 0);
    // Without shift the same key is lower case again.
    key('A', 1, 0);
    auto lower = next_of(KeyPress);
    ASSERT_TRUE(lower);
    EXPECT_EQ(text_of(*lower).first, "a");
    key('A', 2, 0);

    // F23 has no keycode in this server's keymap; it still arrives as F23.
    Display* probe = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(XKeysymToKeycode(probe, XK_F23), 0) << "the keymap already has F23";
    XCloseDisplay(probe);
    key(0x86, 1, 0);
    auto f23 = next_of(KeyPress);
    ASSERT_TRUE(f23) << host.stderr_text();
    EXPECT_EQ(x.keysym_of(f23->xkey.keycode), static_cast<KeySym>(XK_F23));
    key(0x86, 2, 0);
    auto f23_up = next_of(KeyRelease);
    ASSERT_TRUE(f23_up);
    EXPECT_EQ(f23_up->xkey.keycode, f23->xkey.keycode);
}

// The strongest frequency between 100 Hz and 5 kHz (10 Hz steps) over the loudest 100 ms of
// 48 kHz mono samples, and that window's RMS.
std::pair<double, double> dominant_frequency(const std::vector<int16_t>& s) {
    constexpr size_t kWindow = 4800;
    if (s.size() < kWindow) return {0, 0};
    size_t best_at = 0;
    double best_rms = -1;
    for (size_t at = 0; at + kWindow <= s.size(); at += kWindow / 2) {
        double sum = 0;
        for (size_t i = at; i < at + kWindow; ++i) sum += double(s[i]) * s[i];
        double rms = std::sqrt(sum / kWindow);
        if (rms > best_rms) best_rms = rms, best_at = at;
    }
    double peak_f = 0, peak_p = -1;
    for (double f = 100; f <= 5000; f += 10) {
        // Goertzel.
        const double w = 2 * M_PI * f / 48000.0, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = best_at; i < best_at + kWindow; ++i) {
            double s0 = s[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        double p = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (p > peak_p) peak_p = p, peak_f = f;
    }
    return {peak_f, best_rms};
}

TEST_F(RemoteControlMoreE2E, ToneOnTheHostIsHeardAtItsPitchOnTheViewer) {
    XvfbServer xvfb(320, 240);
    PulseServer host_pulse;
    PulseServer viewer_pulse;
    auto host_env = host_pulse.client_env();
    host_env["DISPLAY"] = xvfb.display();
    Backend host(host_home_.path(), host_env);
    Backend viewer(viewer_home_.path(), viewer_pulse.client_env());
    connect_and_confirm(host, viewer, start_host(host));
    ASSERT_EQ(host.call("toggle_audio", {{"enabled", true}})["ok"], nullptr);

    // A 1 kHz tone on the host's default output, long enough for the checks below. Its
    // programs keep away from the test's output: if the test dies before it stops them, they
    // must not hold the runner's pipe open.
    Process::Options tone;
    tone.args = {"/bin/sh", "-c",
                 "exec >/dev/null 2>&1; sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 120 "
                 "sine 1000 vol 0.5 | pacat --raw --format=s16le --rate=48000 --channels=2"};
    tone.env = host_pulse.client_env();
    Process player(std::move(tone));

    const fs::path rec = fs::path(files_.path()) / "heard.raw";
    const std::string record = env_prefix(viewer_pulse.client_env()) +
                               "timeout 2 parec -d @DEFAULT_MONITOR@ --raw --format=s16le "
                               "--rate=48000 --channels=1 > '" + rec.string() + "' 2>/dev/null";
    std::pair<double, double> heard{0, 0};
    EXPECT_TRUE(eventually(
        [&] {
            run_capture(record);
            const std::string bytes = read_file(rec);
            std::vector<int16_t> samples(bytes.size() / 2);
            if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
            heard = dominant_frequency(samples);
            return heard.second > 1000 && std::abs(heard.first - 1000) <= 20;
        },
        60s))
        << "peak " << heard.first << " Hz at rms " << heard.second << "\n"
        << host.stderr_text() << viewer.stderr_text();
    player.signal(SIGKILL);
}

// Whether the host really sends audio: not where its capture cannot start (no sound server),
// whatever the switch says.
TEST_F(RemoteControlMoreE2E, HostWhoseAudioCaptureCannotStartReportsAudioUnavailable) {
    for (bool sound_server : {true, false}) {
        SCOPED_TRACE(sound_server ? "with a sound server" : "without a sound server");
        TempDir host_home, viewer_home;
        XvfbServer xvfb(320, 240);
        std::optional<PulseServer> pulse;
        std::map<std::string, std::string> host_env{{"DISPLAY", xvfb.display()}};
        if (sound_server) {
            pulse.emplace();
            host_env = pulse->client_env();
            host_env["DISPLAY"] = xvfb.display();
        } else {
            host_env["PULSE_SERVER"] = "unix:" + host_home.path() + "/no-sound-server";
        }
        Backend host(host_home.path(), host_env);
        Backend viewer(viewer_home.path());
        EXPECT_EQ(host.call("get_audio_available")["ok"], true);  // no session yet
        connect_and_confirm(host, viewer, start_host(host));
        const std::string started =
            sound_server ? "audio capture started" : "audio capture init failed";
        ASSERT_TRUE(
            eventually([&] { return host.stderr_text().find(started) != std::string::npos; }, 30s))
            << host.stderr_text();
        EXPECT_EQ(host.call("get_audio_available")["ok"], sound_server) << host.stderr_text();
        EXPECT_EQ(host.call("get_audio_enabled")["ok"], true);  // the switch itself is unchanged
    }
}

TEST_F(RemoteControlMoreE2E, ImageCopiedOnTheHostReachesTheViewerAndDoesNotEchoBack) {
    XvfbServer host_x(320, 240);
    XvfbServer viewer_x(320, 240);
    Backend host(host_home_.path(), {{"DISPLAY", host_x.display()}});
    Backend viewer(viewer_home_.path(), {{"DISPLAY", viewer_x.display()}});
    connect_and_confirm(host, viewer, start_host(host));
    ASSERT_EQ(host.call("toggle_clipboard_sync", {{"enabled", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("toggle_clipboard_sync", {{"enabled", true}})["ok"], nullptr);

    const fs::path png = fs::path(files_.path()) / "copied.png";
    // A 48x32 picture with a different colour at every pixel, written as a PNG.
    vz::clipboard::RgbaImage picture{48, 32, {}};
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x)
            picture.pixels.insert(picture.pixels.end(),
                                  {static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 7),
                                   static_cast<uint8_t>((x ^ y) * 3), 255});
    auto encoded = vz::clipboard::image::encode_png(picture);
    ASSERT_TRUE(encoded.has_value());
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded->data()), static_cast<std::streamsize>(encoded->size()));
    // The pixels, whatever the encoding of the PNG that carries them ("" when unreadable).
    auto pixels_of = [](const std::string& file) -> std::string {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto image = vz::clipboard::image::decode_png(bytes);
        if (!image) return {};
        return std::to_string(image->width) + "x" + std::to_string(image->height) + ":" +
               std::string(image->pixels.begin(), image->pixels.end());
    };
    const std::string want = pixels_of(png.string());
    ASSERT_FALSE(want.empty());

    // The test's xclip owns the host's clipboard and serves the image until it is replaced.
    Process::Options own;
    own.args = {"xclip", "-selection", "clipboard", "-t", "image/png", "-i", "-quiet",
                png.string()};
    own.env = {{"DISPLAY", host_x.display()}};
    own.pipe_stdout = own.pipe_stderr = true;
    Process owner(std::move(own));

    const fs::path got = fs::path(files_.path()) / "pasted.png";
    auto paste_image = [&](const std::string& display) {
        int st = -1;
        run_capture("DISPLAY=" + display + " timeout 5 xclip -selection clipboard -t image/png "
                    "-o > '" + got.string() + "' 2>/dev/null",
                    &st);
        return st == 0 && fs::file_size(got) > 0;
    };
    EXPECT_TRUE(eventually(
        [&] { return paste_image(viewer_x.display()) && pixels_of(got.string()) == want; }, 60s))
        << viewer.stderr_text() << host.stderr_text();
    const std::string targets = run_capture("DISPLAY=" + viewer_x.display() +
                                            " timeout 5 xclip -selection clipboard -t TARGETS -o");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;

    // The viewer's copy does not come back to replace the host's: the test's xclip keeps the
    // ownership (it would exit on losing it) and the host still pastes the same bytes.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(owner.running()) << host.stderr_text();
    ASSERT_TRUE(paste_image(host_x.display()));
    EXPECT_EQ(read_file(got), read_file(png));
}

}  // namespace
