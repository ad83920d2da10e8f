/*
 * Answers which rows of a picture changed, numbers pictures, wraps raw pixels as frames and turns
 * errors and cursor shapes into text. A producer takes a number from next_number(), and a consumer
 * later hands the number it kept to changed() as the base.
 */
#include "capture/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace vz::capture {

bool PictureChanges::changed(uint64_t base, uint32_t top, uint32_t bottom) const {
    if (base == 0 || base != since) return true;
    // The first span that ends after `top`.
    auto it = std::upper_bound(rows.begin(), rows.end(), top,
                               [](uint32_t t, const RowSpan& s) { return t < s.bottom; });
    return it != rows.end() && it->top < bottom;
}

uint64_t PictureChanges::next_number() {
    static std::atomic<uint64_t> last{0};
    // The first number is 1, leaving 0 to mean not numbered. Relaxed order is enough, since only
    // uniqueness matters and no other data is published through the counter.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

CapturedFrame bgra_frame_of(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
    CapturedFrame f;
    f.data = SharedBuffer::copy_of(pixels);
    f.width = width;
    f.height = height;
    // Four bytes per pixel without padding: a width of 1920 gives 7680. The changed range keeps
    // its defaults, which cover the whole picture.
    f.stride = width * 4;
    f.format = PixelFormat::Bgra8;
    return f;
}

std::string CaptureError::text() const {
    switch (kind_) {
        case Kind::InitFailed:
            return fmt::format("capture initialization failed: {}", message_);
        case Kind::CaptureFailed:
            return fmt::format("frame capture failed: {}", message_);
        case Kind::NoDisplays:
            return "no displays found";
        case Kind::DisplayNotAvailable:
            return fmt::format("display not available: {}", index_);
        case Kind::PlatformNotSupported:
            return "platform not supported";
    }
    return {};
}

std::string_view cursor_shape_name(CursorShape shape) {
    switch (shape) {
        case CursorShape::Default:
            return "Default";
        case CursorShape::Pointer:
            return "Pointer";
        case CursorShape::Text:
            return "Text";
        case CursorShape::Wait:
            return "Wait";
        case CursorShape::Crosshair:
            return "Crosshair";
        case CursorShape::Move:
            return "Move";
        case CursorShape::NotAllowed:
            return "NotAllowed";
        case CursorShape::ResizeNS:
            return "ResizeNS";
        case CursorShape::ResizeWE:
            return "ResizeWE";
        case CursorShape::ResizeNESW:
            return "ResizeNESW";
        case CursorShape::ResizeNWSE:
            return "ResizeNWSE";
    }
    // Reached only by a value outside the enum.
    return "Default";
}

}  // namespace vz::capture
