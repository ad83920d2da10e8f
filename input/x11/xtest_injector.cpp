// XTest backend: a virtual-key code names a physical key (where a US keyboard carries it), and
// the key at that position of the X keyboard is pressed, so the host's own layout says what it
// types: the same layout on both sides gives the same characters. Keys that go by meaning (F13
// to F24, media keys) or whose position carries nothing here become keysyms and then keycodes of
// the X keymap; a keysym the keymap lacks is placed on a spare keycode (one without keysyms) for
// as long as the injector lives, and the spare keycodes are restored when it is destroyed.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "capture/x11/connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include "base/lock.hpp"
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "input/injector.hpp"
#include "input/x11/keymap.hpp"

namespace vz::input {
namespace {

constexpr const char* kTarget = "vuzeruduze_input::x11";
// A peer can announce any wheel delta; more steps than this in one event are cut to this many.
constexpr int32_t kMaxWheelSteps = 100;

unsigned int x_button(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return 1;
        case MouseButton::Middle:
            return 2;
        case MouseButton::Right:
            return 3;
        case MouseButton::Back:
            return 8;
        case MouseButton::Forward:
            return 9;
    }
    return 1;
}

class XTestInjector final : public InputSimulator {
  public:
    XTestInjector(Display* display, int width, int height)
        : display_(display), screen_width_(width), screen_height_(height) {
        XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    }

    ~XTestInjector() override {
        vz::Lock lock(mutex_);
        for (auto& [keycode, keysym] : remapped_) {
            (void)keysym;
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, keycode, 2, none, 1);
        }
        XSync(display_, False);
        XCloseDisplay(display_);
        log::debug(kTarget, "input injector closed");
    }

    InputResult key_down(uint32_t key_code) override {
        log::trace(kTarget, "key_down", {{"key_code", key_code}});
        return key(key_code, true);
    }
    InputResult key_up(uint32_t key_code) override {
        log::trace(kTarget, "key_up", {{"key_code", key_code}});
        return key(key_code, false);
    }
    InputResult mouse_move(int32_t x, int32_t y) override {
        log::trace(kTarget, "mouse_move", {{"x", x}, {"y", y}});
        // A position outside the primary screen lands on its nearest edge pixel.
        int cx = std::clamp<int32_t>(x, 0, screen_width_ - 1);
        int cy = std::clamp<int32_t>(y, 0, screen_height_ - 1);
        vz::Lock lock(mutex_);
        if (!XTestFakeMotionEvent(display_, -1, cx, cy, CurrentTime))
            return std::unexpected(InputError::simulation_failed("XTestFakeMotionEvent failed"));
        XSync(display_, False);
        return {};
    }
    InputResult mouse_down(MouseButton button) override {
        log::trace(kTarget, "mouse_down", {{"button", button_name(button)}});
        return press_button(x_button(button), true);
    }
    InputResult mouse_up(MouseButton button) override {
        log::trace(kTarget, "mouse_up", {{"button", button_name(button)}});
        return press_button(x_button(button), false);
    }
    InputResult mouse_scroll(int32_t delta_x, int32_t delta_y) override {
        log::trace(kTarget, "mouse_scroll", {{"delta_x", delta_x}, {"delta_y", delta_y}});
        // X wheels are buttons: 4 up, 5 down, 6 left, 7 right; one click per step.
        if (delta_y != 0) {
            if (auto r = clicks(delta_y > 0 ? 4 : 5, delta_y); !r) return r;
        }
        if (delta_x != 0) {
            if (auto r = clicks(delta_x > 0 ? 7 : 6, delta_x); !r) return r;
        }
        return {};
    }

  private:
    InputResult clicks(unsigned int button, int32_t delta) {
        int64_t steps = std::min<int64_t>(std::abs(static_cast<int64_t>(delta)), kMaxWheelSteps);
        vz::Lock lock(mutex_);
        for (int64_t i = 0; i < steps; ++i) {
            if (!XTestFakeButtonEvent(display_, button, True, CurrentTime) ||
                !XTestFakeButtonEvent(display_, button, False, CurrentTime))
                return std::unexpected(
                    InputError::simulation_failed("XTestFakeButtonEvent failed"));
        }
        XSync(display_, False);
        return {};
    }

