// SendInput backend: every action becomes one INPUT record (two for a diagonal scroll),
// sent one record per call. Keys with a place on the keyboard go by scan code, so the host's
// own layout says what they type.
#include <windows.h>

#include <memory>

#include "base/log.hpp"
#include "input/injector.hpp"
#include "input/records.hpp"

namespace vz::input {
namespace {

constexpr const char* kTarget = "vuzeruduze_input::windows";

// to_native copies a record's flags into dwFlags unchanged, so the project's constants have to
// equal the Windows ones; a mismatch stops the build here instead of sending the wrong event.
static_assert(kKeyEventExtendedKey == KEYEVENTF_EXTENDEDKEY);
static_assert(kKeyEventKeyUp == KEYEVENTF_KEYUP);
static_assert(kKeyEventScanCode == KEYEVENTF_SCANCODE);
static_assert(kMouseWheel == MOUSEEVENTF_WHEEL && kMouseHWheel == MOUSEEVENTF_HWHEEL);

// Any type other than kInputKeyboard is sent as a mouse event. INPUT holds a union, so just the
// member that matches in.type is filled.
INPUT to_native(const InputRecord& r) {
    INPUT in{};
    if (r.type == kInputKeyboard) {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = r.vk;
        in.ki.wScan = r.scan;
        in.ki.dwFlags = r.flags;
        // A zero time lets Windows stamp the event itself.
        in.ki.time = 0;
        in.ki.dwExtraInfo = 0;
    } else {
        in.type = INPUT_MOUSE;
        in.mi.dx = r.dx;
        in.mi.dy = r.dy;
        // The cast keeps the bits of a negative wheel amount: -120 becomes 0xFFFFFF88, which
        // Windows reads back as signed.
        in.mi.mouseData = static_cast<DWORD>(r.mouse_data);
        in.mi.dwFlags = r.flags;
        in.mi.time = 0;
        in.mi.dwExtraInfo = 0;
    }
    return in;
}

// SendInput returns how many events it inserted, so with one record per call 0 is the one failing
// result.
InputResult send(const InputRecord& record) {
    INPUT in = to_native(record);
    if (SendInput(1, &in, sizeof(INPUT)) == 0)
        return std::unexpected(InputError::simulation_failed("SendInput returned 0"));
    return {};
}

// No record is kept of which keys or buttons are down: a release is sent whether or not a press
// came before it.
class WindowsInputSimulator final : public InputSimulator {
  public:
    WindowsInputSimulator(int32_t w, int32_t h) : screen_width_(w), screen_height_(h) {}

    InputResult key_down(uint32_t key_code) override {
        log::trace(kTarget, "key_down", {{"key_code", key_code}});
        return send(key_record(key_code, true));
    }
    InputResult key_up(uint32_t key_code) override {
        log::trace(kTarget, "key_up", {{"key_code", key_code}});
        return send(key_record(key_code, false));
    }
    InputResult mouse_move(int32_t x, int32_t y) override {
        log::trace(kTarget, "mouse_move", {{"x", x}, {"y", y}});
        return send(move_record(x, y, screen_width_, screen_height_));
    }
    InputResult mouse_down(MouseButton button) override {
        log::trace(kTarget, "mouse_down", {{"button", button_name(button)}});
        return send(button_record(button, true));
    }
    InputResult mouse_up(MouseButton button) override {
        log::trace(kTarget, "mouse_up", {{"button", button_name(button)}});
        return send(button_record(button, false));
    }
    InputResult mouse_scroll(int32_t delta_x, int32_t delta_y) override {
        log::trace(kTarget, "mouse_scroll", {{"delta_x", delta_x}, {"delta_y", delta_y}});
        // The first failure ends the scroll, and a record already sent is not undone. With no
        // records the call succeeds.
        for (const InputRecord& r : scroll_records(delta_x, delta_y)) {
            if (auto sent = send(r); !sent) return sent;
        }
        return {};
    }

  private:
    // Read once at creation; a later resolution change is not followed.
    int32_t screen_width_;
    int32_t screen_height_;
};

}  // namespace

std::expected<std::unique_ptr<InputSimulator>, InputError> create_injector() {
    // These are the primary monitor's pixel sizes, and GetSystemMetrics returns 0 on failure. They
    // are checked before the simulator is built because each later mouse_move hands them to
    // move_record.
    int w = GetSystemMetrics(SM_CXSCREEN);
    int h = GetSystemMetrics(SM_CYSCREEN);
    if (w <= 0 || h <= 0)
        return std::unexpected(InputError::simulation_failed("failed to get screen dimensions"));
    return std::make_unique<WindowsInputSimulator>(w, h);
}

}  // namespace vz::input
