#pragma once
// The player's queue of remote samples and its conversion to the output device's format
// (nearest earlier input frame for the rate; same-numbered or last input channel per output
// channel). Thread-safe: push() from the receiving thread, fill() from the device callback.
#include <cstdint>
#include "base/lock.hpp"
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
    // Latency bound on the device side. fill() notes the lowest number of values left queued
    // over each second of output; a low-water mark above `values` is a delay that never
    // drains (left by underruns), and the oldest surplus is then dropped so playback catches
    // up. A burst pushed at once drains within the second and is played whole. 0 (the
    // default) keeps everything.
    void set_max_backlog(size_t values);
    size_t buffered() const;

  private:
    void track_backlog_locked(size_t out_frames);

    uint32_t remote_rate_;
    uint16_t remote_channels_;
    uint32_t output_rate_;
    uint16_t output_channels_;
    size_t max_backlog_ = 0;
    size_t low_water_ = SIZE_MAX;  // over the current window
    size_t window_frames_ = 0;     // output frames filled in the current window
    mutable vz::Mutex mutex_;
    std::vector<float> buffer_;
    std::vector<float> scratch_;
};

}  // namespace vz::audio
