/*
 * Translates an InputEvent to protocol-buffers bytes and back. Encoding writes the active event
 * into its own buffer, then wraps that as a length-delimited field after the timestamp. Decoding
 * walks the bytes with a Reader: decode_input_event picks the event type by field number,
 * decode_member cuts out its body, and decode_fields runs a second Reader over it with a callback
 * for that type. The first error ends decoding; it travels up as a Failure that gathers field
 * names and becomes text at the top.
 */
#include "core/input_message.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/protowire.hpp"

namespace vz::core {

namespace {

using enum protowire::Wire;
// Bounds the recursion of Reader::skip on nested unknown groups. Starting at depth 0, 99 nested
// groups are accepted and the 100th is refused.
constexpr int kRecursionLimit = 100;

// Names wire types for error texts. Reader::key refuses values above 5, so for a key it has read
// the default case can only be kFixed32.
std::string_view wire_name(uint32_t w) {
    switch (w) {
        case kVarint:
            return "Varint";
        case kFixed64:
            return "SixtyFourBit";
        case kLen:
            return "LengthDelimited";
        case kStartGroup:
            return "StartGroup";
        case kEndGroup:
            return "EndGroup";
        default:
            return "ThirtyTwoBit";
    }
}

// ---- encoding

std::vector<uint8_t> encode_kind(const KeyEvent& e) {
    // The numbers must match the cases in key_field. With key_code 65 and action 1 the bytes are
    // 08 41 18 01: the zero scan_code and modifiers are absent.
    protowire::Writer o;
    o.uint(1, e.key_code);
    o.uint(2, e.scan_code);
    o.int32(3, e.action);
    o.uint(4, e.modifiers);
    return o.take();
}
std::vector<uint8_t> encode_kind(const MouseMoveEvent& e) {
    protowire::Writer o;
    o.int32(1, e.x);
    o.int32(2, e.y);
    return o.take();
}
std::vector<uint8_t> encode_kind(const MouseButtonEvent& e) {
    protowire::Writer o;
    o.int32(1, e.button);
    o.int32(2, e.action);
    o.int32(3, e.x);
    o.int32(4, e.y);
    return o.take();
}
std::vector<uint8_t> encode_kind(const MouseScrollEvent& e) {
    protowire::Writer o;
    o.int32(1, e.delta_x);
    o.int32(2, e.delta_y);
    o.int32(3, e.x);
    o.int32(4, e.y);
    return o.take();
}
std::vector<uint8_t> encode_kind(const TouchEvent& e) {
    protowire::Writer o;
    o.uint(1, e.touch_id);
    o.int32(2, e.action);
    o.float32(3, e.x);
    o.float32(4, e.y);
    o.float32(5, e.pressure);
    return o.take();
}

// ---- decoding

struct Failure {
    // The bare reason; decode_input_event puts the path in front of it.
    std::string description;
    std::vector<std::string> path;  // innermost first
};

// A forward-only cursor over bytes it does not own; the spans it returns point into the same
// buffer. After an error the position may lie in the middle of a value, so callers stop at the
// first one.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool done() const { return i_ >= b_.size(); }

    std::expected<uint64_t, std::string> varint() {
        uint64_t v = 0;
        // Seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives
        // 44 + (2 << 7) = 300.
        for (int shift = 0; shift < 70; shift += 7) {
            if (i_ >= b_.size()) return std::unexpected(std::string("invalid varint"));
            uint8_t byte = b_[i_++];
            // The tenth byte has room for bit 63 alone, so anything above 1, a further
            // continuation bit included, would not fit in 64 bits.
            if (shift == 63 && byte > 1) return std::unexpected(std::string("invalid varint"));
            v |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return v;
        }
        return std::unexpected(std::string("invalid varint"));
    }
    std::expected<std::span<const uint8_t>, std::string> bytes(uint64_t n) {
        // Compares with the bytes left instead of adding n to i_, which could wrap for a huge
        // length. The subtraction cannot wrap because i_ never passes the end.
        if (n > b_.size() - i_) return std::unexpected(std::string("buffer underflow"));
        auto s = b_.subspan(i_, static_cast<size_t>(n));
        i_ += static_cast<size_t>(n);
        return s;
    }
    std::expected<std::span<const uint8_t>, std::string> length_delimited() {
        auto n = varint();
        if (!n) return std::unexpected(n.error());
        return bytes(*n);
    }

