// The Linux build's capture backend: X11.
#include "base/log.hpp"
#include "capture/capture.hpp"
#include "capture/x11/cursor.hpp"
#include "capture/x11/display_capturer.hpp"
#include "capture/x11/window.hpp"

namespace vz::capture {

CaptureResult<std::unique_ptr<ScreenCapturer>> create_display_capturer(
    const std::optional<DisplayInfo>& display) {
    // The result holds a pointer to the concrete class, so neither branch can be returned as it
    // is: the error is rewrapped in a result of the interface's type, and the pointer moves into a
    // base-class pointer.
    auto c = x11::X11DisplayCapturer::create(display);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<ScreenCapturer>(std::move(*c));
}

CaptureResult<std::unique_ptr<ScreenCapturer>> create_window_capturer(
    int64_t handle, const std::optional<DisplayInfo>& display) {
    // A handle that cannot be a window id, or a window that is not viewable, comes back here as an
    // init error.
    auto c = x11::make_window_capturer(handle, display);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<ScreenCapturer>(std::move(*c));
}

CaptureResult<std::unique_ptr<WindowTracker>> create_window_tracker(int64_t handle) {
    return x11::make_window_tracker(handle);
}

CaptureResult<std::vector<DisplayInfo>> enumerate_displays() {
    std::string why;
    // A connection is asked for on each call and held until it returns; `why` carries the reason
    // into the error when there is none.
    auto conn = x11::open_connection(&why);
    if (!conn) return capture_fail(CaptureError::init_failed(why));
    auto list = x11::list_displays(conn->get());
    // A failed listing skips the log and goes to the caller with its own error.
    if (list)
        vz::log::debug("vuzeruduze_capture::x11::display", "enumerated displays",
                       {{"count", list->size()}});
    return list;
}

CaptureResult<std::vector<WindowInfo>> enumerate_windows() {
    std::string why;
    auto conn = x11::open_connection(&why);
    if (!conn) return capture_fail(CaptureError::init_failed(why));
    return x11::list_windows(conn->get());
}

CaptureResult<std::unique_ptr<CursorSampler>> create_cursor_sampler() {
    auto s = x11::X11CursorSampler::create();
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<CursorSampler>(std::move(*s));
}

}  // namespace vz::capture
