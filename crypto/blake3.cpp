/*
 * Hashes bytes with the BLAKE3 C library, keeping the library's state inside the Blake3Hasher
 * object itself. A constructor sets that state up, plain or keyed, before update feeds it and
 * finalize reads the result; the free functions run this sequence once on a local hasher.
 */
#include "crypto/blake3.hpp"

#include <blake3.h>

#include <new>

namespace vz::crypto {

// The class only reserves raw bytes, so a library state larger than 1920 bytes must stop the build
// here rather than overrun the buffer.
static_assert(sizeof(blake3_hasher) <= 1920, "grow Blake3Hasher::state_");

namespace {
// The constructors create the C struct in the byte array by placement new; launder gives a valid
// pointer to that object.
blake3_hasher* h(unsigned char* p) { return std::launder(reinterpret_cast<blake3_hasher*>(p)); }
const blake3_hasher* h(const unsigned char* p) {
    return std::launder(reinterpret_cast<const blake3_hasher*>(p));
}
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }
Blake3Hasher::Blake3Hasher(const std::array<uint8_t, 32>& key) {
    blake3_hasher_init_keyed(new (state_) blake3_hasher, key.data());
}
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const uint8_t> data) {
    blake3_hasher_update(h(state_), data.data(), data.size());
}
void Blake3Hasher::update(std::string_view data) {
    blake3_hasher_update(h(state_), data.data(), data.size());
}
// Finalizing leaves the state unchanged, so more data may follow and a later call covers
// everything fed so far.
Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out;
    blake3_hasher_finalize(h(state_), out.data(), out.size());
    return out;
}
void Blake3Hasher::finalize(std::span<uint8_t> out) const {
    blake3_hasher_finalize(h(state_), out.data(), out.size());
}

Blake3Digest blake3(std::span<const uint8_t> data) {
    Blake3Hasher hasher;
    hasher.update(data);
    return hasher.finalize();
}
Blake3Digest blake3(std::string_view data) {
    Blake3Hasher hasher;
    hasher.update(data);
    return hasher.finalize();
}
Blake3Digest blake3_keyed(const std::array<uint8_t, 32>& key, std::span<const uint8_t> data) {
    Blake3Hasher hasher(key);
    hasher.update(data);
    return hasher.finalize();
}

}  // namespace vz::crypto
