#pragma once
// Window capture on every platform: a display capturer whose frames are cut down to one window.
// The platform backend says where the window is, whether it is still shown, which displays there
// are and how to capture one of them; the capturer follows the window from display to display.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/types.hpp"

namespace vz::capture {

// The window a WindowCapturer follows, as the platform reports it.
class WindowTracker {
  public:
    struct Rect {
        // [left, right) x [top, bottom) in virtual-desktop coordinates.
        int32_t left, top, right, bottom;
        bool operator==(const Rect&) const = default;
    };
    virtual ~WindowTracker() = default;
    // Whether the window is still shown on the screen.
    virtual bool visible() = 0;
    // Where the window is now; nothing when it no longer exists.
    virtual std::optional<Rect> rect() = 0;
};

// The displays a window can be captured from, and a capturer for one of them.
struct DisplaySource {
    std::function<CaptureResult<std::vector<DisplayInfo>>()> list;
    std::function<CaptureResult<std::unique_ptr<ScreenCapturer>>(const DisplayInfo&)> open;
};

// The display of `displays` that shows the largest part of `window`; the one at `current` when
// another shows no more of it; nothing when no display shows any of it.
std::optional<size_t> display_for_window(const WindowTracker::Rect& window,
                                         const std::vector<DisplayInfo>& displays,
                                         std::optional<size_t> current = std::nullopt);

class WindowCapturer final : public ScreenCapturer {
  public:
    // `display` captures `shown` (its x and y are the display's top-left corner on the virtual
    // desktop); `source` gives the other displays when the window moves on. `log_target` names
    // the backend in the log and must outlive the capturer; `handle` is logged as the window's.
    WindowCapturer(std::unique_ptr<ScreenCapturer> display, const DisplayInfo& shown,
                   DisplaySource source, std::unique_ptr<WindowTracker> window,
                   std::string_view log_target, int64_t handle);

    // The frame of the display that shows the window, cut to the window's part on it: "target
    // window is no longer visible", "window no longer exists" and "window is outside the captured
    // display" (no display shows any of it) are errors, and the next call tries again.
    CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
    // The crop rectangle's size now; (0, 0) when it cannot be computed.
    std::pair<uint32_t, uint32_t> dimensions() override;
    CaptureResult<CropRect> crop_rect();
    // The display captured now: its position on the virtual desktop and its size.
    const DisplayInfo& display() const { return shown_; }

  private:
    // Moves to the display that shows the most of the window at `r`, when that is another one.
    void follow(const WindowTracker::Rect& r);

    std::unique_ptr<ScreenCapturer> display_;
    DisplaySource source_;
    std::unique_ptr<WindowTracker> window_;
    std::string_view log_target_;
    DisplayInfo shown_;
    // Where the window was when the displays were last looked at, so a window that stays where
    // it is does not make every frame list the displays again.
    std::optional<WindowTracker::Rect> looked_at_;
};

}  // namespace vz::capture
