#pragma once
// Types shared by every capturer: frames, pixel formats, errors, the capturer interface and the
// display, window and pointer records.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/buffer.hpp"

namespace vz::capture {

enum class PixelFormat : uint8_t {
    Bgra8 = 0,  // blue, green, red, alpha
    I420 = 1,   // planar YUV 4:2:0: Y, then U, then V
};

// Rows [top, bottom) of a picture.
struct RowSpan {
    uint32_t top = 0;
    uint32_t bottom = 0;
    bool operator==(const RowSpan&) const = default;
};

// Which rows of a picture differ from an earlier one of the same producer, so that a consumer
// that kept what it made of that one redoes only those rows.
struct PictureChanges {
    // The picture's number, unique in the process among the pictures of all producers that
    // number theirs (0: not numbered).
    uint64_t number = 0;
    // The number of the picture `rows` are counted from (0: not known, every row counts as
    // changed).
    uint64_t since = 0;
    // In order, neither touching nor overlapping: every row outside them is the same in both
    // pictures, byte for byte, and so is what it becomes in any conversion that takes each row
    // with the chroma row it lies on (in I420, a changed chroma row counts for every row that
    // takes it).
    std::vector<RowSpan> rows;

    // Whether any row in [top, bottom) counts as changed since picture `base` (every row does
    // unless `base` is `since` and not 0).
    bool changed(uint64_t base, uint32_t top, uint32_t bottom) const;

    // A fresh number for a producer's next picture.
    static uint64_t next_number();
};

struct CapturedFrame {
    SharedBuffer data;          // `height` rows of `stride` bytes
    uint64_t timestamp_us = 0;  // monotonic, from the end of the capturer's creation
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    PixelFormat format = PixelFormat::Bgra8;
    // The capturer's count of the pictures it has given, from 1; 0 where it keeps none.
    uint64_t sequence = 0;
    // Rows [changed_from, changed_to), in the columns [changed_left, changed_right), hold every
    // pixel that differs from the capturer's picture numbered sequence - 1, so a consumer that
    // kept what it made of that picture redoes only that part; the whole picture where that is
    // not known.
    uint32_t changed_from = 0;
    uint32_t changed_to = UINT32_MAX;
    uint32_t changed_left = 0;
    uint32_t changed_right = UINT32_MAX;
};

// A BGRA frame of `height` rows of `width` pixels, copied from `pixels` (rows with no gap
// between them).
CapturedFrame bgra_frame_of(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);

class CaptureError {
  public:
    enum class Kind : uint8_t {
        InitFailed,
        CaptureFailed,
        NoDisplays,
        DisplayNotAvailable,
        PlatformNotSupported
    };

    static CaptureError init_failed(std::string message) {
        return {Kind::InitFailed, std::move(message), 0};
    }
    static CaptureError capture_failed(std::string message) {
        return {Kind::CaptureFailed, std::move(message), 0};
    }
    static CaptureError no_displays() { return {Kind::NoDisplays, {}, 0}; }
    static CaptureError display_not_available(uint32_t index) {
        return {Kind::DisplayNotAvailable, {}, index};
    }
    static CaptureError platform_not_supported() { return {Kind::PlatformNotSupported, {}, 0}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }  // InitFailed, CaptureFailed
    uint32_t index() const { return index_; }                // DisplayNotAvailable
    std::string text() const;
    bool operator==(const CaptureError&) const = default;

  private:
    CaptureError(Kind k, std::string m, uint32_t i) : kind_(k), message_(std::move(m)), index_(i) {}
    Kind kind_;
    std::string message_;
    uint32_t index_;
};

template <class T>
using CaptureResult = std::expected<T, CaptureError>;

inline std::unexpected<CaptureError> capture_fail(CaptureError e) {
    return std::unexpected(std::move(e));
}

// The capture thread's view of a display or window capturer. One owner thread, no locks.
class ScreenCapturer {
  public:
    virtual ~ScreenCapturer() = default;
    // A frame, nothing (no new image within the capturer's wait of 100 ms), or an error.
    virtual CaptureResult<std::optional<CapturedFrame>> capture_frame() = 0;
    virtual std::pair<uint32_t, uint32_t> dimensions() = 0;
};

struct DisplayInfo {
    std::string name;
    uint32_t index = 0;         // position in the list, from 0
    uint32_t output_index = 0;  // position within its own adapter (not sent to the UI)
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool is_primary = false;  // the desktop rectangle begins at (0, 0)
    bool operator==(const DisplayInfo&) const = default;
};

struct WindowInfo {
    std::string title;
    std::string process_name;  // empty when it cannot be read
    int64_t handle = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const WindowInfo&) const = default;
};

// Crop rectangle of a window on its display, relative to the display's top-left corner.
struct CropRect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const CropRect&) const = default;
};

enum class CursorShape : uint8_t {
    Default = 1,
    Pointer = 2,
    Text = 3,
    Wait = 4,
    Crosshair = 5,
    Move = 6,
    NotAllowed = 7,
    ResizeNS = 8,
    ResizeWE = 9,
    ResizeNESW = 10,
    ResizeNWSE = 11,
};

// "Default" ... "ResizeNWSE", the log form.
std::string_view cursor_shape_name(CursorShape shape);

struct CursorSample {
    int32_t x = 0;  // screen (virtual-desktop) coordinates
    int32_t y = 0;
    CursorShape shape = CursorShape::Default;
    bool visible = false;
    bool operator==(const CursorSample&) const = default;
};

// The platform error text of a failed call: "<call>: <text>".
inline std::string call_failed(std::string_view call, std::string_view error) {
    std::string s(call);
    s += ": ";
    s += error;
    return s;
}

}  // namespace vz::capture
