#include "desktop/commands/settings_commands.hpp"

#include "base/log.hpp"
#include "desktop/commands/store_args.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {
constexpr std::string_view kCommandsTarget = "vuzeruduze_desktop::commands";
}

Result<AppSettings> decode_update_settings_args(const Json& args) {
    auto value = arg_value(args, "update_settings", "settings");
    if (!value) return std::unexpected(value.error());
    auto settings = settings_from_json(**value);
    if (!settings) return fail(invalid_args("settings", "update_settings", settings.error().message));
    return settings;
}

Json get_settings(const AppSettings& current) { return settings_to_json(current); }

Result<Json> update_settings(AppSettings& current, const std::filesystem::path& settings_path,
                             AppSettings next) {
    if (auto saved = save_settings(settings_path, next); !saved) return std::unexpected(saved.error());
    current = std::move(next);
    vz::log::info(kCommandsTarget, "application settings updated");
    return Json(nullptr);
}

}  // namespace vz::desktop::commands
