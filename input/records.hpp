#pragma once
// The input records the SendInput injector sends, built without touching the system so that
// the exact field values can be checked anywhere.
#include <cstdint>
#include <optional>
#include <vector>

#include "input/injector.hpp"

namespace vz::input {

// Same values as the Windows INPUT_* / KEYEVENTF_* / MOUSEEVENTF_* constants.
inline constexpr uint32_t kInputMouse = 0;
inline constexpr uint32_t kInputKeyboard = 1;
inline constexpr uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr uint32_t kKeyEventScanCode = 0x0008;
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseXDown = 0x0080;
inline constexpr uint32_t kMouseXUp = 0x0100;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;
inline constexpr uint32_t kXButton1 = 1;
inline constexpr uint32_t kXButton2 = 2;
inline constexpr int32_t kWheelDelta = 120;

// One INPUT record; time stamp and extra information are always 0.
struct InputRecord {
    uint32_t type = kInputMouse;
    // keyboard
    uint16_t vk = 0;
    uint16_t scan = 0;
    // mouse
    int32_t dx = 0;
    int32_t dy = 0;
    int32_t mouse_data = 0;  // DWORD on the wire; signed here so wheel steps read naturally
    uint32_t flags = 0;

    bool operator==(const InputRecord&) const = default;
};

// Pixel coordinate -> 0..65535 absolute coordinate for a screen `size` pixels across:
// clamped to [0, size], scaled in double precision, truncated toward zero (NaN gives 0).
int32_t scale_absolute(int32_t coordinate, int32_t size);

// Whether the key is one of the keyboard's extended keys (its scan code has the E0 prefix: the
// right Ctrl and Alt, the Windows and menu keys, the cursor and editing block, Num Lock, keypad
// divide, Print Screen, Break and the browser and media keys). Without the flag the system takes
// right Ctrl and right Alt for the left ones and the cursor block for the keypad.
bool is_extended_key(uint16_t vk);
// The physical key a virtual-key code names (where a US keyboard carries it) as its set-1 scan
// code, with whether it is one of the E0-prefixed keys. Empty for keys that go by virtual key
// (F13 to F24, browser and media keys, Pause).
struct ScanCode {
    uint16_t code = 0;
    bool extended = false;
    bool operator==(const ScanCode&) const = default;
};
std::optional<ScanCode> scan_code_of(uint16_t vk);
// A key record for the low 16 bits of `key_code`. A key with a position goes by scan code
// (KEYEVENTF_SCANCODE, no virtual key, KEYEVENTF_EXTENDEDKEY for the E0 keys), so the host's
// own layout says what it types; any other key goes by virtual key, extended keys carrying
// KEYEVENTF_EXTENDEDKEY.
InputRecord key_record(uint32_t key_code, bool down);
InputRecord move_record(int32_t x, int32_t y, int32_t screen_width, int32_t screen_height);
InputRecord button_record(MouseButton button, bool down);
// Vertical wheel record first (when delta_y != 0), then horizontal (when delta_x != 0).
std::vector<InputRecord> scroll_records(int32_t delta_x, int32_t delta_y);

}  // namespace vz::input
