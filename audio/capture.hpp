#pragma once
// Loopback capture of what the default output device plays, in 20 ms chunks.
#include <expected>
#include <memory>

#include "audio/audio.hpp"
#include "base/async.hpp"

namespace vz::audio {

// Dropping the capture stops its stream; the chunk channel then closes.
class AudioCapture {
  public:
    virtual ~AudioCapture() = default;
    virtual uint32_t sample_rate() const = 0;
    virtual uint16_t channels() const = 0;
};

struct CaptureStart {
    std::unique_ptr<AudioCapture> capture;
    // Unbounded; recv_blocking() waits for the next chunk. Nothing arrives while the device
    // plays nothing at all (an idle output delivers no data).
    async::Receiver<AudioChunk> chunks;
};

std::expected<CaptureStart, AudioError> create_capture();

}  // namespace vz::audio
