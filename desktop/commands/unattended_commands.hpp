#pragma once
// Bodies of the four unattended-access commands. The caller holds the application-state lock
// around the body and hands over the configuration and its path.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/unattended.hpp"

namespace vz::desktop::commands {

// "Password must be at least 6 characters" for fewer than six code points. Meant to run before
// the lock is taken; `set_unattended_password` checks again.
Result<> check_unattended_password(std::string_view password);

// {enabled, has_password, auto_accept_trusted}.
vz::json::Json get_unattended_status(const core::UnattendedConfig& config);

// Each returns null, or its refusal / "Failed to save config: {}". The change stays in memory
// when the save fails.
Result<vz::json::Json> set_unattended_password(core::UnattendedConfig& config,
                                               const std::filesystem::path& path,
                                               std::string_view password);
Result<vz::json::Json> disable_unattended(core::UnattendedConfig& config,
                                          const std::filesystem::path& path);
Result<vz::json::Json> set_unattended_auto_accept_trusted(core::UnattendedConfig& config,
                                                          const std::filesystem::path& path,
                                                          bool enabled);

}  // namespace vz::desktop::commands
