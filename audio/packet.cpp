/*
 * Turns a chunk into the bytes of one audio frame and back, passing integers and floats through
 * the same pair of big-endian helpers so the layout does not depend on the host's byte order.
 * Decoding checks the length, reads the header, checks the format, and only then sizes the sample
 * vector. The text of audio errors is built here too.
 */
#include "audio/packet.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace vz::audio {

std::string AudioError::text() const {
    switch (kind) {
        case Kind::NoDevice:
            return fmt::format("no audio device: {}", message);
        case Kind::Stream:
            return fmt::format("stream error: {}", message);
        case Kind::Config:
            return fmt::format("config error: {}", message);
    }
    return message;
}

namespace {
// Writes the low `bytes` bytes of v, highest first: 48000 in 4 bytes gives 00 00 BB 80.
void put_be(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}
}  // namespace

std::vector<uint8_t> encode_packet(const AudioChunk& chunk) {
    std::vector<uint8_t> out;
    out.reserve(kPacketHeaderSize + chunk.samples.size() * 4);
    put_be(out, chunk.sample_rate, 4);
    put_be(out, chunk.channels, 2);
    put_be(out, chunk.sequence, 4);
    // The bit pattern travels unchanged: 1.0f becomes 3F 80 00 00.
    for (float s : chunk.samples) put_be(out, std::bit_cast<uint32_t>(s), 4);
    return out;
}

std::expected<AudioPacket, std::string> decode_packet(std::span<const uint8_t> bytes) {
    if (bytes.size() < kPacketHeaderSize)
        return std::unexpected(fmt::format("audio frame too small: {} bytes", bytes.size()));
    // The size check above keeps this unsigned subtraction from wrapping. A bare 10-byte header
    // passes and yields no samples.
    if ((bytes.size() - kPacketHeaderSize) % 4 != 0)
        return std::unexpected(std::string("audio sample data not aligned to f32"));
    AudioPacket p;
    p.sample_rate = get_be(bytes.data(), 4);
    p.channels = static_cast<uint16_t>(get_be(bytes.data() + 4, 2));
    p.sequence = get_be(bytes.data() + 6, 4);
    if (!format_in_bounds(p.sample_rate, p.channels))
        return std::unexpected(fmt::format("audio format out of range: {} Hz, {} channels",
                                           p.sample_rate, p.channels));
    size_t n = (bytes.size() - kPacketHeaderSize) / 4;
    p.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        p.samples[i] = std::bit_cast<float>(get_be(bytes.data() + kPacketHeaderSize + 4 * i, 4));
    return p;
}

}  // namespace vz::audio
