#pragma once
// Thin wrappers over the OpenSSL primitives the Noise handshake and the identity use.
// Internal to the crypto module.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vz::crypto::prim {

using Bytes32 = std::array<uint8_t, 32>;

// The text of the most recent OpenSSL error on this thread (and clears the queue).
std::string openssl_error_text(const char* fallback);

// Fills `out` from the system's cryptographic random source.
bool random_bytes(std::span<uint8_t> out);

// BLAKE2s-256 of the concatenation of `parts`.
Bytes32 blake2s(std::initializer_list<std::span<const uint8_t>> parts);
// HMAC-BLAKE2s-256.
Bytes32 hmac_blake2s(std::span<const uint8_t> key,
                     std::initializer_list<std::span<const uint8_t>> parts);

// X25519: the public key of `secret`, and the shared secret with `peer_public`.
// Empty when OpenSSL refuses (for example an all-zero shared secret from a low-order point).
std::optional<Bytes32> x25519_public(std::span<const uint8_t> secret);
std::optional<Bytes32> x25519(std::span<const uint8_t> secret,
                              std::span<const uint8_t> peer_public);

// ChaCha20-Poly1305 with the Noise nonce layout (4 zero bytes, 64-bit little-endian counter).
// The result of encrypt is the ciphertext followed by the 16-byte tag; decrypt is empty on a
// wrong tag or a too-short input.
std::vector<uint8_t> chachapoly_encrypt(const Bytes32& key, uint64_t nonce,
                                        std::span<const uint8_t> ad,
                                        std::span<const uint8_t> plaintext);
std::optional<std::vector<uint8_t>> chachapoly_decrypt(const Bytes32& key, uint64_t nonce,
                                                       std::span<const uint8_t> ad,
                                                       std::span<const uint8_t> ciphertext);

// Wipes secret material.
void cleanse(void* data, size_t size);
template <class T>
void cleanse(T& value) {
    cleanse(&value, sizeof(T));
}

}  // namespace vz::crypto::prim
