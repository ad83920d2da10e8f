// An audio-stream message from the host. A packet that decodes carries a format within bounds and
// one sample per four bytes, and encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "audio/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto packet = vz::audio::decode_packet(std::span<const uint8_t>(data, size));
    if (!packet) return 0;
    if (packet->samples.size() * 4 + vz::audio::kPacketHeaderSize != size) std::abort();
    vz::audio::AudioChunk chunk{packet->samples, packet->sample_rate, packet->channels,
                                packet->sequence};
    auto bytes = vz::audio::encode_packet(chunk);
    if (bytes.size() != size || std::memcmp(bytes.data(), data, size) != 0) std::abort();
    return 0;
}
