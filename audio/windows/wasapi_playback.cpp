// Playback with WASAPI: a shared-mode render client on the default render endpoint, topped up
// from the player's buffer by a playback thread every 10 ms.
#include "audio/windows/wasapi_common.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "audio/playback.hpp"
#include "audio/playback_buffer.hpp"
#include "base/log.hpp"

namespace vz::audio {
namespace {

using wasapi::ComPtr;
constexpr const char* kTarget = "vuzeruduze_audio::playback";

// push() puts samples in the remote format into buffer_, and the thread started by run() takes
// them out in the device format through top_up(). The two sides meet nowhere else, so a caller of
// push() never waits for the device.
class WasapiPlayer final : public AudioPlayer {
  public:
    WasapiPlayer(ComPtr<IAudioClient> client, ComPtr<IAudioRenderClient> render,
                 UINT32 buffer_frames, wasapi::MixFormat output, uint32_t remote_rate,
                 uint16_t remote_channels)
        : client_(std::move(client)),
          render_(std::move(render)),
          buffer_frames_(buffer_frames),
          output_(output),
          buffer_(remote_rate, remote_channels, output.sample_rate, output.channels) {}

    ~WasapiPlayer() override {
        // The thread has to be gone before the client stops and the members are destroyed, because
        // top_up() uses them. After a failed start there is no thread to join.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        client_->Stop();
        log::debug(kTarget, "audio playback stopped");
    }

    void push(std::span<const float> samples) override { buffer_.push(samples); }

    void run() {
        thread_ = std::thread([this] { loop(); });
    }

    // Fills whatever room the device buffer has.
    HRESULT top_up() {
        // Padding is what the device has queued but not yet played, so the room is the rest: with
        // a buffer of 1056 frames and 480 queued, 576 are written. Called once by
        // create_playback() before the thread exists, and from then on by that thread.
        UINT32 padding = 0;
        HRESULT hr = client_->GetCurrentPadding(&padding);
        if (FAILED(hr)) return hr;
        UINT32 frames = buffer_frames_ - padding;
        // A full buffer is normal when the device has not advanced since the last round, and is
        // not an error.
        if (frames == 0) return S_OK;
        BYTE* data = nullptr;
        hr = render_->GetBuffer(frames, &data);
        if (FAILED(hr)) return hr;
        // fill() writes the whole span, with zeros where samples are lacking, so a slow sender is
        // heard as silence and not as old buffer contents.
        buffer_.fill(std::span<float>(reinterpret_cast<float*>(data),
                                      static_cast<size_t>(frames) * output_.channels));
        // The count must match what was filled; the 0 says that the data is to be played as it is,
        // not treated as silence.
        return render_->ReleaseBuffer(frames, 0);
    }

  private:
    void loop() {
        // COM is initialised per thread, and this thread calls the client too.
        wasapi::ComScope com;
        while (!stop_.load()) {
            Sleep(10);
            HRESULT hr = top_up();
            // A failed round ends the thread. push() still accepts samples after that, but nothing
            // takes them out.
            if (FAILED(hr)) {
                log::error(kTarget, fmt::format("audio playback stream error: {}",
                                                wasapi::hresult_text(hr)));
                break;
            }
        }
        log::debug(kTarget, "audio playback thread ended");
    }

    ComPtr<IAudioClient> client_;
    ComPtr<IAudioRenderClient> render_;
    // Total size in frames, not samples or bytes; fixed once the client is initialised.
    UINT32 buffer_frames_;
    wasapi::MixFormat output_;
    // Converts rate and channels on the way out, so the device stream can keep its own format
    // whatever the remote side sends.
    PlaybackBuffer buffer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<AudioPlayer>, AudioError> create_playback(uint32_t remote_sample_rate,
                                                                        uint16_t remote_channels) {
    // Done before anything touches the device, so a bad remote format is reported as a config
    // error even on a machine without an output.
    if (!format_in_bounds(remote_sample_rate, remote_channels))
        return std::unexpected(
            AudioError::config(fmt::format("remote format out of range: {} Hz, {} channels",
                                           remote_sample_rate, remote_channels)));
    wasapi::ComScope com;
    wasapi::Endpoint endpoint = wasapi::default_output();
    if (!endpoint.device)
        return std::unexpected(AudioError::no_device("no default output device for playback"));
    log::info(kTarget, "audio playback device selected", {{"device", endpoint.name}});

    ComPtr<IAudioClient> client;
    wasapi::MixFormat output;
    HRESULT hr = wasapi::open_client(endpoint.device.Get(), client, output);
    if (FAILED(hr))
        return std::unexpected(
            AudioError::config("default output config: " + wasapi::hresult_text(hr)));
    // The device's format has to pass the same bounds as the remote one, since PlaybackBuffer is
    // built from both.
    if (!format_in_bounds(output.sample_rate, output.channels))
        return std::unexpected(AudioError::config(
            fmt::format("default output config: unsupported format {} Hz, {} channels",
                        output.sample_rate, output.channels)));

    WAVEFORMATEXTENSIBLE wave = wasapi::float_format(output);
    // Rate and channels are the device's own, so the conversion flags mainly cover a mix format
    // that is not 32-bit float. The zeros leave buffer length and period to the system.
    hr = client->Initialize(
        AUDCLNT_SHAREMODE_SHARED,
        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, 0, 0,
        reinterpret_cast<WAVEFORMATEX*>(&wave), nullptr);
    if (FAILED(hr))
        return std::unexpected(
            AudioError::stream("build output stream: " + wasapi::hresult_text(hr)));
    UINT32 buffer_frames = 0;
    // Valid only after Initialize(), which settles the real size; top_up() computes its room from
    // it.
    hr = client->GetBufferSize(&buffer_frames);
    if (FAILED(hr))
        return std::unexpected(
            AudioError::stream("build output stream: " + wasapi::hresult_text(hr)));
    ComPtr<IAudioRenderClient> render;
    hr = client->GetService(IID_PPV_ARGS(&render));
    if (FAILED(hr))
        return std::unexpected(
            AudioError::stream("build output stream: " + wasapi::hresult_text(hr)));

    auto player = std::make_unique<WasapiPlayer>(client, render, buffer_frames, output,
                                                 remote_sample_rate, remote_channels);
    // Start with a buffer of silence so the device has something to play.
    hr = player->top_up();
    if (SUCCEEDED(hr)) hr = client->Start();
    if (FAILED(hr))
        return std::unexpected(
            AudioError::stream("play output stream: " + wasapi::hresult_text(hr)));
    // Last, once the stream is known to run: on the error return above, the player is destroyed
    // without a thread to wait for.
    player->run();
    log::debug(kTarget, "audio playback started",
               {{"output_sample_rate", output.sample_rate},
                {"output_channels", output.channels},
                {"remote_sample_rate", remote_sample_rate},
                {"remote_channels", remote_channels}});
    return player;
}

}  // namespace vz::audio
