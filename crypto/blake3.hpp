#pragma once
// BLAKE3 (plain and keyed), on the official C implementation.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vz::crypto {

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3(std::string_view data);
Blake3Digest blake3_keyed(const std::array<uint8_t, 32>& key, std::span<const uint8_t> data);

// Incremental hashing, for data that arrives in pieces.
class Blake3Hasher {
public:
    Blake3Hasher();
    explicit Blake3Hasher(const std::array<uint8_t, 32>& key);
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;

    void update(std::span<const uint8_t> data);
    void update(std::string_view data);
    Blake3Digest finalize() const;
    // Extended output of any length.
    void finalize(std::span<uint8_t> out) const;

private:
    alignas(64) unsigned char state_[1920];
};

}  // namespace vz::crypto
