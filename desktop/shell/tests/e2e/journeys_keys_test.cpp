// Keys through two real windows: the person's keyboard is real X input on the viewer's display
// (XTest, by keycode, as a keyboard gives it) and the host's desktop records what it receives.
// Every key arrives as the key that was pressed, and nothing stays held on the host when the
// viewer's window loses the focus or a lock key changes what a held key means.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Xlib's macros come after the program's own headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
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

}  // namespace
}  // namespace vz::shell
