#pragma once
// Window capture on X11: a display capturer whose frames are cut down to one top-level window,
// and the list of windows a user can pick.
#include <memory>
#include <optional>
#include <vector>

#include "capture/types.hpp"
#include "capture/x11/display_capturer.hpp"

namespace vz::capture::x11 {

class X11WindowCapturer final : public ScreenCapturer {
  public:
    static CaptureResult<std::unique_ptr<X11WindowCapturer>> create(
        int64_t handle, const std::optional<DisplayInfo>& display);

    CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
    // The crop rectangle's size now; (0, 0) when it cannot be computed.
    std::pair<uint32_t, uint32_t> dimensions() override;
    CaptureResult<CropRect> crop_rect();

  private:
    X11WindowCapturer(std::unique_ptr<X11DisplayCapturer> inner, Window window, int32_t dx,
                      int32_t dy);
    bool window_visible();

    std::unique_ptr<X11DisplayCapturer> inner_;
    Window window_;
    int32_t display_x_, display_y_;
    uint32_t display_width_, display_height_;
};

// Top-level windows: the window manager's client list (_NET_CLIENT_LIST), or the root's named
// children when no window manager runs.
CaptureResult<std::vector<WindowInfo>> list_windows(Display* d);

// The program file name of a process (from /proc), or nothing.
std::optional<std::string> process_image_name(uint32_t pid);

}  // namespace vz::capture::x11
