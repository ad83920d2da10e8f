/*
 * Reads and replaces the settings record, writing the new one out before touching memory, so a
 * failed save leaves the one in use.
 */
#include "desktop/commands/settings_commands.hpp"

#include "base/log.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {}

Json get_settings(const AppSettings& current) {
    return settings_to_json(current);
}

Result<Json> update_settings(AppSettings& current, const std::filesystem::path& settings_path,
                             AppSettings next) {
    if (auto saved = save_settings(settings_path, next); !saved)
        return std::unexpected(saved.error());
    // The save has finished reading `next` by now; once moved from, it must not be read again.
    current = std::move(next);
    vz::log::info(kCommandsTarget, "application settings updated");
    return Json(nullptr);
}

}  // namespace vz::desktop::commands
