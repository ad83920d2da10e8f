// Noise handshake messages from a peer: the first byte picks the reader (a responder reading the
// first message, or an initiator reading the second after sending the first); the rest is the
// message.
#include <array>
#include <cstdint>
#include <span>

#include "crypto/noise.hpp"

using vz::crypto::HandshakeRole;
using vz::crypto::NoiseHandshake;

namespace {

std::array<uint8_t, 32> key(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> message(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto responder = NoiseHandshake::create(HandshakeRole::Responder, key(1));
        if (!responder) return 0;
        (void)responder->read_message(message);
    } else {
        auto initiator = NoiseHandshake::create(HandshakeRole::Initiator, key(2));
        if (!initiator) return 0;
        if (!initiator->write_message({})) return 0;
        (void)initiator->read_message(message);
    }
    return 0;
}
