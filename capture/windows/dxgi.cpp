// The GUIDs of the Direct3D and DXGI interfaces are defined here, once for the whole program.
#include <initguid.h>
// initguid.h first
#include "capture/windows/dxgi.hpp"

#include <cstring>

#include "base/log.hpp"
#include "capture/windows/platform.hpp"

namespace vz::capture::windows {
namespace {

constexpr const char* kTarget = "vuzeruduze_capture::windows::dxgi";

// Clears the pointer after the release, so a second call, or a call on a pointer that was never
// filled, does nothing.
template <class T>
void release(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

std::string failed(const char* call, HRESULT hr) {
    return call_failed(call, hresult_text(hr));
}

}  // namespace

// Builds the capturer in dependent steps: device, the adapter behind it, the output, the
// duplication, then the staging texture. The object is handed out only when all of them exist, so
// capture_frame can use its pointers without null checks.
CaptureResult<std::unique_ptr<DxgiCapturer>> DxgiCapturer::create(
    const std::optional<DisplayInfo>& display) {
    const uint32_t output_index = display ? display->output_index : 0;
    std::unique_ptr<DxgiCapturer> c(
        new DxgiCapturer());  // releases whatever is made so far on failure

    // A null adapter with the hardware driver type selects the default adapter; output_index is
    // later counted among that adapter's outputs.
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                   &c->device_, nullptr, &c->context_);
    if (FAILED(hr))
        return capture_fail(CaptureError::init_failed(failed("D3D11CreateDevice failed", hr)));
    if (!c->device_) return capture_fail(CaptureError::init_failed("D3D11 device is null"));
    if (!c->context_) return capture_fail(CaptureError::init_failed("D3D11 context is null"));

    IDXGIDevice* dxgi_device = nullptr;
    IDXGIAdapter* adapter = nullptr;
    IDXGIOutput* output = nullptr;
    IDXGIOutput1* output1 = nullptr;
    // These four interfaces are needed only during setup and are raw pointers, so each return from
    // here on must call this first. Those not yet obtained are still null and are skipped.
    auto release_views = [&] {
        release(output1);
        release(output);
        release(adapter);
        release(dxgi_device);
    };

    // The adapter is reached through the device instead of a new factory, because DuplicateOutput
    // needs a device made on the adapter that owns the output.
    hr = c->device_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi_device));
    if (FAILED(hr) || !dxgi_device) {
        release_views();
        return capture_fail(CaptureError::init_failed(
            failed("cast to IDXGIDevice", FAILED(hr) ? hr : E_NOINTERFACE)));
    }
    hr = dxgi_device->GetAdapter(&adapter);
    if (FAILED(hr) || !adapter) {
        release_views();
        return capture_fail(
            CaptureError::init_failed(failed("GetAdapter", FAILED(hr) ? hr : E_POINTER)));
    }
    hr = adapter->EnumOutputs(output_index, &output);
    if (FAILED(hr) || !output) {
        release_views();
        return capture_fail(CaptureError::display_not_available(output_index));
    }
    hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1));
    if (FAILED(hr) || !output1) {
        release_views();
        return capture_fail(CaptureError::init_failed(
            failed("cast to IDXGIOutput1", FAILED(hr) ? hr : E_NOINTERFACE)));
    }
    DXGI_OUTPUT_DESC desc{};
    hr = output1->GetDesc(&desc);
    if (FAILED(hr)) {
        release_views();
        return capture_fail(CaptureError::init_failed(failed("GetDesc", hr)));
    }
    // The size comes from the output's place on the desktop: left 1920 and right 4480 give a width
    // of 2560.
    c->width_ = static_cast<uint32_t>(desc.DesktopCoordinates.right - desc.DesktopCoordinates.left);
    c->height_ =
        static_cast<uint32_t>(desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top);

    hr = output1->DuplicateOutput(c->device_, &c->duplication_);
    if (FAILED(hr) || !c->duplication_) {
        release_views();
        return capture_fail(
            CaptureError::init_failed(failed("DuplicateOutput", FAILED(hr) ? hr : E_POINTER)));
    }

    // The CPU cannot be counted on to map the desktop image itself, so each frame goes through
    // this staging texture. CopyResource needs both textures to have the same size and compatible
    // formats, hence the output's size, one mip level and the BGRA format that duplication
    // delivers.
    D3D11_TEXTURE2D_DESC td{};
    td.Width = c->width_;
    td.Height = c->height_;
    td.MipLevels = 1;
    td.ArraySize = 1;
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.SampleDesc.Count = 1;
    td.SampleDesc.Quality = 0;
    td.Usage = D3D11_USAGE_STAGING;
    td.BindFlags = 0;
    td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    td.MiscFlags = 0;
    hr = c->device_->CreateTexture2D(&td, nullptr, &c->staging_);
    if (FAILED(hr)) {
        release_views();
        return capture_fail(CaptureError::init_failed(failed("CreateTexture2D", hr)));
    }
    if (!c->staging_) {
        release_views();
        return capture_fail(CaptureError::init_failed("staging texture is null"));
    }
    release_views();

    vz::log::debug(kTarget, "DXGI capture initialized",
                   {{"width", c->width_}, {"height", c->height_}, {"output_index", output_index}});
    // Frame timestamps count from this moment, after the setup is finished.
    c->created_ = std::chrono::steady_clock::now();
    return c;
}

