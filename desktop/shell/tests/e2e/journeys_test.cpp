// Journeys through two real windows: one person hosts, another connects by address, and each
// test checks what the other window shows or what the host's desktop receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "codec/h264_decoder.hpp"
#include "core/recording.hpp"

// Xlib's macros come after the program's own headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "desktop/shell/tests/e2e/two_windows.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using testing::button_xpath;
using testing::click_button;
using testing::page_text;
using testing::poll_until;
using testing::TwoWindows;
using testing::wait_text;
using testing::WdJson;
namespace fs = std::filesystem;

// A host pixel the host's own window does not cover: its display is larger than the window.
constexpr int kBareX = 1450;
constexpr int kBareY = 900;

// The viewer window's home screen and nothing of a session.
bool at_home(testing::WebDriverSession& wd) {
    return poll_until([&] {
        return wd.find("//*[@data-testid='home-screen']") &&
               !wd.find("//canvas[@data-testid='remote-screen']");
    });
}

// True when `xpath` finds nothing in the window for the whole of `span` (checked every 100 ms).
bool stays_absent(testing::WebDriverSession& wd, const std::string& xpath,
                  std::chrono::milliseconds span) {
    return !poll_until([&] { return wd.find(xpath).has_value(); }, span);
}

TEST(Journeys, HostAndConnectByAddressWithBothFingerprintDialogs) {
    TwoWindows w;
    const std::string host_fp = testing::own_fingerprint(w.host.wd());
    const std::string viewer_fp = testing::own_fingerprint(w.viewer.wd());
    ASSERT_FALSE(host_fp.empty());
    ASSERT_FALSE(viewer_fp.empty());

    w.host_and_connect();
    // Each dialog showed the other side's fingerprint, as its home screen shows it.
    EXPECT_EQ(w.host_fingerprint_seen, viewer_fp);
    EXPECT_EQ(w.viewer_fingerprint_seen, host_fp);

    // The viewer shows the host's screen at its size, and what changes on it.
    std::optional<testing::CanvasSample> shown;
    ASSERT_TRUE(poll_until([&] {
        return (shown = testing::canvas_sample(w.viewer.wd())).has_value();
    })) << w.logs();
    EXPECT_EQ(shown->width, w.host.width());
    EXPECT_EQ(shown->height, w.host.height());
    w.host.paint("#1e90c8");
    EXPECT_TRUE(w.viewer_shows(kBareX, kBareY, {0x1e, 0x90, 0xc8})) << w.logs();
}

// The next `count` button events on the host's display, all of `button`, presses and releases
// taking turns.
void expect_clicks(vz::testing::XObserver& x, unsigned button, int count, const char* what) {
    for (int i = 0; i < 2 * count; ++i) {
        auto ev = x.next(20s);
        ASSERT_TRUE(ev) << what << ": event " << i << " never came";
        EXPECT_EQ(ev->type, i % 2 == 0 ? ButtonPress : ButtonRelease) << what;
        EXPECT_EQ(ev->xbutton.button, button) << what;
    }
}

