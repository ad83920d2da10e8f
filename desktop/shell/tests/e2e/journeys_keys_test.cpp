// Keys through two real windows: the person's keyboard is real X input on the viewer's display
// (XTest, by keycode, as a keyboard gives it) and the host's desktop records what it receives.
// Every key arrives as the key that was pressed, and nothing stays held on the host when the
// viewer's window loses the focus or a lock key changes what a held key means.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Xlib's macros come after the program's own headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XKBstr.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop/shell/tests/e2e/two_windows.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using testing::poll_until;
using testing::TwoWindows;
using vz::testing::XObserver;

// The viewer's keyboard and mouse: XTest events on its display, keys named by the keysym of
// their first level (the physical key that carries it there), so a key like the ISO key is
// pressed as itself and not as another key with Shift.
class Keyboard {
  public:
    explicit Keyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("cannot open " + display);
    }
    ~Keyboard() { XCloseDisplay(display_); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    unsigned keycode(KeySym sym) {
        int min = 0, max = 0;
        XDisplayKeycodes(display_, &min, &max);
        for (int k = min; k <= max; ++k)
            if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(k), 0, 0) == sym)
                return static_cast<unsigned>(k);
        throw std::runtime_error("no key carries keysym " + std::string(XKeysymToString(sym)));
    }
    // The keycode of the physical key with that XKB name ("AC10": right of L), whatever the
    // layout puts on it.
    unsigned keycode_named(const std::string& name) {
        unsigned found = 0;
        if (XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd)) {
            if (XkbGetNames(display_, XkbKeyNamesMask, xkb) == Success && xkb->names)
                for (int k = xkb->min_key_code; k <= xkb->max_key_code && !found; ++k)
                    if (name == std::string(xkb->names->keys[k].name,
                                            strnlen(xkb->names->keys[k].name, XkbKeyNameLength)))
                        found = static_cast<unsigned>(k);
            XkbFreeKeyboard(xkb, 0, True);
        }
        if (!found) throw std::runtime_error("no key is named " + name);
        return found;
    }
    void key_named(const std::string& name, bool down) {
        XTestFakeKeyEvent(display_, keycode_named(name), down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void down(KeySym sym) { key(sym, true); }
    void up(KeySym sym) { key(sym, false); }
    void tap(KeySym sym) {
        down(sym);
        up(sym);
    }
    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    void click(unsigned b) {
        button(b, true);
        button(b, false);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(display_, b, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    // The keyboard follows the pointer again (the test server's state before anything took the
    // focus): the window under the pointer gets the keys.
    void focus_follows_pointer() {
        XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }

  private:
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, keycode(sym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    Display* display_;
};

struct KeyEvent {
    bool press = false;
    unsigned keycode = 0;
    unsigned state = 0;
};

// The host's key events up to and including the release of `last`; nothing when that release
// does not come.
std::optional<std::vector<KeyEvent>> host_keys_until_release_of(XObserver& host, KeySym last) {
    std::vector<KeyEvent> seen;
    for (;;) {
        auto ev = host.next(20s);
        if (!ev) return std::nullopt;
        if (ev->type != KeyPress && ev->type != KeyRelease) continue;
        seen.push_back({ev->type == KeyPress, ev->xkey.keycode, ev->xkey.state});
        if (ev->type == KeyRelease && host.keysym_of(ev->xkey.keycode) == last) return seen;
    }
}

std::string describe(XObserver& host, const std::vector<KeyEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        const char* name = XKeysymToString(host.keysym_of(e.keycode));
        out += std::string(e.press ? "+" : "-") + (name ? name : "?") + "(" +
               std::to_string(e.keycode) + ") ";
    }
    return out;
}

struct KeyAndButton {
    bool key = false;
    bool button = false;
};
// Waits until the host has seen a press (or, with `press` false, a release) of the key `sym` and
// of the button `button`; which of them it saw.
KeyAndButton host_gets_key_and_button(XObserver& host, bool press, KeySym sym, unsigned button) {
    KeyAndButton seen;
    poll_until([&] {
        while (auto ev = host.next(100ms)) {
            if (ev->type == (press ? KeyPress : KeyRelease) &&
                host.keysym_of(ev->xkey.keycode) == sym)
                seen.key = true;
            if (ev->type == (press ? ButtonPress : ButtonRelease) && ev->xbutton.button == button)
                seen.button = true;
        }
        return seen.key && seen.button;
    });
    return seen;
}

TEST(KeyJourneys, EveryKeyArrivesAsItselfAndNothingStaysHeldOnTheHost) {
    TwoWindows w;
    w.host_and_connect();
    auto host = w.host.observe();
    ASSERT_TRUE(poll_until([&] { return testing::canvas_sample(w.viewer.wd()).has_value(); }))
        << w.logs();
    Keyboard viewer(w.viewer.display());
    auto [px, py] = w.viewer_point(640, 400);
    viewer.move(px, py);  // the picture takes the keyboard when the pointer enters it

    // Right Ctrl, right Alt, the Windows key and the ISO key between left Shift and Z reach the
    // host as those keys, not as their left-hand twins, nothing or the comma.
    struct Case {
        KeySym pressed;
        std::vector<KeySym> arrives;  // the first level of the host's key, any of these
    };
    const Case cases[] = {{XK_Control_R, {XK_Control_R}},
                          {XK_Alt_R, {XK_Alt_R, XK_ISO_Level3_Shift}},
                          {XK_Super_L, {XK_Super_L}},
                          {XK_less, {XK_less}}};
    for (const auto& c : cases) {
        const std::string name = XKeysymToString(c.pressed);
        viewer.tap(c.pressed);
        // A letter after each key marks the end of what it sent.
        viewer.tap(XK_z);
        auto got = host_keys_until_release_of(*host, XK_z);
        ASSERT_TRUE(got) << name << ": the host received nothing\n" << w.logs();
        if (got->size() != 4) {
            ADD_FAILURE() << name << " arrived as " << describe(*host, *got);
            continue;
        }
        // The key's press comes first; its release may come after the marker's press.
        const KeyEvent& press = (*got)[0];
        const KeySym first = host->keysym_of(press.keycode);
        const bool as_itself =
            std::find(c.arrives.begin(), c.arrives.end(), first) != c.arrives.end();
        const bool released = std::any_of(got->begin(), got->end(), [&](const KeyEvent& e) {
            return !e.press && e.keycode == press.keycode;
        });
        EXPECT_TRUE(as_itself && press.press && released)
            << name << " arrived as " << describe(*host, *got);
    }
    EXPECT_FALSE(host->any_key_down());

    // Shift and the left button held on the picture; another window takes the viewer's
    // keyboard (the person went to another program) and both are let go there: the host lets
    // go of them too, and "abc" typed back on the picture arrives in small letters.
    viewer.down(XK_Shift_L);
    viewer.button(1, true);
    auto pressed = host_gets_key_and_button(*host, true, XK_Shift_L, 1);
    ASSERT_TRUE(pressed.key && pressed.button)
        << "pressed on the host: Shift " << pressed.key << ", button " << pressed.button << "\n"
        << w.logs();
    {
        XObserver elsewhere(w.viewer.display(), 40, 40);  // takes the focus
        ASSERT_TRUE(elsewhere.ok());
        auto released = host_gets_key_and_button(*host, false, XK_Shift_L, 1);
        EXPECT_TRUE(released.key && released.button)
            << "the host still holds: Shift " << !released.key << ", button " << !released.button
            << "\n"
            << host->pointer_state();
        viewer.up(XK_Shift_L);
        viewer.button(1, false);
    }
    viewer.focus_follows_pointer();
    viewer.move(px + 1, py);
    for (KeySym k : {XK_a, XK_b, XK_c}) viewer.tap(k);
    auto typed = host_keys_until_release_of(*host, XK_c);
    ASSERT_TRUE(typed) << "abc never arrived\n" << w.logs();
    std::string letters;
    for (const auto& e : *typed) {
        if (!e.press) continue;
        letters += XKeysymToString(host->keysym_of(e.keycode));
        if (e.state & ShiftMask) letters += "(with Shift)";
    }
    EXPECT_EQ(letters, "abc") << describe(*host, *typed);
    EXPECT_FALSE(host->any_key_down());

    // Keypad 1 held with NumLock off (End), NumLock pressed, keypad 1 let go (now the digit):
    // the host lets go of the key it pressed, and no key stays down there.
    viewer.down(XK_KP_End);
    viewer.tap(XK_Num_Lock);
    viewer.up(XK_KP_End);
    viewer.tap(XK_z);
    auto numlock = host_keys_until_release_of(*host, XK_z);
    ASSERT_TRUE(numlock) << w.logs();
    std::vector<unsigned> held;
    for (const auto& e : *numlock) {
        if (e.press)
            held.push_back(e.keycode);
        else
            std::erase(held, e.keycode);
    }
    EXPECT_TRUE(held.empty()) << "left down: " << describe(*host, *numlock);
    EXPECT_FALSE(host->any_key_down()) << describe(*host, *numlock);
    viewer.tap(XK_Num_Lock);  // both sides back to NumLock off
}

// What a key press on the host types under the host's layout (its keysym with the modifiers and
// the level-3 shift that are down), as a program there reads it.
KeySym typed_keysym(XEvent& ev) {
    char text[16];
    KeySym sym = NoSymbol;
    XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
    return sym;
}

// The pixels of a part of a display's screen.
std::vector<unsigned long> screen_pixels(const std::string& display, int x, int y, int w, int h) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), AllPlanes, ZPixmap)) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) out.push_back(XGetPixel(img, i, j));
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

