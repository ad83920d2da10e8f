#pragma once
// Cutting one window out of a display frame; shared by the window capturers of every platform.
#include <cstdint>
#include <optional>

#include "capture/types.hpp"

namespace vz::capture {

// The part of the window rectangle [left, right) x [top, bottom) (virtual-desktop coordinates)
// that lies on the display whose top-left corner is (display_x, display_y); nothing when no
// pixel of the window is on the display.
std::optional<CropRect> crop_on_display(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                        int32_t display_x, int32_t display_y,
                                        uint32_t display_width, uint32_t display_height);

// A tightly packed frame of rect.w x rect.h pixels cut from `display`; rows that would lie outside
// the display frame's buffer are zero. Timestamp and format come from the display frame.
CapturedFrame crop_frame(const CapturedFrame& display, const CropRect& rect);

}  // namespace vz::capture
