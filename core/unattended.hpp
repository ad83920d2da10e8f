#pragma once
// Unattended access: while armed, a viewer whose fingerprint is a trusted peer is accepted
// without a prompt. Arming takes a password, of which only a salted hash is stored.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vz::core {

inline constexpr std::string_view kUnattendedTarget = "vuzeruduze_core::unattended";
inline constexpr std::string_view kUnattendedFileName = "unattended.json";
inline constexpr std::size_t kUnattendedSaltBytes = 16;
inline constexpr std::size_t kUnattendedHashBytes = 32;
inline constexpr std::size_t kMinUnattendedPasswordChars = 6;

struct UnattendedConfig {
    bool enabled = false;
    std::string password_hash;  // 64 lowercase hex digits, or empty
    std::string salt;           // 32 lowercase hex digits, or empty
    bool auto_accept_trusted = true;

    // Draws a new salt, hashes the password, stores both and arms access. Logs neither the
    // password nor the hash. Fails only when the hash cannot be computed (out of memory); the
    // record is then unchanged.
    Result<> set_password(std::string_view password);
    // Forgets the password and disarms; auto_accept_trusted keeps its value.
    void disable();

    bool has_password() const { return !password_hash.empty(); }
    bool operator==(const UnattendedConfig&) const = default;
};

// Whether a viewer is accepted without asking: armed, a password set, auto-accept on and the
// viewer's fingerprint among the trusted peers. The peer's role plays no part.
bool auto_accepts(const UnattendedConfig& config, bool is_trusted);

// Argon2id (libsodium, interactive limits) of the password's UTF-8 bytes as received, under the
// 16 raw salt bytes; 32 bytes.
Result<std::array<uint8_t, kUnattendedHashBytes>> hash_unattended_password(
    std::span<const uint8_t, kUnattendedSaltBytes> salt, std::string_view password);

// The file form: the four keys in order, pretty JSON, no line break after the closing brace.
std::string unattended_file_text(const UnattendedConfig& config);
// The reading rules: an object with all four keys (others skipped) or an array of exactly four
// values, each of its field's type.
Result<UnattendedConfig> parse_unattended_text(std::string_view text);

// Larger files are no configuration.
inline constexpr size_t kMaxUnattendedFileBytes = size_t{64} * 1024;

// Reads the file; anything unusable gives the default record. No file is silent; a file that is
// there but unusable (wrong content, not a regular file, too large) is logged as corrupt.
// Never writes.
UnattendedConfig load_unattended_config(const std::filesystem::path& path);

// Writes the file atomically (owner-only), creating missing folders. The error is the system's
// text of the failed step.
Result<> save_unattended_config(const UnattendedConfig& config, const std::filesystem::path& path);

}  // namespace vz::core
