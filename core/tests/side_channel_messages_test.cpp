// The messages of the side channels: input events, heartbeat and cursor frames, and how the
// host applies input events where the shared picture lies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cursor_channel.hpp"
#include "core/heartbeat.hpp"
#include "core/host_pipeline.hpp"
#include "core/input_channel.hpp"
#include "core/input_message.hpp"

using namespace vz;
using namespace vz::core;

namespace {

using Bytes = std::vector<uint8_t>;

// Every case goes both ways: the event must encode to exactly these bytes, and the bytes must
// decode to an equal event. The second half shows that fields left out as zero come back as zero.
TEST(InputMessage, EncodesProto3FieldsInOrderWithoutZeros) {
    struct Case {
        InputEvent event;
        Bytes wire;
    };
    // A tag byte is the field number times 8 plus the wire type. In the second case 0x08 is field
    // 1 as a varint (timestamp 5), and 0x1a is field 3 with a length, here 4 bytes holding x = 10
    // and y = 20. In the touch case 0x1d is field 3 as four fixed bytes, and 00 00 80 3f is the
    // float 1.0 in little-endian order.
    const Case cases[] = {
        {InputEvent{}, {}},
        {InputEvent{5, MouseMoveEvent{10, 20}}, {0x08, 0x05, 0x1a, 0x04, 0x08, 0x0a, 0x10, 0x14}},
        // scan code and modifiers 0 are left out
        {InputEvent{0, KeyEvent{65, 0, 1, 0}}, {0x12, 0x04, 0x08, 0x41, 0x18, 0x01}},
        // a negative int32 is a ten-byte varint
        {InputEvent{0, MouseMoveEvent{-1, 0}},
         {0x1a, 0x0b, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {InputEvent{0, TouchEvent{1, 0, 1.0f, 0, 0}},
         {0x32, 0x07, 0x08, 0x01, 0x1d, 0x00, 0x00, 0x80, 0x3f}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_input_event(c.event), c.wire);
        auto back = decode_input_event(c.wire);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.event);
    }
}

TEST(InputMessage, DecodesByTheWireRules) {
    struct Case {
        const char* name;
        Bytes wire;
        std::optional<InputEvent> event;  // empty: refused
        // Looked at only for refused input, where it must occur somewhere in the message.
        std::string error_part = {};
    };
    // Field 15 is unknown here: 0x78 tags it as a varint, 0x7b and 0x7c open and close it as a
    // group. In the 32-bit case the five varint bytes hold 2^32 + 1, of which 1 remains. The key
    // case spells 2^32, which no tag may reach. In the inner message case the length 2 ends in the
    // middle of a varint, and the decoder must not borrow the 0x10 that follows outside.
    const Case cases[] = {
        {"empty", {}, InputEvent{}},
        {"unknown field beside a move",
         {0x78, 0x07, 0x1a, 0x02, 0x08, 0x03},
         InputEvent{0, MouseMoveEvent{3, 0}}},
        {"unknown group skipped",
         {0x7b, 0x08, 0x01, 0x7c, 0x1a, 0x02, 0x10, 0x04},
         InputEvent{0, MouseMoveEvent{0, 4}}},
        {"same member merges",
         {0x1a, 0x02, 0x08, 0x03, 0x1a, 0x02, 0x10, 0x04},
         InputEvent{0, MouseMoveEvent{3, 4}}},
        {"other member replaces",
         {0x1a, 0x02, 0x08, 0x03, 0x12, 0x02, 0x18, 0x02},
         InputEvent{0, KeyEvent{0, 0, 2, 0}}},
        {"32-bit field keeps the low bits",
         {0x12, 0x06, 0x08, 0x81, 0x80, 0x80, 0x80, 0x10},
         InputEvent{0, KeyEvent{1, 0, 0, 0}}},
        {"touch event", {0x32, 0x02, 0x08, 0x07}, InputEvent{0, TouchEvent{7, 0, 0, 0, 0}}},
        {"event with wrong wire type",
         {0x18, 0x01},
         std::nullopt,
         "InputEvent.event: invalid wire type"},
        {"field in event with wrong wire type",
         {0x12, 0x02, 0x1a, 0x00},
         std::nullopt,
         "KeyEvent.action: InputEvent.event"},
        {"field number 0", {0x00, 0x01}, std::nullopt, "invalid tag value: 0"},
        {"wire type 6", {0x0e}, std::nullopt, "invalid wire type value: 6"},
        {"key above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt, "invalid key value"},
        {"truncated varint", {0x08, 0x80}, std::nullopt, "InputEvent.timestamp_us: invalid varint"},
        {"length past the end", {0x1a, 0x05, 0x08, 0x01}, std::nullopt, "buffer underflow"},
        {"length past the inner message",
         {0x1a, 0x02, 0x08, 0x80, 0x10, 0x01},
         std::nullopt,
         "MouseMoveEvent.x"},
        {"stray end group", {0x7c}, std::nullopt, "end group"},
    };
    for (const auto& c : cases) {
        auto got = decode_input_event(c.wire);
        // Accepted and refused input share one table; a case without an event expects an error.
        if (c.event) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, *c.event) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            // Every refusal carries the same prefix, whichever rule was broken.
            EXPECT_NE(got.error().find("failed to decode Protobuf message: "), std::string::npos);
            EXPECT_NE(got.error().find(c.error_part), std::string::npos)
                << c.name << ": " << got.error();
        }
    }
}

TEST(InputMessage, DeeplyNestedGroupsHitTheRecursionLimit) {
    Bytes wire;
    // Each byte opens one more group inside the last and none is closed. The decoder has to stop
    // on depth before it reaches the end of the input, otherwise the error would be a different
    // one.
    for (int i = 0; i < 150; ++i) wire.push_back(0x7b);  // field 15, start group
    auto got = decode_input_event(wire);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("recursion limit reached"), std::string::npos);
}

