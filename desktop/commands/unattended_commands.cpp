/*
 * Reads and changes the unattended-access settings. The three setters share one path: change the
 * configuration in memory, write it through saved_or_error, and log only once the write has
 * succeeded. A failed write therefore returns an error and leaves no success line in the log.
 */
#include "desktop/commands/unattended_commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {

// Code points of valid UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    // The top two bits of a continuation byte are 10. "é" is C3 A9: C3 masks to C0 and counts, A9
    // masks to 80 and does not, giving 1.
    for (unsigned char ch : text) {
        if ((ch & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Success is already the commands' null reply, so callers can return this result unchanged.
Result<Json> saved_or_error(const core::UnattendedConfig& config,
                            const std::filesystem::path& path) {
    if (auto saved = core::save_unattended_config(config, path); !saved)
        return fail(fmt::format("Failed to save config: {}", saved.error().message));
    return Json(nullptr);
}
}  // namespace

Result<> check_unattended_password(std::string_view password) {
    // The message spells out the number, so it has to change together with
    // kMinUnattendedPasswordChars.
    if (code_points(password) < core::kMinUnattendedPasswordChars)
        return fail("Password must be at least 6 characters");
    return {};
}

Json get_unattended_status(const core::UnattendedConfig& config) {
    Json j = Json::object();
    j["enabled"] = config.enabled;
    j["has_password"] = config.has_password();
    j["auto_accept_trusted"] = config.auto_accept_trusted;
    return j;
}

Result<Json> set_unattended_password(core::UnattendedConfig& config,
                                     const std::filesystem::path& path, std::string_view password) {
    // Checked before set_password, so a password that is too short leaves the configuration
    // untouched.
    if (auto ok = check_unattended_password(password); !ok) return std::unexpected(ok.error());
    // A failure here carries the same prefix as a failed write, but returns before the file is
    // touched.
    if (auto set = config.set_password(password); !set)
        return fail(fmt::format("Failed to save config: {}", set.error().message));
    auto saved = saved_or_error(config, path);
    if (!saved) return saved;
    vz::log::info(kCommandsTarget, "unattended access password set and enabled");
    return saved;
}

Result<Json> disable_unattended(core::UnattendedConfig& config, const std::filesystem::path& path) {
    // Takes effect in memory before the save and is not rolled back if that fails.
    config.disable();
    auto saved = saved_or_error(config, path);
    if (!saved) return saved;
    vz::log::info(kCommandsTarget, "unattended access disabled");
    return saved;
}

Result<Json> set_unattended_auto_accept_trusted(core::UnattendedConfig& config,
                                                const std::filesystem::path& path, bool enabled) {
    config.auto_accept_trusted = enabled;
    auto saved = saved_or_error(config, path);
    if (!saved) return saved;
    vz::log::info(kCommandsTarget, "unattended auto-accept trusted peers toggled",
                  {{"enabled", enabled}});
    return saved;
}

}  // namespace vz::desktop::commands
