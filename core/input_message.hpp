#pragma once
// InputEvent, the protocol-buffers message of the input stream, and its five event messages:
//   InputEvent        1 timestamp_us (uint64), oneof event: 2 key_event, 3 mouse_move_event,
//                     4 mouse_button_event, 5 mouse_scroll_event, 6 touch_event
//   KeyEvent          1 key_code (uint32), 2 scan_code (uint32), 3 action (int32), 4 modifiers
//   (uint32) MouseMoveEvent    1 x, 2 y (int32) MouseButtonEvent  1 button, 2 action, 3 x, 4 y
//   (int32) MouseScrollEvent  1 delta_x, 2 delta_y, 3 x, 4 y (int32) TouchEvent        1 touch_id
//   (uint32), 2 action (int32), 3 x, 4 y, 5 pressure (float)
// proto3 rules: zero fields are left out, fields go in number order, a negative int32 is a
// ten-byte sign-extended varint.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vz::core {

struct KeyEvent {
    uint32_t key_code = 0;
    uint32_t scan_code = 0;
    int32_t action = 0;
    uint32_t modifiers = 0;
    bool operator==(const KeyEvent&) const = default;
};

struct MouseMoveEvent {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MouseMoveEvent&) const = default;
};

struct MouseButtonEvent {
    int32_t button = 0;
    int32_t action = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MouseButtonEvent&) const = default;
};

struct MouseScrollEvent {
    int32_t delta_x = 0;
    int32_t delta_y = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MouseScrollEvent&) const = default;
};

struct TouchEvent {
    uint32_t touch_id = 0;
    int32_t action = 0;
    float x = 0;
    float y = 0;
    float pressure = 0;
    bool operator==(const TouchEvent&) const = default;
};

using InputEventKind =
    std::variant<KeyEvent, MouseMoveEvent, MouseButtonEvent, MouseScrollEvent, TouchEvent>;

struct InputEvent {
    uint64_t timestamp_us = 0;
    std::optional<InputEventKind> event;  // empty: an event without a member (valid)
    bool operator==(const InputEvent&) const = default;
};

// Values of `action` and `button` as the host applies them.
inline constexpr int32_t kActionPress = 1;
inline constexpr int32_t kActionRelease = 2;

std::vector<uint8_t> encode_input_event(const InputEvent& event);

// Protocol-buffers decoding: unknown fields are skipped; a known field with another wire type,
// field number 0, a key above 32 bits, a wire type above 5, a truncated value or a length past
// the end of its message refuses the whole message. The error names the message and field at
// fault, innermost first ("failed to decode Protobuf message: KeyEvent.action: InputEvent.event:
// invalid wire type: LengthDelimited (expected Varint)").
std::expected<InputEvent, std::string> decode_input_event(std::span<const uint8_t> bytes);

}  // namespace vz::core
