#pragma once
// Cuts a stream of interleaved samples into 20 ms chunks with consecutive sequence numbers.
#include <functional>
#include <span>
#include <vector>

#include "audio/audio.hpp"

namespace vz::audio {

class Chunker {
  public:
    Chunker(uint32_t sample_rate, uint16_t channels);

    // Appends the samples and hands every complete chunk to `emit`, oldest first; fewer samples
    // than a chunk stay for the next call.
    void push(std::span<const float> samples, const std::function<void(AudioChunk&&)>& emit);

    size_t chunk_length() const { return chunk_length_; }
    size_t pending() const { return pending_.size(); }

  private:
    uint32_t sample_rate_;
    uint16_t channels_;
    size_t chunk_length_;
    uint32_t sequence_ = 0;
    std::vector<float> pending_;
};

}  // namespace vz::audio
