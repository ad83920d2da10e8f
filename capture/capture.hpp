#pragma once
// What the session core calls: display and window capturers, the display and window lists and
// pointer sampling. The platform backend (X11 on Linux, DXGI/Win32 on Windows) is chosen when
// the program is built.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "capture/types.hpp"
#include "capture/window_capture.hpp"

namespace vz::capture {

// A capturer of the given display, or of the first display when none is given.
CaptureResult<std::unique_ptr<ScreenCapturer>> create_display_capturer(
    const std::optional<DisplayInfo>& display);

// A capturer that cuts the window `handle` out of the frames of the given display (the first
// display when none is given).
CaptureResult<std::unique_ptr<ScreenCapturer>> create_window_capturer(
    int64_t handle, const std::optional<DisplayInfo>& display);

// Follows the window `handle` on a platform connection of its own, so a thread other than the
// capture thread can ask where the window is now; one thread at a time.
CaptureResult<std::unique_ptr<WindowTracker>> create_window_tracker(int64_t handle);

// Every display, in the platform's order; never empty.
CaptureResult<std::vector<DisplayInfo>> enumerate_displays();

// The top-level windows a user can choose from, top of the stack first.
CaptureResult<std::vector<WindowInfo>> enumerate_windows();

// Samples the mouse pointer. Each sampler owns what it needs of the platform; one thread uses it.
class CursorSampler {
  public:
    virtual ~CursorSampler() = default;
    virtual CaptureResult<CursorSample> sample() = 0;
    // Waits at most `limit` for a sign that the pointer moved or changed its image. True when one
    // came, or when the platform gives no such signs (a new sample is then worth taking anyway).
    virtual bool wait_for_change(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }
};
CaptureResult<std::unique_ptr<CursorSampler>> create_cursor_sampler();

}  // namespace vz::capture
