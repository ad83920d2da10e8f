#include "input/records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace vz::input {
namespace {

struct ScaleCase {
    int32_t coordinate;
    int32_t size;
    int32_t expected;
};

TEST(InputRecords, AbsoluteScalingClampsAndTruncates) {
    const ScaleCase cases[] = {
        {-5, 1920, 0},              // left of the screen: left edge
        {1920 + 100, 1920, 65535},  // right of the screen: right edge
        {1920, 1920, 65535},        // the size itself is allowed
        {960, 1920, 32767},         // 0.5 * 65535 = 32767.5, truncated
        {540, 1080, 32767},
        {0, 1080, 0},
        {1, 1920, 34},  // 34.13
        {INT32_MIN, 1920, 0},
        {INT32_MAX, 1920, 65535},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scale_absolute(c.coordinate, c.size), c.expected)
            << c.coordinate << " on " << c.size;
}

TEST(InputRecords, MoveIsAbsoluteWithPrimaryScreenSize) {
    InputRecord r = move_record(960, 540, 1920, 1080);
    EXPECT_EQ(r.type, kInputMouse);
    EXPECT_EQ(r.dx, 32767);
    EXPECT_EQ(r.dy, 32767);
    EXPECT_EQ(r.flags, 0x8001u);
    EXPECT_EQ(r.mouse_data, 0);
    // The size given at creation is what counts, whatever the screen does later.
    EXPECT_EQ(move_record(1280, 720, 1280, 720).dx, 65535);
    EXPECT_EQ(move_record(1280, 720, 2560, 1440).dx, 32767);
}

// A key with a place on the keyboard goes by its scan code (the host's layout says what it
// types); the code names the key a US keyboard has there.
TEST(InputRecords, KeysGoByTheScanCodeOfTheirPlace) {
    struct Case {
        uint32_t key_code;
        uint16_t scan;
        bool extended;
    };
    const Case cases[] = {
        {0x41, 0x1E, false},     // A
        {0x51, 0x10, false},     // Q (AltGr+Q: @ on a Turkish layout)
        {0x5A, 0x2C, false},     // Z (Y on a German layout)
        {0x30, 0x0B, false},     // 0
        {0x31, 0x02, false},     // 1
        {0x39, 0x0A, false},     // 9
        {0xBA, 0x27, false},     // VK_OEM_1: right of L (ş, ö)
        {0xBD, 0x0C, false},     // VK_OEM_MINUS: right of 0 (* on a Turkish layout)
        {0xBB, 0x0D, false},     // VK_OEM_PLUS
        {0xBC, 0x33, false},     // VK_OEM_COMMA (ö)
        {0xBE, 0x34, false},     // VK_OEM_PERIOD (ç)
        {0xBF, 0x35, false},     // VK_OEM_2
        {0xC0, 0x29, false},     // VK_OEM_3
        {0xDB, 0x1A, false},     // VK_OEM_4 (ğ)
        {0xDC, 0x2B, false},     // VK_OEM_5
        {0xDD, 0x1B, false},     // VK_OEM_6 (ü)
        {0xDE, 0x28, false},     // VK_OEM_7 (i)
        {0xE2, 0x56, false},     // VK_OEM_102: the ISO key
        {0x10, 0x2A, false},     // Shift
        {0xA1, 0x36, false},     // right Shift
        {0x11, 0x1D, false},     // Ctrl
        {0xA3, 0x1D, true},      // right Ctrl
        {0x12, 0x38, false},     // Alt
        {0xA5, 0x38, true},      // right Alt (AltGr)
        {0x5B, 0x5B, true},      // left Windows key
        {0x25, 0x4B, true},      // Left: the cursor block, not the keypad's 4
        {0x2E, 0x53, true},      // Delete
        {0x61, 0x4F, false},     // keypad 1 (End without Num Lock)
        {0x6F, 0x35, true},      // keypad /
        {0x6A, 0x37, false},     // keypad *
        {0x90, 0x45, true},      // Num Lock
        {0x0D, 0x1C, false},     // Enter
        {0x70, 0x3B, false},     // F1
        {0x7B, 0x58, false},     // F12
        {0x10041, 0x1E, false},  // the low 16 bits
    };
    for (const auto& c : cases) {
        const uint32_t ext = c.extended ? kKeyEventExtendedKey : 0u;
        InputRecord down = key_record(c.key_code, true);
        EXPECT_EQ(down.type, kInputKeyboard);
        EXPECT_EQ(down.scan, c.scan) << std::hex << c.key_code;
        EXPECT_EQ(down.vk, 0) << std::hex << c.key_code;
        EXPECT_EQ(down.flags, kKeyEventScanCode | ext) << std::hex << c.key_code;
        InputRecord up = key_record(c.key_code, false);
        EXPECT_EQ(up.scan, c.scan) << std::hex << c.key_code;
        EXPECT_EQ(up.flags, kKeyEventScanCode | kKeyEventKeyUp | ext) << std::hex << c.key_code;
    }
}

// Keys without a place of their own go by virtual key; a right-hand modifier, a Windows key or a
// cursor key sent without the extended flag is taken for its left-hand or keypad twin.
TEST(InputRecords, OtherKeysGoByVirtualKeyWithTheExtendedFlag) {
    struct Case {
        uint32_t vk;
        bool extended;
    };
    const Case cases[] = {{0xAD, true},  {0xB3, true},  {0xA6, true},    {0x86, false},
                          {0x87, false}, {0x13, false}, {0x100AD, true}, {0xFF, false}};
    for (const auto& c : cases) {
        const uint32_t ext = c.extended ? kKeyEventExtendedKey : 0u;
        EXPECT_FALSE(scan_code_of(static_cast<uint16_t>(c.vk))) << std::hex << c.vk;
        EXPECT_EQ(key_record(c.vk, true).vk, c.vk & 0xFFFF) << std::hex << c.vk;
        EXPECT_EQ(key_record(c.vk, true).scan, 0) << std::hex << c.vk;
        EXPECT_EQ(key_record(c.vk, true).flags, ext) << std::hex << c.vk;
        EXPECT_EQ(key_record(c.vk, false).flags, kKeyEventKeyUp | ext) << std::hex << c.vk;
    }
    for (uint32_t vk : {0xA3u, 0xA5u, 0x5Bu, 0x5Cu, 0x5Du, 0x25u, 0x2Eu, 0x23u, 0x90u, 0x6Fu})
        EXPECT_TRUE(is_extended_key(static_cast<uint16_t>(vk))) << std::hex << vk;
    for (uint32_t vk : {0xA2u, 0xA4u, 0xA1u, 0x11u, 0x12u, 0xE2u, 0x61u, 0x0Du})
        EXPECT_FALSE(is_extended_key(static_cast<uint16_t>(vk))) << std::hex << vk;
}

// Every key of the main block has its own place: no two codes give one scan code, except the
// generic modifiers and their left-hand ones.
TEST(InputRecords, PlacesAreDistinct) {
    std::map<std::pair<uint16_t, bool>, uint16_t> seen;
    for (uint16_t vk = 0; vk < 0x100; ++vk) {
        if (vk >= 0xA0 && vk <= 0xA4 && vk != 0xA1 && vk != 0xA3) continue;  // = 0x10, 0x11, 0x12
        auto s = scan_code_of(vk);
        if (!s) continue;
        auto [it, fresh] = seen.emplace(std::pair{s->code, s->extended}, vk);
        EXPECT_TRUE(fresh) << std::hex << vk << " and " << it->second << " share scan code "
                           << s->code;
    }
}

TEST(InputRecords, ButtonFlagsAndData) {
    struct Case {
        MouseButton button;
        bool down;
        uint32_t flags;
        int32_t data;
    };
    const Case cases[] = {
        {MouseButton::Left, true, 0x0002, 0},    {MouseButton::Left, false, 0x0004, 0},
        {MouseButton::Right, true, 0x0008, 0},   {MouseButton::Right, false, 0x0010, 0},
        {MouseButton::Middle, true, 0x0020, 0},  {MouseButton::Middle, false, 0x0040, 0},
        {MouseButton::Back, true, 0x0080, 1},    {MouseButton::Back, false, 0x0100, 1},
        {MouseButton::Forward, true, 0x0080, 2}, {MouseButton::Forward, false, 0x0100, 2},
    };
    for (const auto& c : cases) {
        InputRecord r = button_record(c.button, c.down);
        EXPECT_EQ(r.type, kInputMouse);
        EXPECT_EQ(r.flags, c.flags) << button_name(c.button) << c.down;
        EXPECT_EQ(r.mouse_data, c.data) << button_name(c.button) << c.down;
        EXPECT_EQ(r.dx, 0);
        EXPECT_EQ(r.dy, 0);
    }
}

TEST(InputRecords, ScrollOrderSignAndWrap) {
    EXPECT_TRUE(scroll_records(0, 0).empty());

    auto both = scroll_records(2, -1);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].flags, kMouseWheel);
    EXPECT_EQ(both[0].mouse_data, -120);
    EXPECT_EQ(both[1].flags, kMouseHWheel);
    EXPECT_EQ(both[1].mouse_data, 240);

    auto only_x = scroll_records(-3, 0);
    ASSERT_EQ(only_x.size(), 1u);
    EXPECT_EQ(only_x[0].flags, kMouseHWheel);
    EXPECT_EQ(only_x[0].mouse_data, -360);

    // 32-bit multiplication wraps around.
    auto huge = scroll_records(0, 0x40000000);
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge[0].mouse_data, static_cast<int32_t>(0x40000000u * 120u));
}

TEST(InputErrors, Texts) {
    EXPECT_EQ(InputError::simulation_failed("SendInput returned 0").text(),
              "input simulation failed: SendInput returned 0");
    EXPECT_EQ(InputError::unsupported("touch").text(), "unsupported input type: touch");
    EXPECT_EQ(InputError::platform_not_supported().text(), "platform not supported");
}

}  // namespace
}  // namespace vz::input
