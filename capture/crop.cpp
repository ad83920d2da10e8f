/*
 * Clips a window's rectangle to a display, giving coordinates relative to that display's corner,
 * which then serve as pixel offsets for copying the window's rows out of a display frame at four
 * bytes per pixel.
 */
#include "capture/crop.hpp"

#include <algorithm>
#include <cstring>

namespace vz::capture {

std::optional<CropRect> crop_on_display(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                        int32_t display_x, int32_t display_y,
                                        uint32_t display_width, uint32_t display_height) {
    // 64-bit differences: a window far off screen must not wrap around.
    auto rel = [](int32_t a, int32_t origin) { return static_cast<int64_t>(a) - origin; };
    int64_t x0 = std::max<int64_t>(rel(left, display_x), 0);
    int64_t y0 = std::max<int64_t>(rel(top, display_y), 0);
    // Both ends are clamped, so a window left of the display gives 0 to 0 and one right of it a
    // start at or past the end; the check below rejects both.
    int64_t x1 = std::min<int64_t>(std::max<int64_t>(rel(right, display_x), 0), display_width);
    int64_t y1 = std::min<int64_t>(std::max<int64_t>(rel(bottom, display_y), 0), display_height);
    if (x1 > x0 && y1 > y0) {
        return CropRect{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                        static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
    }
    return std::nullopt;
}

CapturedFrame crop_frame(const CapturedFrame& display, const CropRect& rect) {
    const size_t row_bytes = static_cast<size_t>(rect.w) * 4;
    // These bytes start uninitialised, so every row must be written, by copy or by zeros.
    SharedBuffer::Builder out(row_bytes * rect.h);
    const uint8_t* src = display.data.data();
    const size_t src_len = display.data.size();
    for (uint32_t r = 0; r < rect.h; ++r) {
        size_t offset =
            static_cast<size_t>(rect.x) * 4 + (static_cast<size_t>(rect.y) + r) * display.stride;
        uint8_t* dst = out.data() + r * row_bytes;
        // The row's last byte must lie within the source; a row that fits only in part is zeroed
        // whole.
        if (offset + row_bytes <= src_len) {
            std::memcpy(dst, src + offset, row_bytes);
        } else {
            std::memset(dst, 0, row_bytes);
        }
    }
    CapturedFrame f;
    f.data = std::move(out).freeze();
    f.timestamp_us = display.timestamp_us;
    f.width = rect.w;
    f.height = rect.h;
    f.stride = static_cast<uint32_t>(row_bytes);
    f.format = display.format;
    return f;
}

}  // namespace vz::capture
