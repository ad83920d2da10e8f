#pragma once
// Window capture on X11: a display capturer whose frames are cut down to one top-level window,
// and the list of windows a user can pick.
#include <memory>
#include <optional>
#include <vector>

#include "capture/types.hpp"
#include "capture/window_capture.hpp"
#include "capture/x11/display_capturer.hpp"

namespace vz::capture::x11 {

// A capturer of the whole X screen (every monitor on it) cut down to the window `handle` (an X
// window ID) wherever it is; `display` is not needed. "window is not visible" when the window is
// not shown.
CaptureResult<std::unique_ptr<WindowCapturer>> make_window_capturer(
    int64_t handle, const std::optional<DisplayInfo>& display);

// Follows the window `handle` through a display connection of its own, apart from any capturer.
CaptureResult<std::unique_ptr<WindowTracker>> make_window_tracker(int64_t handle);

// Top-level windows: the window manager's client list (_NET_CLIENT_LIST), or the root's named
// children when no window manager runs.
CaptureResult<std::vector<WindowInfo>> list_windows(Display* d);

// The program file name of a process (from /proc), or nothing.
std::optional<std::string> process_image_name(uint32_t pid);

}  // namespace vz::capture::x11