// The person's mouse and keyboard are real X input on the viewer's display.
TEST(Journeys, PointerClicksKeysAndWheelReachTheHostsDesktop) {
    TwoWindows w;
    w.host_and_connect();
    auto x = w.host.observe();
    ASSERT_TRUE(poll_until([&] { return testing::canvas_sample(w.viewer.wd()).has_value(); }));
    auto over = [&](int hx, int hy) {
        auto [vx, vy] = w.viewer_point(hx, hy);
        return "mousemove " + std::to_string(vx) + " " + std::to_string(vy);
    };

    // The pointer follows to the same host pixel (within the picture's scaling).
    auto near = [&](int want_x, int want_y) {
        return poll_until([&] {
            auto [px, py] = x->pointer();
            return std::abs(px - want_x) <= 2 && std::abs(py - want_y) <= 2;
        });
    };
    w.viewer.xdotool(over(300, 200));
    EXPECT_TRUE(near(300, 200)) << "pointer at " << x->pointer().first << ","
                                << x->pointer().second;
    w.viewer.xdotool(over(700, 450));
    EXPECT_TRUE(near(700, 450));

    // A left click and a right click, where the pointer is.
    w.viewer.xdotool(over(640, 400) + " click 1");
    expect_clicks(*x, 1, 1, "left click");
    w.viewer.xdotool("click 3");
    expect_clicks(*x, 3, 1, "right click");

    // Ctrl+Shift+K: the modifiers go down first and hold while the key is pressed; all three
    // are let go.
    w.viewer.xdotool("key ctrl+shift+k");
    std::vector<KeySym> pressed, released;
    unsigned k_state = 0;
    while (pressed.size() + released.size() < 6) {
        auto ev = x->next(20s);
        ASSERT_TRUE(ev) << "key events so far: " << pressed.size() << "+" << released.size();
        KeySym sym = x->keysym_of(ev->xkey.keycode);
        (ev->type == KeyPress ? pressed : released).push_back(sym);
        if (ev->type == KeyPress && sym == XK_k) k_state = ev->xkey.state;
    }
    EXPECT_EQ(pressed, (std::vector<KeySym>{XK_Control_L, XK_Shift_L, XK_k}));
    std::sort(released.begin(), released.end());
    std::sort(pressed.begin(), pressed.end());
    EXPECT_EQ(released, pressed);
    EXPECT_EQ(k_state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
    EXPECT_FALSE(x->any_key_down());

    // The wheel (X buttons 4 to 7 on the viewer's display): turned towards the person scrolls
    // the host down (button 5), away up (4), to the right right (7), to the left left (6).
    // One notch is one notch on the host: the next notch (and, after the last, a left click)
    // comes right after it.
    for (unsigned notch : {5u, 4u, 7u, 6u}) {
        w.viewer.xdotool("click " + std::to_string(notch));
        expect_clicks(*x, notch, 1, ("wheel button " + std::to_string(notch)).c_str());
    }
    w.viewer.xdotool("click 1");
    expect_clicks(*x, 1, 1, "left click after the wheel");
}

TEST(Journeys, ViewersCardListsTheViewerAndKickEndsItsSession) {
    TwoWindows w;
    w.host_and_connect();
    auto& host = w.host.wd();
    // The card counts the viewer from the moment it is accepted and names it by its address.
    EXPECT_TRUE(poll_until([&] {
        auto count = testing::text_of(host, "//*[@data-testid='viewer-count']");
        return count && *count == "1 / 5";
    })) << page_text(host);
    auto card = host.execute(
        "return document.querySelector(\"[data-testid='viewers-card']\").textContent;");
    EXPECT_NE(card.get<std::string>().find("127.0.0.1:"), std::string::npos) << card;
    EXPECT_EQ(card.get<std::string>().find("No viewers connected"), std::string::npos) << card;

    // Both windows' screens show their pages as they are: the host's figures, redrawn every
    // second, and the viewer's picture of the host's screen. A window repaints only what changed,
    // so a part it failed to repaint would stay behind on the screen.
    for (auto* window : {&w.host, &w.viewer}) {
        double shown = 0;
        EXPECT_TRUE(poll_until([&] { return (shown = window->screen_shows_page()) >= 0.999; }, 10s))
            << (window == &w.host ? "host" : "viewer") << ": " << shown * 100
            << " % of the page on the screen";
    }

    click_button(host, "Kick");
    EXPECT_TRUE(wait_text(host, "No viewers connected")) << page_text(host);
    EXPECT_EQ(testing::text_of(host, "//*[@data-testid='viewer-count']"), "0 / 5");
    // The host ended the viewer's session: its window goes home rather than reconnecting, so
    // the host is not asked about the same viewer again (a reconnection would ask within
    // seconds of the viewer noticing the end).
    EXPECT_TRUE(at_home(w.viewer.wd())) << page_text(w.viewer.wd()) << w.logs();
    EXPECT_TRUE(wait_text(w.viewer.wd(), "The host ended the session and removed you from it."))
        << page_text(w.viewer.wd());
    EXPECT_TRUE(stays_absent(w.viewer.wd(), "//*[@data-testid='reconnect-overlay']", 5s))
        << page_text(w.viewer.wd());
    EXPECT_TRUE(stays_absent(host, "//*[@role='dialog' and .//*[@data-testid='fp-value']]", 1s))
        << page_text(host) << w.logs();
    EXPECT_TRUE(at_home(w.viewer.wd())) << page_text(w.viewer.wd());
}

// Sends a chat message from a window's open chat panel.
void say(testing::WebDriverSession& wd, const std::string& text) {
    std::string input = wd.wait_for("//*[@data-testid='chat-panel']//input");
    wd.type(input, text);
    testing::click_when_ready(wd, "//*[@data-testid='chat-panel']" + button_xpath("Send"));
}

bool chat_shows(testing::WebDriverSession& wd, const std::string& text) {
    return poll_until([&] {
        auto log = testing::text_of(wd, "//*[@data-testid='chat-log']");
        return log && log->find(text) != std::string::npos;
    });
}

TEST(Journeys, ChatAndClipboardTextCrossBothWays) {
    TwoWindows w;
    w.host_and_connect();
    auto& host = w.host.wd();
    auto& viewer = w.viewer.wd();

    // Chat is a log of each side's own lines (it does not travel to the peer): what each
    // person sends from the open panel shows there.
    click_button(viewer, "Chat");
    click_button(host, "Chat");
    say(viewer, "hello from the viewer");
    EXPECT_TRUE(chat_shows(viewer, "hello from the viewer")) << page_text(viewer) << w.logs();
    say(host, "and hello from the host");
    EXPECT_TRUE(chat_shows(host, "and hello from the host")) << page_text(host) << w.logs();

    // Text copied on one machine is what a paste gives on the other.
    w.host.copy_text("copied on the host");
    EXPECT_TRUE(poll_until([&] { return w.viewer.pasted_text() == "copied on the host"; }))
        << w.logs();
    w.viewer.copy_text("copied on the viewer");
    EXPECT_TRUE(poll_until([&] { return w.host.pasted_text() == "copied on the viewer"; }))
        << w.logs();
}

// The key frames and pictures of a recording file, read back by the program's own reader and
// decoded by its own decoder; the size of the first picture.
struct Played {
    std::string error;
    int key_frames = 0;
    int pictures = 0;
    uint32_t width = 0, height = 0;
};

Played play(const fs::path& file) {
    Played p;
    std::ifstream in(file, std::ios::binary);
    auto reader = core::RecordingReader::open(in);
    if (!reader) return {.error = "not a recording: " + reader.error().text()};
    auto decoder = codec::H264Decoder::create();
    if (!decoder) return {.error = "no decoder: " + decoder.error().text()};
    for (;;) {
        auto entry = reader->next();
        if (!entry) return {.error = entry.error().text()};
        if (!*entry) break;
        if ((*entry)->kind == core::kRecordKindMarker) continue;
        if ((*entry)->kind == core::kRecordKindKeyFrame)
            ++p.key_frames;
        else if (p.key_frames == 0)
            return {.error = "a picture before the first key frame"};
        codec::EncodedFrame f;
        f.data = capture::SharedBuffer::copy_of((*entry)->payload);
        f.timestamp_us = (*entry)->timestamp;
        f.is_keyframe = (*entry)->kind == core::kRecordKindKeyFrame;
        auto picture = (*decoder)->decode(f);
        if (!picture) return {.error = "undecodable picture: " + picture.error().text()};
        if (++p.pictures == 1) {
            p.width = picture->width;
            p.height = picture->height;
        }
    }
    return p;
}

// The one recording file in a data folder.
std::optional<fs::path> recording_in(const fs::path& data_dir) {
    std::optional<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir / "recordings", ec))
        if (e.is_regular_file()) {
            if (found) return std::nullopt;
            found = e.path();
        }
    return found;
}

