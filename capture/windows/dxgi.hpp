#pragma once
// Display capture through DXGI desktop duplication on a Direct3D 11 device.
#include <d3d11.h>
#include <dxgi1_2.h>

#include <chrono>
#include <memory>
#include <optional>

#include "capture/types.hpp"

namespace vz::capture::windows {

class DxgiCapturer final : public ScreenCapturer {
  public:
    // Output `display->output_index` of the default adapter, or output 0 when no display is given.
    static CaptureResult<std::unique_ptr<DxgiCapturer>> create(
        const std::optional<DisplayInfo>& display);
    ~DxgiCapturer() override;
    DxgiCapturer(const DxgiCapturer&) = delete;
    DxgiCapturer& operator=(const DxgiCapturer&) = delete;

    CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
    std::pair<uint32_t, uint32_t> dimensions() override { return {width_, height_}; }

  private:
    DxgiCapturer() = default;

    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    IDXGIOutputDuplication* duplication_ = nullptr;
    ID3D11Texture2D* staging_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::chrono::steady_clock::time_point created_;
};

}  // namespace vz::capture::windows