    struct Key {
        uint32_t field;
        uint32_t wire;
    };
    std::expected<Key, std::string> key() {
        auto k = varint();
        if (!k) return std::unexpected(k.error());
        if (*k > 0xFFFFFFFFull) return std::unexpected(fmt::format("invalid key value: {}", *k));
        // The low three bits are the wire type and the rest is the field number: key 0x1A (26)
        // gives wire type 2 and field 3.
        uint32_t wire = static_cast<uint32_t>(*k & 7);
        if (wire > 5) return std::unexpected(fmt::format("invalid wire type value: {}", wire));
        uint32_t field = static_cast<uint32_t>(*k >> 3);
        if (field == 0) return std::unexpected(std::string("invalid tag value: 0"));
        return Key{field, wire};
    }

    // Skips one unknown field whose key has been read.
    std::expected<void, std::string> skip(Key k, int depth) {
        // The wire type alone tells how far to move, so fields unknown to this code can be passed
        // over without knowing their meaning.
        switch (k.wire) {
            case kVarint: {
                auto v = varint();
                if (!v) return std::unexpected(v.error());
                return {};
            }
            case kFixed64: {
                auto s = bytes(8);
                if (!s) return std::unexpected(s.error());
                return {};
            }
            case kFixed32: {
                auto s = bytes(4);
                if (!s) return std::unexpected(s.error());
                return {};
            }
            case kLen: {
                auto s = length_delimited();
                if (!s) return std::unexpected(s.error());
                return {};
            }
            case kStartGroup: {
                // Each group level is one more call of skip, so this check keeps hostile or broken
                // nesting from exhausting the stack.
                if (depth + 1 >= kRecursionLimit)
                    return std::unexpected(std::string("recursion limit reached"));
                for (;;) {
                    // A group has no length and ends only at its end key, so running out of bytes
                    // first means it was cut short.
                    if (done()) return std::unexpected(std::string("buffer underflow"));
                    auto inner = key();
                    if (!inner) return std::unexpected(inner.error());
                    if (inner->wire == kEndGroup) {
                        // The end key must carry the number of the group that is open; a different
                        // one means the groups are wrongly nested.
                        if (inner->field != k.field)
                            return std::unexpected(std::string("unexpected end group tag"));
                        return {};
                    }
                    if (auto r = skip(*inner, depth + 1); !r) return r;
                }
            }
            default:
                // Reached by an end-group key that has no open group before it.
                return std::unexpected(std::string("unexpected end group tag"));
        }
    }

  private:
    std::span<const uint8_t> b_;
    // Stays at or below b_.size(), which the subtraction in bytes relies on.
    size_t i_ = 0;
};

std::unexpected<Failure> fail(std::string description, std::string_view message,
                              std::string_view field) {
    return std::unexpected(Failure{std::move(description), {fmt::format("{}.{}", message, field)}});
}

std::unexpected<Failure> wrong_wire(uint32_t got, uint32_t want, std::string_view message,
                                    std::string_view field) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(got), wire_name(want)),
                message, field);
}

// Decodes the fields of one event message into `target` (merging into what it holds).
template <class T>
std::expected<void, Failure> decode_fields(
    std::span<const uint8_t> bytes, T& target, std::string_view message, int depth,
    std::expected<bool, Failure> (*field)(Reader&, Reader::Key, T&, std::string_view)) {
    Reader r(bytes);
    while (!r.done()) {
        auto k = r.key();
        if (!k) return std::unexpected(Failure{k.error(), {}});
        // The callback returns true once it has consumed the value. False means the number is
        // unknown and only the key was read, so skip can take the value from here.
        auto known = field(r, *k, target, message);
        if (!known) return std::unexpected(known.error());
        if (!*known) {
            // Errors in a key or a skipped field start with an empty path, as there is no known
            // field to name; decode_member still adds its own entry.
            if (auto s = r.skip(*k, depth); !s) return std::unexpected(Failure{s.error(), {}});
        }
    }
    return {};
}

