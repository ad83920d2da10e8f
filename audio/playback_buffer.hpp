#pragma once
// The player's queue of remote samples and its conversion to the output device's format
// (nearest earlier input frame for the rate; same-numbered or last input channel per output
// channel). Thread-safe: push() from the receiving thread, fill() from the device callback.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vz::audio {

class PlaybackBuffer {
  public:
    static constexpr size_t kMaxBuffered = 48'000;

    // The remote format must already be within the bounds of audio.hpp.
    PlaybackBuffer(uint32_t remote_rate, uint16_t remote_channels, uint32_t output_rate,
                   uint16_t output_channels);

    // Queues samples; when more than kMaxBuffered would be held, the oldest go (a single push
    // larger than that is kept whole).
    void push(std::span<const float> samples);
    // Fills `out` (interleaved, output format); whatever is missing is silence.
    void fill(std::span<float> out);
    size_t buffered() const;

  private:
    uint32_t remote_rate_;
    uint16_t remote_channels_;
    uint32_t output_rate_;
    uint16_t output_channels_;
    mutable std::mutex mutex_;
    std::vector<float> buffer_;
    std::vector<float> scratch_;
};

}  // namespace vz::audio
