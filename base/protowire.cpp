/*
 * Encodes and decodes protocol-buffers fields by hand. Writer appends a key and then a value to
 * one growing buffer, while Reader moves a single position forward over a borrowed span and stops
 * at the first fault. decode_fields drives a Reader: it takes a key, looks its number up in the
 * table, and either skips the value or decodes it for the callback. Values met before a fault have
 * already been delivered by then, so a failed walk can leave a partly filled result.
 */
#include "base/protowire.hpp"

#include <fmt/format.h>

#include <bit>

#include "base/utf8.hpp"

namespace vz::protowire {

void Writer::varint(uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits and 0x80 marks that more bytes follow: 300 goes out as
        // 0xAC 0x02.
        out_.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
}

void Writer::uint(uint32_t field, uint64_t v) {
    if (v == 0) return;
    key(field, kVarint);
    varint(v);
}

void Writer::bytes(uint32_t field, std::span<const uint8_t> b) {
    if (b.empty()) return;
    key(field, kLen);
    varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::float32(uint32_t field, float v) {
    if (v == 0.0f) return;
    key(field, kFixed32);
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void Writer::message(uint32_t field, std::span<const uint8_t> body) {
    key(field, kLen);
    varint(body.size());
    out_.insert(out_.end(), body.begin(), body.end());
}

std::optional<std::string> Reader::varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (done()) return "truncated varint";
        uint8_t b = in_[pos_++];
        // The tenth byte lands at bit 63, so only its lowest bit fits. A continuation bit there
        // also makes the byte exceed 1.
        if (i == 9 && b > 1) return "varint overflows 64 bits";
        v |= uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) {
            out = v;
            return std::nullopt;
        }
    }
    return "varint longer than 10 bytes";
}

std::optional<std::string> Reader::take(uint64_t n, std::span<const uint8_t>& out) {
    // Comparing n with what remains, instead of adding it to pos_, cannot wrap for a huge length.
    if (n > in_.size() - pos_) return "value runs past the end of the message";
    out = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return std::nullopt;
}

std::optional<std::string> Reader::key(uint32_t& field, uint32_t& type) {
    uint64_t k = 0;
    if (auto e = varint(k)) return e;
    if (k > 0xffffffffULL) return fmt::format("key {} does not fit 32 bits", k);
    // The low three bits are the wire type and the rest is the field number: key 0x12 gives type
    // 2, field 2.
    type = static_cast<uint32_t>(k & 7);
    field = static_cast<uint32_t>(k >> 3);
    if (type > kFixed32) return fmt::format("invalid wire type {}", type);
    if (field == 0) return std::string("invalid field number 0");
    return std::nullopt;
}

std::optional<std::string> Reader::skip(uint32_t field, uint32_t type, int depth) {
    uint64_t n = 0;
    std::span<const uint8_t> ignored;
    switch (type) {
        case kVarint:
            return varint(n);
        case kFixed64:
            return take(8, ignored);
        case kFixed32:
            return take(4, ignored);
        case kLen:
            if (auto e = varint(n)) return e;
            return take(n, ignored);
        case kStartGroup:
            // The recursion depth follows the input, so this bound keeps deep nesting from
            // exhausting the stack.
            if (depth >= max_group_depth_) return "groups nested too deeply";
            for (;;) {
                if (done()) return "group not terminated";
                uint32_t f = 0, t = 0;
                if (auto e = key(f, t)) return e;
                if (t == kEndGroup) {
                    if (f != field) return "group end does not match its start";
                    return std::nullopt;
                }
                // An inner group consumes its own end key before returning, so an end key seen by
                // this loop belongs to this group.
                if (auto e = skip(f, t, depth + 1)) return e;
            }
        case kEndGroup:
            return "unexpected end of group";
        default:
            return fmt::format("invalid wire type {}", type);
    }
}

std::optional<std::string> decode_fields(
    std::span<const uint8_t> body, std::string_view msg, std::span<const FieldDef> defs,
    int max_group_depth, const std::function<void(size_t, const FieldValue&)>& set) {
    Reader r(body, max_group_depth);
    while (!r.done()) {
        uint32_t field = 0, type = 0;
        if (auto e = r.key(field, type)) return fmt::format("{}: {}", msg, *e);
        size_t index = defs.size();
        // The search does not stop at a match: if the table lists a number twice, the later entry
        // wins.
        for (size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].number == field) index = i;
        }
        if (index == defs.size()) {
            if (auto e = r.skip(field, type)) return fmt::format("{}: {}", msg, *e);
            continue;
        }
        const FieldDef& def = defs[index];
        auto fault = [&](std::string_view what) {
            return fmt::format("{}.{}: {}", msg, def.name, what);
        };
        const bool is_len = def.kind == FieldKind::String || def.kind == FieldKind::Bytes;
        const Wire expected = is_len ? kLen : kVarint;
        if (type != expected)
            return fault(
                fmt::format("invalid wire type {}, expected {}", type, uint32_t{expected}));
        FieldValue v;
        if (expected == kVarint) {
            if (auto e = r.varint(v.number)) return fault(*e);
        } else {
            uint64_t n = 0;
            if (auto e = r.varint(n)) return fault(*e);
            // v.data is a view into body, so the callback has to copy whatever must outlive that
            // buffer.
            if (auto e = r.take(n, v.data)) return fault(*e);
            if (def.kind == FieldKind::String && !utf8::is_valid(v.text()))
                return fault("string is not valid UTF-8");
        }
        set(index, v);
    }
    return std::nullopt;
}

}  // namespace vz::protowire
