/*
 * Copies fixed-length chunks out of a growing queue by advancing an offset, then removes the used
 * front in a single erase, so the leftover samples shift once per push and not once per chunk.
 */
#include "audio/chunker.hpp"

namespace vz::audio {

Chunker::Chunker(uint32_t sample_rate, uint16_t channels)
    : sample_rate_(sample_rate),
      channels_(channels),
      chunk_length_(chunk_samples(sample_rate, channels)) {
    pending_.reserve(2 * chunk_length_);
}

void Chunker::push(std::span<const float> samples, const std::function<void(AudioChunk&&)>& emit) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (chunk_length_ == 0) {  // a format too small for one frame per chunk never emits
        pending_.clear();
        return;
    }
    size_t offset = 0;
    // At 48000 Hz stereo a chunk is 960 * 2 = 1920 samples: with 5000 pending, two chunks go out,
    // offset ends at 3840 and 1160 samples stay.
    while (pending_.size() - offset >= chunk_length_) {
        AudioChunk chunk;
        chunk.samples.assign(
            pending_.begin() + static_cast<std::ptrdiff_t>(offset),
            pending_.begin() + static_cast<std::ptrdiff_t>(offset + chunk_length_));
        chunk.sample_rate = sample_rate_;
        chunk.channels = channels_;
        chunk.sequence = sequence_++;  // wraps after 2^32 - 1
        offset += chunk_length_;
        emit(std::move(chunk));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace vz::audio
