#pragma once
// ClipboardUpdate, the protocol-buffers message of the clipboard stream (one per change):
// timestamp_us = 1 (varint), format = 2 (1 text, 3 image), data = 3 (bytes), data_size = 4.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard.hpp"

namespace vz::clipboard {

struct ClipboardUpdate {
    uint64_t timestamp_us = 0;
    uint32_t format = 0;
    std::vector<uint8_t> data;
    uint32_t data_size = 0;
    bool operator==(const ClipboardUpdate&) const = default;
};

inline constexpr uint32_t kUpdateText = 1;
inline constexpr uint32_t kUpdateImage = 3;

// proto3: fields holding 0 or nothing are not written; fields in number order.
std::vector<uint8_t> encode_update(const ClipboardUpdate& update);
// Unknown fields are skipped; the error is the decoder's description.
std::expected<ClipboardUpdate, std::string> decode_update(std::span<const uint8_t> bytes);

// The update for one polled content, stamped with the current Unix time in microseconds.
ClipboardUpdate make_update(const ClipboardContent& content);
// Text (invalid UTF-8 replaced by U+FFFD) for format 1, a Png image for format 3, nothing else.
std::optional<ClipboardContent> content_from_update(const ClipboardUpdate& update);

}  // namespace vz::clipboard