    InputResult press_button(unsigned int button, bool down) {
        vz::Lock lock(mutex_);
        if (!XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime))
            return std::unexpected(InputError::simulation_failed("XTestFakeButtonEvent failed"));
        XSync(display_, False);
        return {};
    }

    // A release lets go of the keycode its press pressed, even when the keymap changed in
    // between; a release of a key this injector did not press sends nothing (the server would
    // make a press of it). Two codes on one keycode (the generic and the left Shift) hold it
    // down until both are released.
    InputResult key(uint32_t key_code, bool down) {
        const uint32_t vk = key_code & 0xFFFFu;
        vz::Lock lock(mutex_);
        KeyCode keycode = 0;
        if (auto held = pressed_.find(vk); held != pressed_.end()) {
            keycode = held->second;
            if (!down) {
                pressed_.erase(held);
                for (auto& [other, code] : pressed_)
                    if (code == keycode) return {};
            }
        } else {
            if (!down) return {};
            keycode = keycode_at_position(vk);
            if (keycode == 0) {
                auto keysym = x11::vk_to_keysym(vk);
                if (!keysym)
                    return std::unexpected(
                        InputError::unsupported(fmt::format("virtual-key code {:#04x}", vk)));
                auto found = keycode_for(*keysym);
                if (!found) return std::unexpected(found.error());
                keycode = *found;
            }
        }
        if (!XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime))
            return std::unexpected(InputError::simulation_failed("XTestFakeKeyEvent failed"));
        XSync(display_, False);
        if (down) pressed_[vk] = keycode;
        return {};
    }

    // The keycode of the physical key the code names, when the keyboard has that key and the
    // layout puts something on it; 0 otherwise.
    KeyCode keycode_at_position(uint32_t vk) {
        auto name = x11::vk_key_name(vk);
        if (!name) return 0;
        auto found = key_names_.find(std::string(*name));
        if (found == key_names_.end()) {
            // Read the names once, and again when a keyboard without the key may have been
            // replaced by one with it.
            read_key_names();
            found = key_names_.find(std::string(*name));
            if (found == key_names_.end()) return 0;
        }
        const KeyCode code = found->second;
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display_, code, 1, &per);
        bool carries = false;
        for (int i = 0; syms && i < per; ++i)
            if (syms[i] != NoSymbol) carries = true;
        if (syms) XFree(syms);
        // A spare keycode this injector filled carries only what it put there.
        return carries && !remapped_.contains(code) ? code : 0;
    }

    // The keyboard's key names (and their aliases: "AC12" for "BKSL", "KPPT" for "I129").
    void read_key_names() {
        key_names_.clear();
        XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
        if (!xkb) return;
        if (XkbGetNames(display_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success &&
            xkb->names) {
            auto text = [](const char* n) { return std::string(n, strnlen(n, XkbKeyNameLength)); };
            for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
                std::string n = text(xkb->names->keys[k].name);
                if (!n.empty() && !key_names_.contains(n)) key_names_[n] = static_cast<KeyCode>(k);
            }
            for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
                auto real = key_names_.find(text(xkb->names->key_aliases[i].real));
                std::string alias = text(xkb->names->key_aliases[i].alias);
                if (real != key_names_.end() && !key_names_.contains(alias))
                    key_names_[alias] = real->second;
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
    }

    std::expected<KeyCode, InputError> keycode_for(KeySym keysym) {
        for (auto& [code, sym] : remapped_)
            if (sym == keysym) return code;
        KeyCode code = XKeysymToKeycode(display_, keysym);
        if (code != 0) return code;
        // A modifier on a spare keycode would not be a modifier (the modifier map does not
        // list it): the keymap's stand-in for it comes first.
        if (auto stand_in = x11::keysym_stand_in(keysym)) {
            code = XKeysymToKeycode(display_, *stand_in);
            if (code != 0) return code;
        }
        return remap_spare(keysym);
    }

    // Puts `keysym` on a keycode that has no keysyms; when every spare is taken, the one
    // remapped longest ago is reused.
    std::expected<KeyCode, InputError> remap_spare(KeySym keysym) {
        KeyCode spare = 0;
        if (spares_.empty() && remapped_.empty()) find_spares();
        for (KeyCode candidate : spares_) {
            if (!remapped_.contains(candidate)) {
                spare = candidate;
                break;
            }
        }
        if (spare == 0) {
            if (order_.empty())
                return std::unexpected(
                    InputError::simulation_failed("no spare keycode for keysym"));
            spare = order_.front();
            order_.pop_front();
        }
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_, spare, 2, syms, 1);
        XSync(display_, False);
        remapped_[spare] = keysym;
        order_.push_back(spare);
        log::debug(kTarget, "keysym placed on spare keycode",
                   {{"keysym", keysym}, {"keycode", spare}});
        return spare;
    }

    void find_spares() {
        int per = 0;
        int count = max_keycode_ - min_keycode_ + 1;
        KeySym* map =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per);
        if (!map) return;
        // Scan from the top: the high keycodes are the ones keyboards rarely have.
        for (int i = count - 1; i >= 0 && spares_.size() < 8; --i) {
            bool empty = true;
            for (int j = 0; j < per; ++j)
                if (map[i * per + j] != NoSymbol) empty = false;
            if (empty) spares_.push_back(static_cast<KeyCode>(min_keycode_ + i));
        }
        XFree(map);
    }

    Display* display_;
    const int32_t screen_width_;
    const int32_t screen_height_;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    vz::Mutex mutex_;
    std::vector<KeyCode> spares_;
    std::map<KeyCode, KeySym> remapped_;
    std::deque<KeyCode> order_;
    std::map<uint32_t, KeyCode> pressed_;       // virtual-key code -> the keycode its press pressed
    std::map<std::string, KeyCode> key_names_;  // XKB key name -> keycode
};

}  // namespace

std::expected<std::unique_ptr<InputSimulator>, InputError> create_injector() {
    capture::x11::init_xlib();  // threads and the shared error handler
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected(InputError::simulation_failed("cannot open X display"));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return std::unexpected(InputError::simulation_failed("XTEST extension not available"));
    }
    int screen = DefaultScreen(display);
    int w = DisplayWidth(display, screen);
    int h = DisplayHeight(display, screen);
    if (w <= 0 || h <= 0) {
        XCloseDisplay(display);
        return std::unexpected(InputError::simulation_failed("failed to get screen dimensions"));
    }
    return std::make_unique<XTestInjector>(display, w, h);
}

}  // namespace vz::input
