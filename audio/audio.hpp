#pragma once
// Shared audio types: the 20 ms chunk a capture hands out, the library's error, the format bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vz::audio {

// 20 ms of interleaved 32-bit float samples (one sample per channel per frame, channel 0 first).
struct AudioChunk {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint32_t sequence = 0;
};

struct AudioError {
    enum class Kind { NoDevice, Stream, Config };
    Kind kind = Kind::Stream;
    std::string message;

    static AudioError no_device(std::string m) { return {Kind::NoDevice, std::move(m)}; }
    static AudioError stream(std::string m) { return {Kind::Stream, std::move(m)}; }
    static AudioError config(std::string m) { return {Kind::Config, std::move(m)}; }
    std::string text() const;
};

// Formats a peer may announce; anything outside is refused before it sizes a buffer.
inline constexpr uint32_t kMinSampleRate = 8'000;
inline constexpr uint32_t kMaxSampleRate = 384'000;
inline constexpr uint16_t kMinChannels = 1;
inline constexpr uint16_t kMaxChannels = 8;

inline bool format_in_bounds(uint32_t sample_rate, uint16_t channels) {
    return sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate &&
           channels >= kMinChannels && channels <= kMaxChannels;
}

// floor(rate / 50) frames per 20 ms chunk.
inline uint32_t chunk_frames(uint32_t sample_rate) {
    return sample_rate / 50;
}
inline size_t chunk_samples(uint32_t sample_rate, uint16_t channels) {
    return static_cast<size_t>(chunk_frames(sample_rate)) * channels;
}

}  // namespace vz::audio