// Reads a varint field of a 32-bit type (the low 32 bits of the value are kept).
std::expected<uint32_t, Failure> read_u32(Reader& r, Reader::Key k, std::string_view message,
                                          std::string_view name) {
    // A known field with another wire type is an error and is not skipped like an unknown one.
    if (k.wire != kVarint) return wrong_wire(k.wire, kVarint, message, name);
    auto v = r.varint();
    if (!v) return fail(v.error(), message, name);
    // Negative int32 values come as 64 bits: -1 is 0xFFFFFFFFFFFFFFFF, and its low half 0xFFFFFFFF
    // casts back to -1 in VZ_U32.
    return static_cast<uint32_t>(*v);
}

std::expected<float, Failure> read_f32(Reader& r, Reader::Key k, std::string_view message,
                                       std::string_view name) {
    if (k.wire != kFixed32) return wrong_wire(k.wire, kFixed32, message, name);
    auto s = r.bytes(4);
    if (!s) return fail(s.error(), message, name);
    uint32_t bits = 0;
    // Builds the value from its lowest byte up, whatever the host's byte order: 00 00 80 3F gives
    // 0x3F800000, which is 1.0.
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>((*s)[i]) << (8 * i);
    return std::bit_cast<float>(bits);
}

// One case of a field callback, relying on its parameter names r, k, t and message. The member's
// name also becomes the field name in error texts, so renaming a member changes them.
#define VZ_U32(num, member, type)                  \
    case num: {                                    \
        auto v = read_u32(r, k, message, #member); \
        if (!v) return std::unexpected(v.error()); \
        t.member = static_cast<type>(*v);          \
        return true;                               \
    }
#define VZ_F32(num, member)                        \
    case num: {                                    \
        auto v = read_f32(r, k, message, #member); \
        if (!v) return std::unexpected(v.error()); \
        t.member = *v;                             \
        return true;                               \
    }

// Stores one field of a KeyEvent. A repeated field overwrites the earlier value, and an absent one
// keeps its default of 0, which is what lets the encoder omit zeros.
std::expected<bool, Failure> key_field(Reader& r, Reader::Key k, KeyEvent& t,
                                       std::string_view message) {
    switch (k.field) {
        VZ_U32(1, key_code, uint32_t)
        VZ_U32(2, scan_code, uint32_t)
        VZ_U32(3, action, int32_t)
        VZ_U32(4, modifiers, uint32_t)
        default:
            return false;
    }
}
std::expected<bool, Failure> move_field(Reader& r, Reader::Key k, MouseMoveEvent& t,
                                        std::string_view message) {
    switch (k.field) {
        VZ_U32(1, x, int32_t)
        VZ_U32(2, y, int32_t)
        default:
            return false;
    }
}
// Values are not range-checked here: button 9 decodes, and InputApplier::apply then ignores it.
std::expected<bool, Failure> button_field(Reader& r, Reader::Key k, MouseButtonEvent& t,
                                          std::string_view message) {
    switch (k.field) {
        VZ_U32(1, button, int32_t)
        VZ_U32(2, action, int32_t)
        VZ_U32(3, x, int32_t)
        VZ_U32(4, y, int32_t)
        default:
            return false;
    }
}
std::expected<bool, Failure> scroll_field(Reader& r, Reader::Key k, MouseScrollEvent& t,
                                          std::string_view message) {
    switch (k.field) {
        VZ_U32(1, delta_x, int32_t)
        VZ_U32(2, delta_y, int32_t)
        VZ_U32(3, x, int32_t)
        VZ_U32(4, y, int32_t)
        default:
            return false;
    }
}
// Position and pressure must arrive as fixed 32-bit floats; the id and action are varints.
std::expected<bool, Failure> touch_field(Reader& r, Reader::Key k, TouchEvent& t,
                                         std::string_view message) {
    switch (k.field) {
        VZ_U32(1, touch_id, uint32_t)
        VZ_U32(2, action, int32_t)
        VZ_F32(3, x)
        VZ_F32(4, y)
        VZ_F32(5, pressure)
        default:
            return false;
    }
}
#undef VZ_U32
#undef VZ_F32

// One oneof member: a second occurrence of the same member merges into it, another member
// replaces it.
template <class T>
std::expected<void, Failure> decode_member(
    Reader& r, Reader::Key k, InputEvent& event, std::string_view message,
    std::expected<bool, Failure> (*field)(Reader&, Reader::Key, T&, std::string_view)) {
    if (k.wire != kLen) return wrong_wire(k.wire, kLen, "InputEvent", "event");
    // The body is cut to its declared length, so the inner Reader cannot run into the next field,
    // and r already stands behind it.
    auto body = r.length_delimited();
    if (!body) return fail(body.error(), "InputEvent", "event");
    // A key event with key_code 65 followed by one with only action 1 gives both values. With a
    // mouse move between them, the second key event starts afresh and key_code is 0.
    if (!event.event || !std::holds_alternative<T>(*event.event)) event.event = T{};
    auto done = decode_fields<T>(*body, std::get<T>(*event.event), message, 1, field);
    if (!done) {
        auto f = done.error();
        // Added after the inner field's entry, which keeps the path innermost first.
        f.path.push_back("InputEvent.event");
        return std::unexpected(std::move(f));
    }
    return {};
}

}  // namespace

std::vector<uint8_t> encode_input_event(const InputEvent& event) {
    protowire::Writer out;
    out.uint(1, event.timestamp_us);
    if (event.event) {
        // The variant's order must follow the field numbers: KeyEvent has index 0 and goes to
        // field 2, TouchEvent has index 4 and goes to field 6. Reordering InputEventKind would
        // change the wire format.
        uint32_t field = static_cast<uint32_t>(event.event->index()) + 2;
        auto body = std::visit([](const auto& e) { return encode_kind(e); }, *event.event);
        out.message(field, body);
    }
    return out.take();
}

std::expected<InputEvent, std::string> decode_input_event(std::span<const uint8_t> bytes) {
    auto render = [](const Failure& f) {
        std::string text = "failed to decode Protobuf message: ";
        for (const auto& p : f.path) text += p + ": ";
        return text + f.description;
    };
    InputEvent event;
    Reader r(bytes);
    // Empty input never enters the loop and decodes to an event with timestamp 0 and no member.
    while (!r.done()) {
        auto k = r.key();
        if (!k) return std::unexpected(render(Failure{k.error(), {}}));
        // Starts out as success, so a case sets it only on failure and the single check after the
        // switch covers them all.
        std::expected<void, Failure> step;
        switch (k->field) {
            case 1: {
                if (k->wire != kVarint) {
                    step = wrong_wire(k->wire, kVarint, "InputEvent", "timestamp_us");
                    break;
                }
                auto v = r.varint();
                if (!v)
                    step = fail(v.error(), "InputEvent", "timestamp_us");
                else
                    event.timestamp_us = *v;
                break;
            }
            case 2:
                step = decode_member<KeyEvent>(r, *k, event, "KeyEvent", key_field);
                break;
            case 3:
                step = decode_member<MouseMoveEvent>(r, *k, event, "MouseMoveEvent", move_field);
                break;
            case 4:
                step =
                    decode_member<MouseButtonEvent>(r, *k, event, "MouseButtonEvent", button_field);
                break;
            case 5:
                step =
                    decode_member<MouseScrollEvent>(r, *k, event, "MouseScrollEvent", scroll_field);
                break;
            case 6:
                step = decode_member<TouchEvent>(r, *k, event, "TouchEvent", touch_field);
                break;
            default:
                // Depth 0 here, while fields inside an event body start at 1, so an unknown group
                // there may nest one level less.
                if (auto s = r.skip(*k, 0); !s) step = std::unexpected(Failure{s.error(), {}});
        }
        if (!step) return std::unexpected(render(step.error()));
    }
    return event;
}

}  // namespace vz::core
