/*
 * Turns clipboard content into the bytes of one stream message and back. Outgoing content passes
 * through make_update and encode_update; incoming bytes pass through decode_update, which checks
 * only the wire structure, and then content_from_update, which decides whether the format is
 * known. The functions share no state, and malformed input comes back as an error string.
 */
#include "clipboard/update.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/protowire.hpp"
#include "base/utf8.hpp"

namespace vz::clipboard {
namespace {

// Reads one varint at i and moves i past it. Seven bits come from each byte, lowest group first:
// 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
std::expected<uint64_t, std::string> get_varint(std::span<const uint8_t> b, size_t& i) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (i >= b.size()) return std::unexpected(std::string("truncated varint"));
        uint8_t byte = b[i++];
        // Nine bytes fill 63 bits, so the tenth may add just one. A larger value, or a
        // continuation bit here, would not fit in 64 bits.
        if (shift == 63 && byte > 1) return std::unexpected(std::string("varint overflow"));
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return v;
    }
    return std::unexpected(std::string("varint overflow"));
}

}  // namespace

std::vector<uint8_t> encode_update(const ClipboardUpdate& u) {
    protowire::Writer out(u.data.size() + 32);
    out.uint(1, u.timestamp_us);
    out.uint(2, u.format);
    out.bytes(3, u.data);
    out.uint(4, u.data_size);
    return out.take();
}

std::expected<ClipboardUpdate, std::string> decode_update(std::span<const uint8_t> b) {
    ClipboardUpdate u;
    size_t i = 0;
    while (i < b.size()) {
        auto key = get_varint(b, i);
        if (!key) return std::unexpected(key.error());
        // The key 0x1A is 26: 26 >> 3 is field 3, and 26 & 7 is wire type 2.
        uint64_t field = *key >> 3;
        uint32_t wire = static_cast<uint32_t>(*key & 7);
        if (field == 0) return std::unexpected(std::string("invalid field number 0"));
        // Known fields must have their own wire type. Without these checks a mistyped one would be
        // passed over like an unknown field and keep its default.
        if ((field == 1 || field == 2 || field == 4) && wire != 0)
            return std::unexpected(
                fmt::format("field {} has wire type {}, expected 0", field, wire));
        if (field == 3 && wire != 2)
            return std::unexpected(fmt::format("field 3 has wire type {}, expected 2", wire));
        switch (wire) {
            case 0: {
                auto v = get_varint(b, i);
                if (!v) return std::unexpected(v.error());
                // A field that occurs again overwrites the earlier value, so the last one wins.
                if (field == 1) u.timestamp_us = *v;
                if (field == 2) u.format = static_cast<uint32_t>(*v);
                if (field == 4) u.data_size = static_cast<uint32_t>(*v);
                break;
            }
            case 1:
                // i never exceeds b.size(), so the subtraction cannot wrap.
                if (b.size() - i < 8) return std::unexpected(std::string("truncated fixed64"));
                i += 8;
                break;
            case 5:
                if (b.size() - i < 4) return std::unexpected(std::string("truncated fixed32"));
                i += 4;
                break;
            case 2: {
                auto len = get_varint(b, i);
                if (!len) return std::unexpected(len.error());
                // Compared with the bytes left and not as i + len, which could wrap for a huge
                // length and pass.
                if (*len > b.size() - i)
                    return std::unexpected(std::string("length-delimited field runs past the end"));
                if (field == 3)
                    u.data.assign(b.begin() + static_cast<std::ptrdiff_t>(i),
                                  b.begin() + static_cast<std::ptrdiff_t>(i + *len));
                i += static_cast<size_t>(*len);
                break;
            }
            // Wire types 3, 4, 6 and 7 end here. They are refused even for unknown fields, since
            // this decoder has no rule for their length.
            default:
                return std::unexpected(fmt::format("invalid wire type {}", wire));
        }
    }
    return u;
}

ClipboardUpdate make_update(const ClipboardContent& content) {
    ClipboardUpdate u;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // A clock set before 1970 gives a negative count, which would become a huge unsigned number; 0
    // is used instead.
    u.timestamp_us = us > 0 ? static_cast<uint64_t>(us) : 0;
    if (const auto* t = std::get_if<TextContent>(&content)) {
        u.format = kUpdateText;
        u.data.assign(t->text.begin(), t->text.end());
    } else {
        const auto& img = std::get<ImageContent>(content);
        u.format = kUpdateImage;
        // The bytes are copied without img.format, so the receiver cannot learn the format from
        // the message.
        u.data = img.data;
    }
    u.data_size = static_cast<uint32_t>(u.data.size());
    return u;
}

std::optional<ClipboardContent> content_from_update(const ClipboardUpdate& u) {
    // The length comes from data itself; data_size is not consulted.
    if (u.format == kUpdateText)
        return ClipboardContent{TextContent{utf8::lossy(
            std::string_view(reinterpret_cast<const char*>(u.data.data()), u.data.size()))}};
    if (u.format == kUpdateImage)
        return ClipboardContent{ImageContent{u.data, ClipboardImageFormat::Png}};
    return std::nullopt;
}

}  // namespace vz::clipboard