// Also runs when create gives up halfway, with the members not reached yet still null.
DxgiCapturer::~DxgiCapturer() {
    release(device_);
    release(context_);
    release(duplication_);
    release(staging_);
}

// Acquires a frame, copies it to the staging texture, maps that and copies the bytes out. Once
// AcquireNextFrame has succeeded, every way out must call ReleaseFrame, because the next acquire
// fails while a frame is still held.
CaptureResult<std::optional<CapturedFrame>> DxgiCapturer::capture_frame() {
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* resource = nullptr;
    HRESULT hr = duplication_->AcquireNextFrame(100, &info, &resource);
    // Nothing new was presented within 100 ms, as on a still desktop; this is an empty result and
    // not an error.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return std::nullopt;
    // A duplication that has lost access stays unusable, and it is not reopened here: capturing
    // again takes a new DxgiCapturer.
    if (hr == DXGI_ERROR_ACCESS_LOST) {
        return capture_fail(CaptureError::capture_failed("access lost (display mode changed?)"));
    }
    if (FAILED(hr))
        return capture_fail(CaptureError::capture_failed(failed("AcquireNextFrame", hr)));
    if (!resource) {
        duplication_->ReleaseFrame();
        return capture_fail(CaptureError::capture_failed("null resource"));
    }

    ID3D11Texture2D* texture = nullptr;
    hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    if (FAILED(hr) || !texture) {
        release(resource);
        duplication_->ReleaseFrame();
        return capture_fail(CaptureError::capture_failed(
            failed("cast to texture", FAILED(hr) ? hr : E_NOINTERFACE)));
    }

    // The copy is only queued here; the Map below, called without the do-not-wait flag, blocks
    // until the GPU has finished it.
    context_->CopyResource(staging_, texture);

    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = context_->Map(staging_, 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) {
        release(texture);
        release(resource);
        duplication_->ReleaseFrame();
        return capture_fail(CaptureError::capture_failed(failed("Map", hr)));
    }
    // RowPitch can be larger than width times 4 because the driver may pad rows, so the size
    // follows the pitch: 1080 rows of 7680 bytes make 8294400. The product is formed in 64 bits so
    // that it cannot wrap.
    const uint64_t size = static_cast<uint64_t>(height_) * mapped.RowPitch;
    if (!mapped.pData || size == 0) {
        context_->Unmap(staging_, 0);
        release(texture);
        release(resource);
        duplication_->ReleaseFrame();
        return capture_fail(
            CaptureError::capture_failed("invalid mapped data: null pointer or zero size"));
    }
    SharedBuffer::Builder copy(static_cast<size_t>(size));
    // The bytes must be copied before Unmap, which makes pData invalid. The padding is copied
    // along with the pixels.
    std::memcpy(copy.data(), mapped.pData, static_cast<size_t>(size));
    context_->Unmap(staging_, 0);
    release(texture);
    release(resource);
    hr = duplication_->ReleaseFrame();
    // A failed release drops the frame even though its pixels were already copied.
    if (FAILED(hr)) return capture_fail(CaptureError::capture_failed(failed("ReleaseFrame", hr)));

    auto elapsed = std::chrono::steady_clock::now() - created_;
    CapturedFrame f;
    // Whole seconds and the rest are converted apart, and the fraction of a microsecond is cut
    // off: 2.5000015 s gives 2 * 1000000 + 500001500 / 1000 = 2500001.
    f.timestamp_us = elapsed.count() < 0
                         ? 0
                         : static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) *
                                   1'000'000 +
                               static_cast<uint64_t>(
                                   (std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed) %
                                    std::chrono::seconds(1))
                                       .count()) /
                                   1000;
    f.data = std::move(copy).freeze();
    f.width = width_;
    f.height = height_;
    // RowPitch is a plain value in the local structure and stays readable after Unmap. Readers
    // must step from row to row by this stride, not by width times 4.
    f.stride = mapped.RowPitch;
    f.format = PixelFormat::Bgra8;
    if (vz::log::enabled(kTarget, vz::log::Level::Trace)) {
        vz::log::trace(kTarget, "captured frame",
                       {{"width", f.width},
                        {"height", f.height},
                        {"stride", f.stride},
                        {"timestamp_us", f.timestamp_us}});
    }
    return f;
}

}  // namespace vz::capture::windows
