#pragma once
// The device's long-lived identity: the X25519 static key pair of the Noise handshake, kept in
// "identity.json" with the secret key under the platform's per-user data protection, and the
// fingerprint users compare.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "crypto/error.hpp"

namespace vz::crypto {

struct DeviceIdentity {
    std::vector<uint8_t> secret_key;  // 32 bytes: X25519 private key, the Noise static key
    std::vector<uint8_t> public_key;  // 32 bytes: as stored (not recomputed from secret_key)

    DeviceIdentity() = default;
    DeviceIdentity(std::vector<uint8_t> secret, std::vector<uint8_t> pub)
        : secret_key(std::move(secret)), public_key(std::move(pub)) {}
    DeviceIdentity(const DeviceIdentity&) = default;
    DeviceIdentity(DeviceIdentity&&) noexcept = default;
    DeviceIdentity& operator=(const DeviceIdentity&) = default;
    DeviceIdentity& operator=(DeviceIdentity&&) noexcept = default;
    ~DeviceIdentity();
};

// Loads the identity from `path`, or creates and saves a new one when the file is missing.
// A plain-form file (secret key as 32 numbers) is loaded and rewritten in the protected form.
// Failures: HandshakeFailed ("failed to read identity: ...", "failed to create directory: ...",
// "failed to protect secret key: ...", "failed to write identity: ...", ...) or
// InvalidKeyMaterial for a file of the wrong shape. A damaged file is never replaced.
// The file is written atomically and readable by its owner only.
CryptoResult<DeviceIdentity> load_or_create_identity(const std::filesystem::path& path);

// First 16 bytes of BLAKE3(bytes) as 8 groups of 4 lowercase hex digits joined by ':'.
std::string compute_fingerprint(std::span<const uint8_t> bytes);

}  // namespace vz::crypto
