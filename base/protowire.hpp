#pragma once
// The protocol-buffers wire format for the messages that are coded by hand: a writer that leaves
// out fields holding their default value, a strict reader, and a walk over a message's fields
// against a table of the fields it defines (unknown fields skipped, groups included).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::protowire {

enum Wire : uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLen = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

class Writer {
  public:
    explicit Writer(size_t reserve = 0) { out_.reserve(reserve); }
    void varint(uint64_t v);
    void key(uint32_t field, Wire w) { varint((uint64_t{field} << 3) | w); }
    void uint(uint32_t field, uint64_t v);
    // int32 values are sign-extended to 64 bits on the wire.
    void int32(uint32_t field, int32_t v) {
        uint(field, static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    void boolean(uint32_t field, bool b) { uint(field, b ? 1 : 0); }
    void bytes(uint32_t field, std::span<const uint8_t> b);
    void string(uint32_t field, std::string_view s) {
        bytes(field, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    // A float as four little-endian bytes.
    void float32(uint32_t field, float v);
    // An embedded message is written even when empty: its presence is what it says.
    void message(uint32_t field, std::span<const uint8_t> body);
    std::vector<uint8_t> take() { return std::move(out_); }

  private:
    std::vector<uint8_t> out_;
};

// Each step returns the fault it found ("truncated varint", ...) or nothing.
class Reader {
  public:
    // Groups nested deeper than `max_group_depth` are refused.
    Reader(std::span<const uint8_t> in, int max_group_depth)
        : in_(in), max_group_depth_(max_group_depth) {}
    bool done() const { return pos_ >= in_.size(); }

    std::optional<std::string> varint(uint64_t& out);
    std::optional<std::string> take(uint64_t n, std::span<const uint8_t>& out);
    std::optional<std::string> key(uint32_t& field, uint32_t& type);
    // Skips the value of a field the message does not define.
    std::optional<std::string> skip(uint32_t field, uint32_t type, int depth = 0);

  private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    int max_group_depth_;
};

enum class FieldKind { Bool, Int32, Uint, String, Bytes };

struct FieldDef {
    uint32_t number;
    std::string_view name;
    FieldKind kind;
};

struct FieldValue {
    uint64_t number = 0;            // integer kinds
    std::span<const uint8_t> data;  // strings and bytes
    std::string text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
    std::vector<uint8_t> bytes() const { return {data.begin(), data.end()}; }
};

// Walks the message `body` of the message type `msg`; calls set(index in `defs`, value) for each
// field that `defs` defines, in the order they come. A fault is "<msg>: <what>", or
// "<msg>.<field name>: <what>" when it lies in a defined field (a wrong wire type, a string that
// is not UTF-8).
std::optional<std::string> decode_fields(
    std::span<const uint8_t> body, std::string_view msg, std::span<const FieldDef> defs,
    int max_group_depth, const std::function<void(size_t, const FieldValue&)>& set);

}  // namespace vz::protowire
