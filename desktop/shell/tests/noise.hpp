#pragma once
// Pictures of noise for the window's picture tests: every band edge and every clip edge shows.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::shell::testing {

// Bytes of noise, the same for the same seed.
inline std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 17);
    }
    return out;
}

}  // namespace vz::shell::testing
