#pragma once
// Window capture on Windows: a DXGI display capturer whose frames are cut down to one window, and
// the list of windows a user can choose from.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/types.hpp"
#include "capture/windows/dxgi.hpp"

namespace vz::capture::windows {

class WindowCapturer final : public ScreenCapturer {
  public:
    static CaptureResult<std::unique_ptr<WindowCapturer>> create(
        HWND hwnd, const std::optional<DisplayInfo>& display);

    CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
    std::pair<uint32_t, uint32_t> dimensions() override;
    CaptureResult<CropRect> crop_rect();

  private:
    WindowCapturer(std::unique_ptr<DxgiCapturer> inner, HWND hwnd, int32_t dx, int32_t dy);

    std::unique_ptr<DxgiCapturer> inner_;
    HWND hwnd_;
    int32_t display_x_, display_y_;
    uint32_t display_width_, display_height_;
};

CaptureResult<std::vector<WindowInfo>> enumerate_windows();
BOOL CALLBACK enum_windows_callback(HWND hwnd, LPARAM list);
std::optional<std::string> process_image_name(DWORD pid);

}  // namespace vz::capture::windows
