// The display list: every output of every graphics adapter.
#include <dxgi1_2.h>

#include "base/log.hpp"
#include "capture/windows/display.hpp"
#include "capture/windows/platform.hpp"

namespace vz::capture::windows {

CaptureResult<std::vector<DisplayInfo>> enumerate_displays() {
    IDXGIFactory1* factory = nullptr;
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
    // A success code without an object counts as a failure too; E_NOINTERFACE then supplies the
    // error text.
    if (FAILED(hr) || !factory) {
        return capture_fail(CaptureError::init_failed(call_failed(
            "CreateDXGIFactory1 failed", hresult_text(FAILED(hr) ? hr : E_NOINTERFACE))));
    }
    std::vector<DisplayInfo> list;
    for (UINT a = 0;; ++a) {
        IDXGIAdapter1* adapter = nullptr;
        // The index rises until a call fails, which is the normal end of the list and not an
        // error.
        if (FAILED(factory->EnumAdapters1(a, &adapter)) || !adapter) break;
        for (UINT o = 0;; ++o) {
            IDXGIOutput* output = nullptr;
            if (FAILED(adapter->EnumOutputs(o, &output)) || !output) break;
            DXGI_OUTPUT_DESC desc{};
            hr = output->GetDesc(&desc);
            // desc holds copies, so the output can go before the result is checked; the error path
            // then has only the adapter and the factory to release.
            output->Release();
            if (FAILED(hr)) {
                adapter->Release();
                factory->Release();
                return capture_fail(
                    CaptureError::init_failed(call_failed("GetDesc failed", hresult_text(hr))));
            }
            const RECT& r = desc.DesktopCoordinates;
            DisplayInfo info;
            info.name = fixed_utf16_to_utf8(desc.DeviceName, 32);
            // index runs on across adapters while output_index starts again at 0 for each: after a
            // first adapter with two outputs, the next adapter's first output gets index 2 and
            // output_index 0.
            info.index = static_cast<uint32_t>(list.size());
            info.output_index = o;
            info.width = static_cast<uint32_t>(r.right - r.left);
            info.height = static_cast<uint32_t>(r.bottom - r.top);
            info.x = r.left;
            info.y = r.top;
            // Windows places the primary display's top-left corner at the origin of the virtual
            // desktop.
            info.is_primary = r.left == 0 && r.top == 0;
            list.push_back(std::move(info));
        }
        adapter->Release();
    }
    factory->Release();
    if (list.empty()) return capture_fail(CaptureError::no_displays());
    vz::log::debug("vuzeruduze_capture::windows::display", "enumerated displays",
                   {{"count", list.size()}});
    return list;
}

}  // namespace vz::capture::windows
