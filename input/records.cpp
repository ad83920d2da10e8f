/*
 * Turns key, pointer, button and wheel actions into the field values of Windows input records,
 * with no system call and no state kept between calls. key_record asks scan_code_of for a physical
 * position first and falls back to the virtual key, where is_extended_key decides the flag.
 * move_record passes each axis through scale_absolute, and scroll_records passes each nonzero
 * delta through wheel_data. Each builder starts from a default record, a mouse record of zeros,
 * and sets only the fields its action needs.
 */
#include "input/records.hpp"

#include <cmath>
#include <limits>

namespace vz::input {

// Because the clamp lets size itself through, the far edge reaches the full 65535. A coordinate of
// 480 on 1920 pixels gives 0.25 * 65535 = 16383.75, and the final cast drops the fraction to
// 16383.
int32_t scale_absolute(int32_t coordinate, int32_t size) {
    int32_t clamped = coordinate < 0 ? 0 : (coordinate > size ? size : coordinate);
    double scaled = static_cast<double>(clamped) / static_cast<double>(size) * 65535.0;
    // A size of 0 clamps every coordinate to 0, and 0.0 / 0.0 is NaN. The test must come before
    // the cast, since converting NaN to an integer is undefined.
    if (std::isnan(scaled)) return 0;
    if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

// key_record asks this only about codes that scan_code_of has no position for, so there it matters
// for Break and the 0xA6 to 0xB7 range. The other cases agree with the extended value scan_code_of
// returns; keep the two in step when adding a key.
bool is_extended_key(uint16_t vk) {
    switch (vk) {
        case 0x03:  // VK_CANCEL (Break)
        case 0x21:  // VK_PRIOR
        case 0x22:  // VK_NEXT
        case 0x23:  // VK_END
        case 0x24:  // VK_HOME
        case 0x25:  // VK_LEFT
        case 0x26:  // VK_UP
        case 0x27:  // VK_RIGHT
        case 0x28:  // VK_DOWN
        case 0x2C:  // VK_SNAPSHOT
        case 0x2D:  // VK_INSERT
        case 0x2E:  // VK_DELETE
        case 0x5B:  // VK_LWIN
        case 0x5C:  // VK_RWIN
        case 0x5D:  // VK_APPS
        case 0x6F:  // VK_DIVIDE
        case 0x90:  // VK_NUMLOCK
        case 0xA3:  // VK_RCONTROL
        case 0xA5:  // VK_RMENU
            return true;
        default:
            return vk >= 0xA6 && vk <= 0xB7;  // browser, volume, media and launch keys
    }
}

// Codes repeat between keyboard blocks, so a code alone does not identify a key: Insert and keypad
// 0 are both 0x52, and only extended tells them apart.
std::optional<ScanCode> scan_code_of(uint16_t vk) {
    // Letters A-Z and digits 0-9 by their place in the rows of a US keyboard.
    static constexpr uint16_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                              0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                              0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    // Indexed by vk - 0x60, keypad 0 to 9. The codes follow the rows of the pad from the top, so 7
    // has 0x47 while 1 has 0x4F.
    static constexpr uint16_t kKeypad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                             0x4C, 0x4D, 0x47, 0x48, 0x49};
    // F1 to F10 run from 0x3B to 0x44, but F11 and F12 jump to 0x57 and 0x58, so an offset from F1
    // would not do.
    static constexpr uint16_t kFunction[12] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                               0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
    if (vk >= 'A' && vk <= 'Z') return ScanCode{kLetters[vk - 'A'], false};
    // Zero sits after 9 in the digit row. The formula for 1 to 9 would give it 0x02 - 1 = 0x01,
    // which is Escape.
    if (vk == '0') return ScanCode{0x0B, false};
    if (vk >= '1' && vk <= '9') return ScanCode{static_cast<uint16_t>(0x02 + (vk - '1')), false};
    if (vk >= 0x60 && vk <= 0x69) return ScanCode{kKeypad[vk - 0x60], false};
    if (vk >= 0x70 && vk <= 0x7B) return ScanCode{kFunction[vk - 0x70], false};
    switch (vk) {
        case 0x08:
            return ScanCode{0x0E, false};  // Backspace
        case 0x09:
            return ScanCode{0x0F, false};  // Tab
        case 0x0D:
            return ScanCode{0x1C, false};  // Enter
        // The generic and the left-hand code share a result, so a release of either builds the
        // same record as a release of the other.
        case 0x10:                         // VK_SHIFT
        case 0xA0:
            return ScanCode{0x2A, false};
        case 0xA1:
            return ScanCode{0x36, false};
        case 0x11:  // VK_CONTROL
        case 0xA2:
            return ScanCode{0x1D, false};
        case 0xA3:
            return ScanCode{0x1D, true};
        case 0x12:  // VK_MENU
        case 0xA4:
            return ScanCode{0x38, false};
        case 0xA5:  // right Alt: AltGr where the layout has one
            return ScanCode{0x38, true};
        case 0x14:
            return ScanCode{0x3A, false};  // Caps Lock
        case 0x1B:
            return ScanCode{0x01, false};  // Escape
        case 0x20:
            return ScanCode{0x39, false};  // Space
        case 0x21:
            return ScanCode{0x49, true};  // Page Up
        case 0x22:
            return ScanCode{0x51, true};  // Page Down
        case 0x23:
            return ScanCode{0x4F, true};  // End
        case 0x24:
            return ScanCode{0x47, true};  // Home
        case 0x25:
            return ScanCode{0x4B, true};  // Left
        case 0x26:
            return ScanCode{0x48, true};  // Up
        case 0x27:
            return ScanCode{0x4D, true};  // Right
        case 0x28:
            return ScanCode{0x50, true};  // Down
        case 0x2C:
            return ScanCode{0x37, true};  // Print Screen
        case 0x2D:
            return ScanCode{0x52, true};  // Insert
        case 0x2E:
            return ScanCode{0x53, true};  // Delete
        case 0x5B:
            return ScanCode{0x5B, true};  // left Windows key
        case 0x5C:
            return ScanCode{0x5C, true};  // right Windows key
        case 0x5D:
            return ScanCode{0x5D, true};  // Menu
        case 0x6A:
            return ScanCode{0x37, false};  // keypad *
        case 0x6B:
            return ScanCode{0x4E, false};  // keypad +
        case 0x6D:
            return ScanCode{0x4A, false};  // keypad -
        case 0x6E:
            return ScanCode{0x53, false};  // keypad decimal
        case 0x6F:
            return ScanCode{0x35, true};  // keypad /
        case 0x90:
            return ScanCode{0x45, true};  // Num Lock
        case 0x91:
            return ScanCode{0x46, false};  // Scroll Lock
        case 0x92:
            return ScanCode{0x59, false};  // keypad =
        case 0xBA:
            return ScanCode{0x27, false};  // VK_OEM_1: ; on a US keyboard
        case 0xBB:
            return ScanCode{0x0D, false};  // VK_OEM_PLUS: =
        case 0xBC:
            return ScanCode{0x33, false};  // VK_OEM_COMMA
        case 0xBD:
            return ScanCode{0x0C, false};  // VK_OEM_MINUS
        case 0xBE:
            return ScanCode{0x34, false};  // VK_OEM_PERIOD
        case 0xBF:
            return ScanCode{0x35, false};  // VK_OEM_2: /
        case 0xC0:
            return ScanCode{0x29, false};  // VK_OEM_3: `
        case 0xC1:
            return ScanCode{0x73, false};  // VK_ABNT_C1
        case 0xC2:
            return ScanCode{0x7E, false};  // VK_ABNT_C2
        case 0xDB:
            return ScanCode{0x1A, false};  // VK_OEM_4: [
        case 0xDC:
            return ScanCode{0x2B, false};  // VK_OEM_5: backslash
        case 0xDD:
            return ScanCode{0x1B, false};  // VK_OEM_6: ]
        case 0xDE:
            return ScanCode{0x28, false};  // VK_OEM_7: '
        case 0xDF:
            return ScanCode{0x7D, false};  // VK_OEM_8 as the Yen key
        case 0xE2:
            return ScanCode{0x56, false};  // VK_OEM_102: the ISO key left of Z
        // Not an error: key_record then sends the code as a virtual key, so even 0xFF yields a
        // record.
        default:
            return std::nullopt;
    }
}

// Releasing right Ctrl (0xA3) gives scan 0x1D and flags 0x0002 | 0x0008 | 0x0001 = 0x000B, with vk
// left at 0.
InputRecord key_record(uint32_t key_code, bool down) {
    InputRecord r;
    r.type = kInputKeyboard;
    const auto vk = static_cast<uint16_t>(key_code & 0xFFFFu);
    const uint32_t up = down ? 0 : kKeyEventKeyUp;
    if (auto scan = scan_code_of(vk)) {
        r.scan = scan->code;
        r.flags = up | kKeyEventScanCode | (scan->extended ? kKeyEventExtendedKey : 0);
        return r;
    }
    // kKeyEventScanCode must stay off here: with it, Windows identifies the key by scan, which is
    // 0, and ignores vk.
    r.vk = vk;
    r.flags = up | (is_extended_key(vk) ? kKeyEventExtendedKey : 0);
    return r;
}

// Each axis is scaled by its own screen size, which must be in the same pixel units as x and y.
InputRecord move_record(int32_t x, int32_t y, int32_t screen_width, int32_t screen_height) {
    InputRecord r;
    r.dx = scale_absolute(x, screen_width);
    r.dy = scale_absolute(y, screen_height);
    // Without kMouseAbsolute, Windows would read dx and dy as a relative motion instead of a
    // position.
    r.flags = kMouseMove | kMouseAbsolute;
    return r;
}

// dx and dy stay 0 and kMouseMove is not set, so the button acts wherever the pointer already is;
// a move has to be sent first.
InputRecord button_record(MouseButton button, bool down) {
    InputRecord r;
    switch (button) {
        case MouseButton::Left:
            r.flags = down ? kMouseLeftDown : kMouseLeftUp;
            break;
        case MouseButton::Right:
            r.flags = down ? kMouseRightDown : kMouseRightUp;
            break;
        case MouseButton::Middle:
            r.flags = down ? kMouseMiddleDown : kMouseMiddleUp;
            break;
        // The two side buttons share one pair of flags. Only mouse_data tells them apart, so it is
        // set on release as well as on press.
        case MouseButton::Back:
            r.flags = down ? kMouseXDown : kMouseXUp;
            r.mouse_data = kXButton1;
            break;
        case MouseButton::Forward:
            r.flags = down ? kMouseXDown : kMouseXUp;
            r.mouse_data = kXButton2;
            break;
    }
    return r;
}

// Signed overflow would be undefined, so the product is formed unsigned and cast back. Negative
// steps still come out right: -1 becomes 0xFFFFFFFF * 120 = 0xFFFFFF88, which is -120.
static int32_t wheel_data(int32_t steps) {
    // 32-bit multiplication with wrap-around.
    return static_cast<int32_t>(static_cast<uint32_t>(steps) * static_cast<uint32_t>(kWheelDelta));
}

// A record has a single mouse_data field, so a diagonal scroll takes two: (1, 3) gives a vertical
// 360, then a horizontal 120. Without motion the result is empty, and callers must expect nothing
// to send.
std::vector<InputRecord> scroll_records(int32_t delta_x, int32_t delta_y) {
    std::vector<InputRecord> out;
    if (delta_y != 0) {
        InputRecord r;
        r.mouse_data = wheel_data(delta_y);
        r.flags = kMouseWheel;
        out.push_back(r);
    }
    if (delta_x != 0) {
        InputRecord r;
        r.mouse_data = wheel_data(delta_x);
        r.flags = kMouseHWheel;
        out.push_back(r);
    }
    return out;
}

}  // namespace vz::input
