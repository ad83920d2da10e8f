#pragma once
// Window capture on every platform: a display capturer whose frames are cut down to one window.
// The platform backend says where the window is and whether it is still shown.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/types.hpp"

namespace vz::capture {

// The window a WindowCapturer follows, as the platform reports it.
class WindowTracker {
  public:
    struct Rect {
        // [left, right) x [top, bottom) in virtual-desktop coordinates.
        int32_t left, top, right, bottom;
    };
    virtual ~WindowTracker() = default;
    // Whether the window is still shown on the screen.
    virtual bool visible() = 0;
    // Where the window is now; nothing when it no longer exists.
    virtual std::optional<Rect> rect() = 0;
};

class WindowCapturer final : public ScreenCapturer {
  public:
    // `display` captures the display whose top-left corner is (display_x, display_y); the
    // tracker may read through it, so it is dropped first. `log_target` names the backend in
    // the log and must outlive the capturer; `handle` is logged as the window's handle.
    WindowCapturer(std::unique_ptr<ScreenCapturer> display, int32_t display_x, int32_t display_y,
                   std::unique_ptr<WindowTracker> window, std::string_view log_target,
                   int64_t handle);

    // The display's frame cut to the window: "target window is no longer visible",
    // "window no longer exists" and "window is outside the captured display" end the capture.
    CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
    // The crop rectangle's size now; (0, 0) when it cannot be computed.
    std::pair<uint32_t, uint32_t> dimensions() override;
    CaptureResult<CropRect> crop_rect();

  private:
    std::unique_ptr<ScreenCapturer> display_;
    std::unique_ptr<WindowTracker> window_;
    std::string_view log_target_;
    int32_t display_x_, display_y_;
    uint32_t display_width_, display_height_;
};

}  // namespace vz::capture
