#pragma once
// CursorFrame (10 bytes): x (i32 BE), y (i32 BE), shape (1..11), visible (0 or 1).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "capture/types.hpp"

namespace vz::core {

inline constexpr size_t kCursorFrameSize = 10;

std::array<uint8_t, kCursorFrameSize> encode_cursor_frame(const capture::CursorSample& sample);

struct CursorUpdate {
    int32_t x = 0;
    int32_t y = 0;
    std::string_view shape;  // "default", "pointer", ... ("default" for an unknown byte)
    bool visible = false;
    bool operator==(const CursorUpdate&) const = default;
};
// Empty under 10 bytes; bytes after the tenth are ignored.
std::optional<CursorUpdate> decode_cursor_frame(std::span<const uint8_t> plain);
// {"x", "y", "shape", "visible"} in this order.
json::Json cursor_update_json(const CursorUpdate& update);
std::string_view cursor_shape_text(uint8_t shape);

}  // namespace vz::core
