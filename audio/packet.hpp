#pragma once
// The plaintext of one frame on the audio stream: rate (u32), channels (u16), sequence (u32),
// then the samples as big-endian 32-bit floats.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.hpp"

namespace vz::audio {

inline constexpr size_t kPacketHeaderSize = 10;

std::vector<uint8_t> encode_packet(const AudioChunk& chunk);

struct AudioPacket {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint32_t sequence = 0;
    std::vector<float> samples;
};

// Checks the length rules and the format bounds; the error is the warning text to log
// ("audio frame too small: N bytes", "audio sample data not aligned to f32",
// "audio format out of range: R Hz, C channels").
std::expected<AudioPacket, std::string> decode_packet(std::span<const uint8_t> bytes);

}  // namespace vz::audio
