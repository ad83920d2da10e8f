#pragma once
// The platform's per-user data protection for the device's secret key. Windows uses the
// data-protection API (windows/protect_windows.cpp); elsewhere a per-user key kept outside the
// data folder seals the secret (protect_posix.cpp). Internal to the crypto module.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace vz::crypto::detail {

// The protected blob of `secret`; the error text names the failing call and the platform's error.
Result<std::vector<uint8_t>> protect_secret(std::span<const uint8_t> secret);
// The secret inside a blob made by protect_secret for this user (on this machine).
Result<std::vector<uint8_t>> unprotect_secret(std::span<const uint8_t> blob);

}  // namespace vz::crypto::detail
