#include "input/records.hpp"

#include <gtest/gtest.h>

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

TEST(InputRecords, KeysUseTheLow16BitsAndNoScanCode) {
    InputRecord down = key_record(0x41, true);
    EXPECT_EQ(down.type, kInputKeyboard);
    EXPECT_EQ(down.vk, 0x41);
    EXPECT_EQ(down.scan, 0);
    EXPECT_EQ(down.flags, 0u);
    InputRecord up = key_record(0x12345, false);
    EXPECT_EQ(up.vk, 0x2345);
    EXPECT_EQ(up.flags, kKeyEventKeyUp);
}

// A right-hand modifier, a Windows key or a cursor key sent without the extended flag is taken
// for its left-hand or keypad twin.
TEST(InputRecords, ExtendedKeysCarryTheExtendedFlag) {
    struct Case {
        uint32_t vk;
        bool extended;
    };
    const Case cases[] = {
        {0xA3, true},  {0xA5, true},  {0x5B, true},  {0x5C, true},  {0x5D, true},
        {0x25, true},  {0x2E, true},  {0x23, true},  {0x90, true},  {0x6F, true},
        {0xAD, true},  {0xA2, false}, {0xA4, false}, {0xA1, false}, {0x11, false},
        {0x12, false}, {0xE2, false}, {0x61, false}, {0x0D, false}, {0x100A3, true},
    };
    for (const auto& c : cases) {
        const uint32_t ext = c.extended ? kKeyEventExtendedKey : 0u;
        EXPECT_EQ(key_record(c.vk, true).flags, ext) << std::hex << c.vk;
        EXPECT_EQ(key_record(c.vk, false).flags, kKeyEventKeyUp | ext) << std::hex << c.vk;
        EXPECT_EQ(key_record(c.vk, true).scan, 0) << std::hex << c.vk;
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
