#pragma once
// Shared pieces of the WASAPI capture and playback: the default render endpoint, its name and
// mix format, the float stream format, and HRESULT texts.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <string>

#include <fmt/format.h>

namespace vz::audio::wasapi {

using Microsoft::WRL::ComPtr;

// "<system description> (0xXXXXXXXX)"
inline std::string hresult_text(HRESULT hr) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                      nullptr);
        text.resize(static_cast<size_t>(len > 0 ? len : 0));
        if (len > 0)
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr,
                                nullptr);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                                 text.back() == '\t'))
            text.pop_back();
    }
    if (buffer) LocalFree(buffer);
    return fmt::format("{}{}(0x{:08X})", text, text.empty() ? "" : " ", static_cast<uint32_t>(hr));
}

// COM for the calling thread, released at scope end when this call initialised it.
class ComScope {
  public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT hr_;
};

struct Endpoint {
    ComPtr<IMMDevice> device;
    std::string name;  // "unknown" when it cannot be read
};

// The default render (output) endpoint; empty device when there is none.
Endpoint default_output();

struct MixFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// Activates an IAudioClient on the device and reads its shared-mode mix format.
HRESULT open_client(IMMDevice* device, ComPtr<IAudioClient>& client, MixFormat& format);

// 32-bit float, interleaved, at the given rate and channel count.
WAVEFORMATEXTENSIBLE float_format(const MixFormat& format);

}  // namespace vz::audio::wasapi