TEST(Journeys, QualityPauseResumeAndARecordingThatPlaysBack) {
    TwoWindows w;
    w.host.paint("#204060");
    w.host_and_connect();
    auto& host = w.host.wd();
    auto& viewer = w.viewer.wd();
    ASSERT_TRUE(w.viewer_shows(kBareX, kBareY, {0x20, 0x40, 0x60})) << w.logs();

    // The host lowers the quality; the picture keeps coming.
    std::string select = host.wait_for("//select[@aria-label='Quality']");
    host.click(select);
    host.click(host.wait_for("//select[@aria-label='Quality']/option[@value='low']"));
    EXPECT_TRUE(poll_until([&] {
        return testing::invoke(host, "get_quality").value("value", WdJson()) == "low";
    })) << page_text(host);
    w.host.paint("#806020");
    EXPECT_TRUE(w.viewer_shows(kBareX, kBareY, {0x80, 0x60, 0x20})) << w.logs();

    // The viewer records what it receives while the host's screen changes.
    click_button(viewer, "Start Recording");
    ASSERT_TRUE(viewer.find(button_xpath("Stop Recording")).has_value() || poll_until([&] {
                    return viewer.find(button_xpath("Stop Recording")).has_value();
                }));
    w.host.paint("#e0e0e0");
    EXPECT_TRUE(w.viewer_shows(kBareX, kBareY, {0xe0, 0xe0, 0xe0})) << w.logs();

    // Paused, the viewer's picture stands still; resumed, it follows again.
    click_button(viewer, "Pause (Ctrl+Shift+P)");
    ASSERT_TRUE(
        poll_until([&] { return viewer.find(button_xpath("Resume (Ctrl+Shift+P)")).has_value(); }));
    w.host.paint("#10a010");
    EXPECT_FALSE(w.viewer_shows(kBareX, kBareY, {0x10, 0xa0, 0x10}, 3s));
    click_button(viewer, "Resume (Ctrl+Shift+P)");
    EXPECT_TRUE(w.viewer_shows(kBareX, kBareY, {0x10, 0xa0, 0x10})) << w.logs();

    click_button(viewer, "Stop Recording");
    ASSERT_TRUE(
        poll_until([&] { return viewer.find(button_xpath("Start Recording")).has_value(); }));
    std::optional<fs::path> file;
    ASSERT_TRUE(poll_until([&] { return (file = recording_in(w.viewer.data_dir())).has_value(); }))
        << w.logs();
    Played p = play(*file);
    EXPECT_EQ(p.error, "");
    EXPECT_GE(p.key_frames, 1);
    EXPECT_GE(p.pictures, 2);
    EXPECT_EQ(p.width, static_cast<uint32_t>(w.host.width()));
    EXPECT_EQ(p.height, static_cast<uint32_t>(w.host.height()));
}

