#pragma once
// Window capture on Windows: a DXGI display capturer whose frames are cut down to one window, and
// the list of windows a user can choose from.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/types.hpp"
#include "capture/window_capture.hpp"
#include "capture/windows/dxgi.hpp"

namespace vz::capture::windows {

// A DXGI capturer of `display` (the primary display when absent) cut down to the window `hwnd`.
// "window is not visible" when the window is not shown.
CaptureResult<std::unique_ptr<WindowCapturer>> make_window_capturer(
    HWND hwnd, const std::optional<DisplayInfo>& display);

// Follows the window `hwnd` through the Win32 window functions (no connection to hold).
std::unique_ptr<WindowTracker> make_window_tracker(HWND hwnd);

CaptureResult<std::vector<WindowInfo>> enumerate_windows();
BOOL CALLBACK enum_windows_callback(HWND hwnd, LPARAM list);
std::optional<std::string> process_image_name(DWORD pid);

}  // namespace vz::capture::windows
