/*
 * Finds the default output device and prepares what a shared-mode WASAPI stream on it needs.
 * Callers go in order: default_output() for the device, open_client() for a client and the
 * device's own rate and channel count, then float_format() to turn these into the format given to
 * Initialize(). Nothing is kept between calls, and the calling thread must have COM initialised.
 */
#include "audio/windows/wasapi_common.hpp"

// <initguid.h> first: the property keys of the next header are defined in this one file.
#include <initguid.h>

#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>

namespace vz::audio::wasapi {

Endpoint default_output() {
    Endpoint out;
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  IID_PPV_ARGS(&enumerator));
    if (FAILED(hr)) return out;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &out.device))) {
        out.device.Reset();
        return out;
    }
    // From here on a failure costs just the name; the device is still returned.
    out.name = "unknown";
    ComPtr<IPropertyStore> props;
    if (SUCCEEDED(out.device->OpenPropertyStore(STGM_READ, &props))) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
            value.pwszVal) {
            int len =
                WideCharToMultiByte(CP_UTF8, 0, value.pwszVal, -1, nullptr, 0, nullptr, nullptr);
            // The length includes the terminator because -1 was passed: "abc" gives 4 and is cut
            // to 3 below. A length of 1 is an empty name and keeps "unknown".
            if (len > 1) {
                std::string name(static_cast<size_t>(len), '\0');
                WideCharToMultiByte(CP_UTF8, 0, value.pwszVal, -1, name.data(), len, nullptr,
                                    nullptr);
                name.resize(static_cast<size_t>(len - 1));
                out.name = std::move(name);
            }
        }
        PropVariantClear(&value);
    }
    return out;
}

HRESULT open_client(IMMDevice* device, ComPtr<IAudioClient>& client, MixFormat& format) {
    HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(client.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* mix = nullptr;
    hr = client->GetMixFormat(&mix);
    if (FAILED(hr)) return hr;
    // Copied out because the block belongs to the caller and is freed next.
    format.sample_rate = mix->nSamplesPerSec;
    format.channels = mix->nChannels;
    CoTaskMemFree(mix);
    return S_OK;
}

WAVEFORMATEXTENSIBLE float_format(const MixFormat& format) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = format.channels;
    f.Format.nSamplesPerSec = format.sample_rate;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = static_cast<WORD>(format.channels * 4);
    // For 48 kHz stereo a frame is 2 * 4 = 8 bytes, so 384,000 bytes per second.
    f.Format.nAvgBytesPerSec = format.sample_rate * f.Format.nBlockAlign;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 0;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

}  // namespace vz::audio::wasapi
