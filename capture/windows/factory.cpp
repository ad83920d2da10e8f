// The Windows build's capture backend: DXGI desktop duplication and Win32.
#include <windows.h>

#include "capture/capture.hpp"
#include "capture/windows/cursor.hpp"
#include "capture/windows/display.hpp"
#include "capture/windows/dxgi.hpp"
#include "capture/windows/window.hpp"

namespace vz::capture {
namespace {

// Goes through intptr_t so that the integer has pointer width before the cast; handle_value in
// window.cpp is the inverse.
HWND hwnd_of(int64_t handle) {
    return reinterpret_cast<HWND>(static_cast<intptr_t>(handle));
}

// Holds no state: each sample is a fresh query, so samplers can be created and dropped freely.
class WindowsCursorSampler final : public CursorSampler {
  public:
    CaptureResult<CursorSample> sample() override { return windows::sample_cursor(); }
};

}  // namespace

CaptureResult<std::unique_ptr<ScreenCapturer>> create_display_capturer(
    const std::optional<DisplayInfo>& display) {
    auto c = windows::DxgiCapturer::create(display);
    if (!c) return std::unexpected(c.error());
    // The pointer is converted to the base type by hand, then wrapped in the result; ownership
    // moves to the caller.
    return std::unique_ptr<ScreenCapturer>(std::move(*c));
}

CaptureResult<std::unique_ptr<ScreenCapturer>> create_window_capturer(
    int64_t handle, const std::optional<DisplayInfo>& display) {
    auto c = windows::make_window_capturer(hwnd_of(handle), display);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<ScreenCapturer>(std::move(*c));
}

// Unlike create_window_capturer, this does not check the window first: a bad handle shows up later
// through the tracker's visible() and rect().
CaptureResult<std::unique_ptr<WindowTracker>> create_window_tracker(int64_t handle) {
    return windows::make_window_tracker(hwnd_of(handle));
}

CaptureResult<std::vector<DisplayInfo>> enumerate_displays() {
    // The windows:: qualifier is needed, since the bare name would find this function and recurse
    // without end.
    return windows::enumerate_displays();
}

CaptureResult<std::vector<WindowInfo>> enumerate_windows() {
    return windows::enumerate_windows();
}

CaptureResult<std::unique_ptr<CursorSampler>> create_cursor_sampler() {
    return std::unique_ptr<CursorSampler>(std::make_unique<WindowsCursorSampler>());
}

}  // namespace vz::capture