TEST(InputFieldsToEvent, CopiesValuesByEventType) {
    struct Case {
        InputFields fields;
        std::optional<InputEventKind> event;
    };
    // The values after the name are x, y, button, action, key code, scan code, modifiers and the
    // two scroll deltas. Scan code and modifiers are optional and become 0 when absent, as in the
    // first key case. Names must match in exact case, so "mousemove" gives no event, and neither
    // does "touch", although the message type can carry one.
    const Case cases[] = {
        {{"mouseMove", 10, 20}, MouseMoveEvent{10, 20}},
        {{"key", 0, 0, 0, 1, 65}, KeyEvent{65, 0, 1, 0}},
        {{"key", 0, 0, 0, 2, 65, 30u, 4u}, KeyEvent{65, 30, 2, 4}},
        {{"mouseButton", -5, 7, 1, 1}, MouseButtonEvent{1, 1, -5, 7}},
        {{"mouseScroll", 3, 4, 0, 0, 0, {}, {}, -1, 2}, MouseScrollEvent{-1, 2, 3, 4}},
        {{"mousemove", 10, 20}, std::nullopt},
        {{"touch"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = make_input_event(c.fields, 99);
        // The timestamp is set even when the event type is not recognised.
        EXPECT_EQ(e.timestamp_us, 99u);
        EXPECT_EQ(e.event, c.event) << c.fields.event_type;
    }
}

// Records what reaches the injector.
class RecordingInjector final : public input::InputSimulator {
  public:
    // One line of text per call, in call order, so a test can compare both the arguments and the
    // sequence.
    std::vector<std::string> calls;
    input::InputResult key_down(uint32_t k) override { return log("down " + std::to_string(k)); }
    input::InputResult key_up(uint32_t k) override { return log("up " + std::to_string(k)); }
    input::InputResult mouse_move(int32_t x, int32_t y) override {
        return log("move " + std::to_string(x) + "," + std::to_string(y));
    }
    input::InputResult mouse_down(input::MouseButton b) override {
        return log("press " + std::string(input::button_name(b)));
    }
    input::InputResult mouse_up(input::MouseButton b) override {
        return log("release " + std::string(input::button_name(b)));
    }
    input::InputResult mouse_scroll(int32_t dx, int32_t dy) override {
        return log("scroll " + std::to_string(dx) + "," + std::to_string(dy));
    }

  private:
    // The default result counts as success, which the tests rely on when they assert that apply
    // succeeded.
    input::InputResult log(std::string s) {
        calls.push_back(std::move(s));
        return {};
    }
};

TEST(InputApplier, AppliesEventsOnTheSharedArea) {
    using V = std::vector<std::string>;
    struct Case {
        InputEvent event;
        V calls;
    };
    // Action 1 presses, 2 releases, and other values inject no key or button. For the move to
    // -5,5000, x is raised to 0 and y lowered to 1023, the last row of 1024, which gives 1920 + 0
    // and 100 + 1023. A button event moves the pointer first, even when its action is 0, but an
    // unknown button (0 or 6) drops the move as well. Scrolling flips the sign of the vertical
    // delta and ignores the position.
    const Case cases[] = {
        {{0, KeyEvent{65, 0, 1, 0}}, {"down 65"}},
        {{0, KeyEvent{65, 0, 2, 0}}, {"up 65"}},  // a release without a press still goes out
        {{0, KeyEvent{65, 0, 0, 0}}, {}},
        {{0, KeyEvent{65, 0, 3, 0}}, {}},
        // positions are offset to the shared area (at 1920,100, 1280x1024) and kept inside it
        {{0, MouseMoveEvent{10, 20}}, {"move 1930,120"}},
        {{0, MouseMoveEvent{-5, 5000}}, {"move 1920,1123"}},
        {{0, MouseButtonEvent{1, 1, 0, 0}}, {"move 1920,100", "press Left"}},
        {{0, MouseButtonEvent{5, 2, 1, 1}}, {"move 1921,101", "release Forward"}},
        {{0, MouseButtonEvent{1, 0, 2, 2}}, {"move 1922,102"}},
        {{0, MouseButtonEvent{0, 1, 2, 2}}, {}},
        {{0, MouseButtonEvent{6, 1, 2, 2}}, {}},
        {{0, MouseScrollEvent{3, 3, 9, 9}}, {"scroll 3,-3"}},
        {{0, MouseScrollEvent{0, 0, 0, 0}}, {"scroll 0,0"}},
        {{0, TouchEvent{1, 1, 2, 3, 4}}, {}},
        {{0, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        // A fresh injector and applier per case keep calls and held keys of one case out of the
        // next.
        RecordingInjector inj;
        InputApplier applier(inj, [] { return InputArea{1920, 100, 1280, 1024}; });
        // Events that inject nothing still count as applied; only the recorded calls tell them
        // apart.
        ASSERT_TRUE(applier.apply(c.event));
        EXPECT_EQ(inj.calls, c.calls) << ::testing::PrintToString(inj.calls);
    }
}

// A window that stays where the test puts it.
class FixedWindow final : public capture::WindowTracker {
  public:
    // Without a rectangle the window also reports itself as not visible, which stands for a window
    // that is gone.
    explicit FixedWindow(std::optional<Rect> r) : rect_(r) {}
    bool visible() override { return rect_.has_value(); }
    std::optional<Rect> rect() override { return rect_; }

  private:
    std::optional<Rect> rect_;
};

TEST(SharedInputArea, IsThePartOfTheSharedWindowOnItsDisplay) {
    using Rect = capture::WindowTracker::Rect;
    // The display covers 1920 to 3200 across and 100 to 1124 down, ends excluded.
    const capture::DisplayInfo display{"RIGHT", 1, 1, 1280, 1024, 1920, 100, false};
    struct Case {
        std::optional<capture::DisplayInfo> display;
        // False means that no window is shared at all. True with an empty `rect` is a different
        // case: a window is shared but has no position any more.
        bool window;
        std::optional<Rect> rect;
        std::optional<InputArea> area;
    };
    // Window rectangles are left, top, right, bottom, while the result is position and size:
    // 2000,200,2200,350 becomes 200x150 at 2000,200. For the window half off the display the left
    // edge rises from 1800 to 1920 and the top from 50 to 100, which leaves 2000 - 1920 = 80 by
    // 350 - 100 = 250.
    const Case cases[] = {
        {display, false, std::nullopt, InputArea{1920, 100, 1280, 1024}},
        {std::nullopt, false, std::nullopt, std::nullopt},
        {display, true, Rect{2000, 200, 2200, 350}, InputArea{2000, 200, 200, 150}},
        // half off the display's left edge: the picture starts at the edge
        {display, true, Rect{1800, 50, 2000, 350}, InputArea{1920, 100, 80, 250}},
        // on another display, or no display known: the window itself
        {display, true, Rect{0, 0, 200, 150}, InputArea{0, 0, 200, 150}},
        {std::nullopt, true, Rect{-20, 5, 180, 155}, InputArea{-20, 5, 200, 150}},
        // gone, or no longer a rectangle: the display
        {display, true, std::nullopt, InputArea{1920, 100, 1280, 1024}},
        {display, true, Rect{2000, 200, 2000, 350}, InputArea{1920, 100, 1280, 1024}},
    };
    for (const auto& c : cases) {
        SharedDisplayArea area;
        area.display = c.display;
        if (c.window) area.window = std::make_unique<FixedWindow>(c.rect);
        auto got = shared_input_area(area);
        // Fatal on purpose: the comparison below dereferences both sides, so they have to agree on
        // whether there is an area. When both are empty the case is done.
        ASSERT_EQ(got.has_value(), c.area.has_value());
        if (!got) continue;
        EXPECT_EQ(*got, *c.area) << got->x << "," << got->y << " " << got->width << "x"
                                 << got->height;
    }
}

TEST(InputApplier, WithoutAnAreaPositionsPassUnchanged) {
    RecordingInjector inj;
    // An empty function in place of the area lookup switches off both the offset and the limits,
    // so even a negative position goes through.
    InputApplier applier(inj, {});
    ASSERT_TRUE(applier.apply({0, MouseMoveEvent{-40, 7}}));
    EXPECT_EQ(inj.calls, std::vector<std::string>{"move -40,7"});
}

TEST(InputApplier, ReleasesWhatTheSessionStillHolds) {
    RecordingInjector inj;
    InputApplier applier(inj, {});
    for (auto e :
         {InputEvent{0, KeyEvent{0x10, 0, 1, 0}}, InputEvent{0, KeyEvent{65, 0, 1, 0}},
          InputEvent{0, KeyEvent{65, 0, 2, 0}}, InputEvent{0, MouseButtonEvent{2, 1, 0, 0}}})
        ASSERT_TRUE(applier.apply(e));
    // Key 16 and button 2 are still down; key 65 was released by its own event and no longer
    // counts.
    EXPECT_EQ(applier.held(), 2u);
    // Drops the calls made by the events above, so the comparison sees only what release_all
    // injects.
    inj.calls.clear();
    EXPECT_EQ(applier.release_all(), 2u);
    EXPECT_EQ(inj.calls, (std::vector<std::string>{"up 16", "release Right"}));
    // The first call emptied the set of held inputs, so a repeat releases nothing twice.
    EXPECT_EQ(applier.release_all(), 0u);
}

TEST(HeartbeatFrame, PingPongAndParsing) {
    // A frame is 17 bytes: the kind, eight bytes of the sender's time and eight bytes of echo,
    // both big-endian. A ping has nothing to echo and sends zeros there.
    auto ping = make_ping(0x0102030405060708ull);
    EXPECT_EQ(Bytes(ping.begin(), ping.end()),
              (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto parsed = parse_heartbeat(ping);
    ASSERT_TRUE(parsed);
    // The pong carries its own time, 77, and returns the ping's time bytes as the echo, so the
    // ping's sender gets its own clock value back.
    auto pong = make_pong(77, parsed->time_bytes);
    auto p = parse_heartbeat(pong);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, kHeartbeatPong);
    EXPECT_EQ(p->time, 77u);
    EXPECT_EQ(p->echo, 0x0102030405060708ull);

    Bytes longer(pong.begin(), pong.end());
    // Bytes after the 17th are ignored, so a longer frame still parses, whereas 16 bytes are one
    // too few.
    longer.insert(longer.end(), {9, 9, 9});
    EXPECT_EQ(parse_heartbeat(longer)->echo, 0x0102030405060708ull);
    EXPECT_FALSE(parse_heartbeat(std::span(pong).first(16)));
    for (uint8_t kind : {0, 3}) {
        // The rest of the copied pong stays valid, so only the kind can cause the refusal.
        auto other = pong;
        other[0] = kind;
        EXPECT_FALSE(parse_heartbeat(other));
    }
}

TEST(CursorFrame, RoundTripAndViewerMapping) {
    auto frame = encode_cursor_frame({-3, 258, capture::CursorShape::Text, true});
    // Layout: x and y as big-endian 32-bit values in two's complement, then the shape and the
    // visible flag. -3 is 0xfffffffd and 258 is 0x0102.
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{0xff, 0xff, 0xff, 0xfd, 0, 0, 1, 2, 3, 1}));
    auto u = decode_cursor_frame(frame);
    ASSERT_TRUE(u);
    EXPECT_EQ(cursor_update_json(*u).dump(), R"({"x":-3,"y":258,"shape":"text","visible":true})");

    struct Case {
        uint8_t shape, visible;
        std::string_view text;
        bool shown;
    };
    // The viewer side is lenient: a shape number it does not know, such as 12, becomes "default",
    // and any flag other than 0, such as 2, means visible.
    for (auto c : {Case{0, 2, "default", true}, Case{12, 0, "default", false},
                   Case{11, 1, "nwse-resize", true}, Case{7, 1, "not-allowed", true}}) {
        Bytes f{0, 0, 0, 1, 0, 0, 0, 2, c.shape, c.visible, 0xAA, 0xBB};  // 12 bytes: extra ignored
        auto d = decode_cursor_frame(f);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->shape, c.text);
        EXPECT_EQ(d->visible, c.shown);
        EXPECT_EQ(d->x, 1);
    }
    // Nine bytes lack the visible flag, the tenth byte of the frame.
    EXPECT_FALSE(decode_cursor_frame(Bytes(9, 0)));
}

}  // namespace
