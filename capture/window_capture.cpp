#include "capture/window_capture.hpp"

#include "base/log.hpp"
#include "capture/crop.hpp"

namespace vz::capture {

WindowCapturer::WindowCapturer(std::unique_ptr<ScreenCapturer> display, int32_t display_x,
                               int32_t display_y, std::unique_ptr<WindowTracker> window,
                               std::string_view log_target, int64_t handle)
    : display_(std::move(display)),
      window_(std::move(window)),
      log_target_(log_target),
      display_x_(display_x),
      display_y_(display_y) {
    auto [w, h] = display_->dimensions();
    display_width_ = w;
    display_height_ = h;
    vz::log::debug(log_target_, "window capture initialized",
                   {{"hwnd", handle},
                    {"display_x", display_x_},
                    {"display_y", display_y_},
                    {"display_width", display_width_},
                    {"display_height", display_height_}});
}

CaptureResult<CropRect> WindowCapturer::crop_rect() {
    auto r = window_->rect();
    if (!r) return capture_fail(CaptureError::capture_failed("window no longer exists"));
    auto rect = crop_on_display(r->left, r->top, r->right, r->bottom, display_x_, display_y_,
                                display_width_, display_height_);
    if (!rect)
        return capture_fail(CaptureError::capture_failed("window is outside the captured display"));
    return *rect;
}

std::pair<uint32_t, uint32_t> WindowCapturer::dimensions() {
    auto rect = crop_rect();
    if (!rect) return {0, 0};
    return {rect->w, rect->h};
}

CaptureResult<std::optional<CapturedFrame>> WindowCapturer::capture_frame() {
    if (!window_->visible())
        return capture_fail(CaptureError::capture_failed("target window is no longer visible"));
    auto rect = crop_rect();
    if (!rect) return std::unexpected(rect.error());
    auto frame = display_->capture_frame();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::nullopt;
    CapturedFrame cropped = crop_frame(**frame, *rect);
    if (vz::log::enabled(log_target_, vz::log::Level::Trace)) {
        vz::log::trace(log_target_, "cropped window frame",
                       {{"x", rect->x}, {"y", rect->y}, {"w", rect->w}, {"h", rect->h}});
    }
    return cropped;
}

}  // namespace vz::capture