TEST(Journeys, DisconnectFromEitherSideReturnsBothWindowsHome) {
    TwoWindows w;
    // The viewer ends it: its window goes home, the host's waits for the next viewer.
    w.host_and_connect();
    click_button(w.viewer.wd(), "Disconnect");
    EXPECT_TRUE(at_home(w.viewer.wd())) << page_text(w.viewer.wd());
    EXPECT_TRUE(wait_text(w.host.wd(), "Waiting for viewer")) << page_text(w.host.wd());
    // Stop Hosting ends it from the host's side: both windows go home.
    click_button(w.host.wd(), "Stop Hosting");
    EXPECT_TRUE(at_home(w.host.wd())) << page_text(w.host.wd()) << w.logs();

    // The host stops hosting in the middle of a session: both windows go home, the viewer's
    // without trying to reconnect to the host that ended it.
    w.host_and_connect();
    click_button(w.host.wd(), "Stop Hosting");
    EXPECT_TRUE(at_home(w.host.wd())) << page_text(w.host.wd()) << w.logs();
    EXPECT_TRUE(at_home(w.viewer.wd())) << page_text(w.viewer.wd()) << w.logs();
    EXPECT_TRUE(wait_text(w.viewer.wd(), "The host ended the session: it stopped hosting."))
        << page_text(w.viewer.wd());
    EXPECT_TRUE(stays_absent(w.viewer.wd(), "//*[@data-testid='reconnect-overlay']", 3s))
        << page_text(w.viewer.wd());
}

}  // namespace
}  // namespace vz::shell
