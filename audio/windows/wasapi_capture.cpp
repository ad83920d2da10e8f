// Loopback capture with WASAPI: a shared-mode capture client on the default render endpoint,
// drained by a capture thread every 10 ms.
#include "audio/windows/wasapi_common.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/chunker.hpp"
#include "base/log.hpp"

namespace vz::audio {
namespace {

using wasapi::ComPtr;
constexpr const char* kTarget = "vuzeruduze_audio::capture";

// The thread started by run() moves samples from the device through chunker_ into sender_. Those
// two belong to that thread while it runs; the destructor touches sender_ again after the join.
class WasapiCapture final : public AudioCapture {
  public:
    WasapiCapture(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture,
                  wasapi::MixFormat format, async::Sender<AudioChunk> sender)
        : client_(std::move(client)),
          capture_(std::move(capture)),
          format_(format),
          chunker_(format.sample_rate, format.channels),
          sender_(std::move(sender)) {}

    ~WasapiCapture() override {
        // The order matters: the thread must have ended before the client stops and the sender
        // goes, since loop() uses both the stream and sender_. Joining waits for the current 10 ms
        // sleep and drain. When Start() failed there is no thread, hence the joinable() test.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        client_->Stop();
        // Giving up the sender closes the channel, which is how the receiver learns that no more
        // chunks will come.
        sender_ = {};
        log::debug(kTarget, "audio capture stopped");
    }

    uint32_t sample_rate() const override { return format_.sample_rate; }
    uint16_t channels() const override { return format_.channels; }

    // Call once, after the client has started: assigning to a std::thread that is still running
    // ends the process.
    void run() {
        thread_ = std::thread([this] { loop(); });
    }

  private:
    void loop() {
        // COM is initialised per thread, so the scope in create_capture() does not cover this one.
        wasapi::ComScope com;
        std::vector<float> silence;
        while (!stop_.load()) {
            Sleep(10);
            UINT32 packet = 0;
            HRESULT hr = capture_->GetNextPacketSize(&packet);
            // Several packets can gather during one sleep, so they are read until the size is 0;
            // taking one per round could fall behind the device.
            while (SUCCEEDED(hr) && packet > 0) {
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD flags = 0;
                hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                if (FAILED(hr)) break;
                size_t n = static_cast<size_t>(frames) * format_.channels;
                std::span<const float> samples;
                // With this flag the contents of `data` are not meaningful. Zeros of the same
                // length go in instead, so that silence takes up its time in the stream and chunks
                // keep coming.
                if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                    silence.assign(n, 0.0f);
                    samples = silence;
                } else {
                    // The cast relies on the stream having been initialised with float_format().
                    // At 2 channels, a packet of 480 frames is 960 floats.
                    samples = std::span<const float>(reinterpret_cast<const float*>(data), n);
                }
                // Must finish before ReleaseBuffer(), after which `samples` may no longer be read.
                // One packet can complete no chunk, one or several, and a chunk that cannot be
                // sent does not stop the capture.
                chunker_.push(samples, [this](AudioChunk&& chunk) {
                    (void)sender_.try_send(std::move(chunk));
                });
                // WASAPI wants each packet released before the next GetBuffer(), with the frame
                // count that it returned.
                hr = capture_->ReleaseBuffer(frames);
                if (FAILED(hr)) break;
                hr = capture_->GetNextPacketSize(&packet);
            }
            // Reached from a failure of any call above. It ends the thread for good; sender_ stays
            // until the destructor clears it.
            if (FAILED(hr)) {
                log::error(kTarget,
                           fmt::format("audio capture stream error: {}", wasapi::hresult_text(hr)));
                break;
            }
        }
        log::debug(kTarget, "audio capture thread ended");
    }

    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    wasapi::MixFormat format_;
    Chunker chunker_;
    async::Sender<AudioChunk> sender_;
    // Set by the destroying thread and read by the capture thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::expected<CaptureStart, AudioError> create_capture() {
    // Declared before the interface pointers so that these locals are released before COM is given
    // up for this thread.
    wasapi::ComScope com;
    wasapi::Endpoint endpoint = wasapi::default_output();
    if (!endpoint.device) return std::unexpected(AudioError::no_device("no default output device"));
    log::info(kTarget, "audio capture device selected", {{"device", endpoint.name}});

    ComPtr<IAudioClient> client;
    wasapi::MixFormat format;
    HRESULT hr = wasapi::open_client(endpoint.device.Get(), client, format);
    if (FAILED(hr))
        return std::unexpected(
            AudioError::config("default output config: " + wasapi::hresult_text(hr)));
    // Checked before the format is used to size the stream and the chunker.
    if (!format_in_bounds(format.sample_rate, format.channels))
        return std::unexpected(AudioError::config(
            fmt::format("default output config: unsupported format {} Hz, {} channels",
                        format.sample_rate, format.channels)));

    WAVEFORMATEXTENSIBLE wave = wasapi::float_format(format);
    // LOOPBACK makes a capture stream out of a render endpoint. The conversion flags let Windows
    // supply 32-bit float even if the mix format is of another sample type. The zeros leave buffer
    // length and period to the system.
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                            0, 0, reinterpret_cast<WAVEFORMATEX*>(&wave), nullptr);
    if (FAILED(hr))
        return std::unexpected(
            AudioError::stream("build input stream: " + wasapi::hresult_text(hr)));
    ComPtr<IAudioCaptureClient> capture_client;
    hr = client->GetService(IID_PPV_ARGS(&capture_client));
    if (FAILED(hr))
        return std::unexpected(
            AudioError::stream("build input stream: " + wasapi::hresult_text(hr)));

    auto [tx, rx] = async::make_channel<AudioChunk>(0);
    auto capture = std::make_unique<WasapiCapture>(client, capture_client, format, std::move(tx));
    hr = client->Start();
    if (FAILED(hr))
        return std::unexpected(AudioError::stream("play stream: " + wasapi::hresult_text(hr)));
    // Comes after Start(), so an early return above destroys a capture that has no thread.
    capture->run();
    log::debug(kTarget, "audio capture started",
               {{"sample_rate", format.sample_rate},
                {"channels", format.channels},
                {"frame_size", chunk_frames(format.sample_rate)}});
    return CaptureStart{std::move(capture), std::move(rx)};
}

}  // namespace vz::audio