// A person with a Turkish keyboard on a host with a Turkish layout: each key types on the host
// what it types on the viewer's side (the keys by position, the host's layout reading them), and
// one notch of the wheel scrolls the host's terminal as far as a notch of its own mouse does.
TEST(KeyJourneys, TurkishKeysTypeTheirOwnCharactersAndOneNotchIsOneNotch) {
    testing::WindowOptions host_options{1600, 1000, {}, {}, "tr"};
    testing::WindowOptions viewer_options;
    viewer_options.keyboard_layout = "tr";
    TwoWindows w(host_options, viewer_options);
    w.host_and_connect();
    ASSERT_TRUE(poll_until([&] { return testing::canvas_sample(w.viewer.wd()).has_value(); }))
        << w.logs();
    Keyboard viewer(w.viewer.display());
    {
        auto host = w.host.observe();
        auto [px, py] = w.viewer_point(640, 400);
        viewer.move(px, py);  // the picture takes the keyboard when the pointer enters it

        // The keys by their place on the keyboard (XKB names), held in order and let go in
        // reverse, and the character a Turkish layout gives for them.
        struct Case {
            std::vector<std::string> keys;
            KeySym typed;
        };
        const Case cases[] = {
            {{"AC10"}, XK_scedilla},           // ş, right of L
            {{"AB09"}, XK_ccedilla},           // ç
            {{"AD11"}, XK_gbreve},             // ğ
            {{"AD08"}, XK_idotless},           // ı
            {{"AB08"}, XK_odiaeresis},         // ö
            {{"AD12"}, XK_udiaeresis},         // ü
            {{"RALT", "AD01"}, XK_at},         // AltGr+Q: @
            {{"AE11"}, XK_asterisk},           // *, right of 0
            {{"LFSH", "AD08"}, XK_I},          // Shift+ı: I
            {{"LFSH", "AC11"}, XK_Iabovedot},  // Shift+i: İ
        };
        std::vector<KeySym> want, got;
        std::string sent;
        for (const auto& c : cases) {
            for (const auto& k : c.keys) viewer.key_named(k, true);
            for (auto k = c.keys.rbegin(); k != c.keys.rend(); ++k) viewer.key_named(*k, false);
            want.push_back(c.typed);
        }
        // A mark after the last key: F1's release ends what the host reads.
        viewer.key_named("FK01", true);
        viewer.key_named("FK01", false);
        for (;;) {
            auto ev = host->next(20s);
            ASSERT_TRUE(ev) << "typed so far: " << sent << "\n" << w.logs();
            if (ev->type == KeyRelease && host->keysym_of(ev->xkey.keycode) == XK_F1) break;
            if (ev->type != KeyPress) continue;
            KeySym sym = typed_keysym(*ev);
            if (sym == XK_F1) continue;
            if (IsModifierKey(sym) || sym == XK_ISO_Level3_Shift) continue;
            got.push_back(sym);
            const char* name = XKeysymToString(sym);
            sent += std::string(name ? name : "?") + " ";
        }
        std::string wanted;
        for (KeySym k : want) wanted += std::string(XKeysymToString(k)) + " ";
        EXPECT_EQ(got, want) << "the host typed: " << sent << "\nwanted: " << wanted;
        EXPECT_FALSE(host->any_key_down());
    }

    // A terminal in the host's bare top-left corner with more lines than it shows, at its end.
    // Its picture after one notch of the host's own wheel is what one notch from the viewer must
    // give.
    vz::testing::Process::Options term_options;
    term_options.args = {"xterm", "-geometry", "20x5+0+0", "-e", "sh", "-c", "seq 1 500; exec cat"};
    term_options.env = {{"DISPLAY", w.host.display()}};
    vz::testing::Process term(term_options);
    constexpr int kW = 120, kH = 70;
    const std::vector<unsigned long> blank = screen_pixels(w.host.display(), 0, 0, kW, kH);
    // Waits until the terminal's picture is the same in two looks in a row and `done` holds for
    // it; the picture it settled on.
    auto settles = [&](auto done) {
        std::vector<unsigned long> last, now;
        poll_until([&] {
            now = screen_pixels(w.host.display(), 0, 0, kW, kH);
            bool same = !now.empty() && now == last;
            last = now;
            return same && done(now);
        });
        return now;
    };
    // The pointer over it from the start (a terminal draws its cursor otherwise when the
    // pointer brings it the keyboard).
    w.host.xdotool("mousemove 40 30");
    const auto at_end = settles([&](const auto& p) { return p != blank; });
    ASSERT_TRUE(at_end != blank) << "the terminal never showed";
    w.host.xdotool("click 4");
    const auto one_native_notch = settles([&](const auto& p) { return p != at_end; });
    ASSERT_TRUE(one_native_notch != at_end) << "the host's own wheel did not scroll the terminal";
    w.host.xdotool("click 5");
    ASSERT_TRUE(settles([&](const auto& p) { return p == at_end; }) == at_end)
        << "the terminal did not scroll back to its end";

    // The same notch on the viewer, over the same place of the host's screen. The page's view of
    // the wheel event is kept for the failure message.
    w.viewer.wd().execute(R"JS(
window.__wheels = [];
document.querySelector("canvas[data-testid='remote-screen']").addEventListener("wheel", (e) =>
    window.__wheels.push([e.deltaX, e.deltaY, e.deltaMode, e.wheelDeltaX, e.wheelDeltaY]));
)JS");
    auto [tx, ty] = w.viewer_point(40, 30);
    viewer.move(tx, ty);
    viewer.click(4);
    const auto viewer_notch = settles([&](const auto& p) { return p != at_end; });
    const bool moved = viewer_notch != at_end;
    const std::string page_saw = w.viewer.wd().execute("return window.__wheels;").dump();
    std::cout << "the page saw one notch as [deltaX, deltaY, deltaMode, wheelDeltaX, wheelDeltaY]: "
              << page_saw << "\n";
    ASSERT_TRUE(moved)
        << "one notch on the viewer did not scroll the host's terminal; the page saw " << page_saw
        << "\n"
        << w.logs();
    EXPECT_TRUE(viewer_notch == one_native_notch)
        << "one notch on the viewer scrolled the host's terminal another distance than one of "
           "its own; the page saw "
        << page_saw;
    // And no further: one notch of the host's own wheel brings the terminal back to its end.
    w.host.xdotool("click 5");
    EXPECT_TRUE(settles([&](const auto& p) { return p == at_end; }) == at_end)
        << "one notch back on the host did not bring the terminal to its end";
}

}  // namespace
}  // namespace vz::shell
