/*
 * Captures a window by capturing the display it is on and cutting the window's rectangle out of
 * each frame. For each frame, capture_frame() checks visibility, lets follow() switch displays if
 * needed, computes the crop and then asks the display capturer for a picture. The shown_ record
 * must describe the display behind display_, because both the crop and the decision to switch are
 * worked out from it.
 */
#include "capture/window_capture.hpp"

#include "base/log.hpp"
#include "capture/crop.hpp"

namespace vz::capture {
namespace {

uint64_t shown_area(const WindowTracker::Rect& r, const DisplayInfo& d) {
    auto crop = crop_on_display(r.left, r.top, r.right, r.bottom, d.x, d.y, d.width, d.height);
    // Widened before multiplying, as 65536 by 65536 would wrap to 0 in 32 bits.
    return crop ? uint64_t{crop->w} * crop->h : 0;
}

bool wholly_on(const WindowTracker::Rect& r, const DisplayInfo& d) {
    // The sums need 64 bits: a display at x -1920 with width 1280 ends at -640, which 32-bit
    // unsigned arithmetic would turn into a huge number.
    return r.left >= d.x && r.top >= d.y && int64_t{r.right} <= int64_t{d.x} + d.width &&
           int64_t{r.bottom} <= int64_t{d.y} + d.height;
}

bool same_area(const DisplayInfo& a, const DisplayInfo& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

// Picks the display showing the most of the window, or nothing if none shows any. The current one
// is measured first and another must beat it strictly, so an 800x600 window split evenly (240000
// pixels each) stays put, while a 300/500 split (180000 against 300000) moves. Without a current
// display, the first of equals wins.
std::optional<size_t> display_for_window(const WindowTracker::Rect& window,
                                         const std::vector<DisplayInfo>& displays,
                                         std::optional<size_t> current) {
    std::optional<size_t> best;
    uint64_t best_area = 0;
    if (current && *current < displays.size()) {
        best_area = shown_area(window, displays[*current]);
        if (best_area > 0) best = current;
    }
    for (size_t i = 0; i < displays.size(); ++i) {
        const uint64_t a = shown_area(window, displays[i]);
        if (a > best_area) {
            best = i;
            best_area = a;
        }
    }
    return best;
}

WindowCapturer::WindowCapturer(std::unique_ptr<ScreenCapturer> display, const DisplayInfo& shown,
                               DisplaySource source, std::unique_ptr<WindowTracker> window,
                               std::string_view log_target, int64_t handle)
    : display_(std::move(display)),
      source_(std::move(source)),
      window_(std::move(window)),
      log_target_(log_target),
      shown_(shown) {
    // The size comes from the capturer itself, since crops are applied to its frames. It is read
    // through display_ because the parameter has been moved from.
    auto [w, h] = display_->dimensions();
    shown_.width = w;
    shown_.height = h;
    vz::log::debug(log_target_, "window capture initialized",
                   {{"hwnd", handle},
                    {"display_x", shown_.x},
                    {"display_y", shown_.y},
                    {"display_width", shown_.width},
                    {"display_height", shown_.height}});
}

void WindowCapturer::follow(const WindowTracker::Rect& r) {
    // Listing displays is skipped while the window fits the shown one or has not moved since the
    // last look; otherwise a window straddling two displays would cause a listing for every frame.
    // The rectangle is remembered before listing, so a failed attempt is not repeated until the
    // window moves.
    if (wholly_on(r, shown_) || looked_at_ == r || !source_.list) return;
    looked_at_ = r;
    auto displays = source_.list();
    if (!displays) {
        vz::log::warn(log_target_, "display enumeration failed",
                      {{"error", displays.error().text()}});
        return;
    }
    std::optional<size_t> current;
    for (size_t i = 0; i < displays->size(); ++i)
        if (same_area((*displays)[i], shown_)) current = i;
    auto best = display_for_window(r, *displays, current);
    if (!best || best == current) return;
    const DisplayInfo& next = (*displays)[*best];
    // The new capturer is opened before the old one is replaced, so on failure capture goes on
    // from the old display.
    auto opened = source_.open(next);
    if (!opened) {
        vz::log::warn(log_target_, "window capture cannot follow the window to its display",
                      {{"display", next.name}, {"error", opened.error().text()}});
        return;
    }
    display_ = std::move(*opened);
    shown_ = next;
    auto [w, h] = display_->dimensions();
    shown_.width = w;
    shown_.height = h;
    vz::log::info(log_target_, "window capture follows the window to another display",
                  {{"display", next.name},
                   {"display_x", shown_.x},
                   {"display_y", shown_.y},
                   {"display_width", shown_.width},
                   {"display_height", shown_.height}});
}

CaptureResult<CropRect> WindowCapturer::crop_rect() {
    auto r = window_->rect();
    if (!r) return capture_fail(CaptureError::capture_failed("window no longer exists"));
    auto rect = crop_on_display(r->left, r->top, r->right, r->bottom, shown_.x, shown_.y,
                                shown_.width, shown_.height);
    if (!rect)
        return capture_fail(CaptureError::capture_failed("window is outside the captured display"));
    return *rect;
}

// Gives {0, 0} when the window is gone or off the shown display. It does not switch displays; only
// capture_frame() does.
std::pair<uint32_t, uint32_t> WindowCapturer::dimensions() {
    auto rect = crop_rect();
    if (!rect) return {0, 0};
    return {rect->w, rect->h};
}

CaptureResult<std::optional<CapturedFrame>> WindowCapturer::capture_frame() {
    if (!window_->visible())
        return capture_fail(CaptureError::capture_failed("target window is no longer visible"));
    // Must come before crop_rect(), which measures against shown_ and would otherwise reject a
    // window that has moved to another display. A missing rectangle is left for crop_rect() to
    // report.
    if (auto r = window_->rect()) follow(*r);
    auto rect = crop_rect();
    if (!rect) return std::unexpected(rect.error());
    auto frame = display_->capture_frame();
    if (!frame) return std::unexpected(frame.error());
    // No new image is a normal outcome, passed on as an empty value rather than an error.
    if (!*frame) return std::nullopt;
    CapturedFrame cropped = crop_frame(**frame, *rect);
    if (vz::log::enabled(log_target_, vz::log::Level::Trace)) {
        vz::log::trace(log_target_, "cropped window frame",
                       {{"x", rect->x}, {"y", rect->y}, {"w", rect->w}, {"h", rect->h}});
    }
    return cropped;
}

}  // namespace vz::capture
