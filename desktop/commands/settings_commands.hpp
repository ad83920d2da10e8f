#pragma once
// Bodies of `get_settings` and `update_settings`. The caller holds the application-state lock
// around the body and hands over the settings it guards.
#include <filesystem>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/settings.hpp"

namespace vz::desktop::commands {

// The current record, seventeen keys in field order (encode it compactly for the answer).
vz::json::Json get_settings(const AppSettings& current);

// Saves `next` to `settings_path`; only when that succeeds does it replace `current`.
// Result: null, or the save's error text.
Result<vz::json::Json> update_settings(AppSettings& current,
                                       const std::filesystem::path& settings_path,
                                       AppSettings next);

}  // namespace vz::desktop::commands
