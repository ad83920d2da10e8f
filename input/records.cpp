#include "input/records.hpp"

#include <cmath>
#include <limits>

namespace vz::input {

int32_t scale_absolute(int32_t coordinate, int32_t size) {
    int32_t clamped = coordinate < 0 ? 0 : (coordinate > size ? size : coordinate);
    double scaled = static_cast<double>(clamped) / static_cast<double>(size) * 65535.0;
    if (std::isnan(scaled)) return 0;
    if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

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

InputRecord key_record(uint32_t key_code, bool down) {
    InputRecord r;
    r.type = kInputKeyboard;
    r.vk = static_cast<uint16_t>(key_code & 0xFFFFu);
    r.flags = (down ? 0 : kKeyEventKeyUp) | (is_extended_key(r.vk) ? kKeyEventExtendedKey : 0);
    return r;
}

InputRecord move_record(int32_t x, int32_t y, int32_t screen_width, int32_t screen_height) {
    InputRecord r;
    r.dx = scale_absolute(x, screen_width);
    r.dy = scale_absolute(y, screen_height);
    r.flags = kMouseMove | kMouseAbsolute;
    return r;
}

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

static int32_t wheel_data(int32_t steps) {
    // 32-bit multiplication with wrap-around.
    return static_cast<int32_t>(static_cast<uint32_t>(steps) * static_cast<uint32_t>(kWheelDelta));
}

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
