#pragma once
// The user's preferences: the record, its defaults, its JSON form and "settings.json".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::desktop {

inline constexpr std::string_view kSettingsTarget = "vuzeruduze_desktop::settings";
inline constexpr std::string_view kSettingsFileName = "settings.json";

std::string default_language();
std::string default_theme();
// The rendezvous server proposed until the user picks another one.
std::string default_rendezvous_server();

struct AppSettings {
    std::string default_quality = "auto";
    uint16_t default_port = 4433;
    std::string rendezvous_server = default_rendezvous_server();
    bool minimize_to_tray = true;
    bool start_minimized = false;
    bool auto_register = false;
    bool clipboard_sync = true;
    bool audio_enabled = true;
    std::string device_name;
    std::string recordings_dir;
    uint32_t retention_days = 0;
    std::string brand_name;
    std::string brand_primary_color;
    std::string brand_accent_color;
    std::string language = default_language();
    std::string theme = default_theme();
    bool onboarding_completed = false;

    bool operator==(const AppSettings&) const = default;
};

// The seventeen keys in field order.
vz::json::Json settings_to_json(const AppSettings& settings);
// Reads a record: ten required keys, seven with their own defaults, unknown keys skipped.
Result<AppSettings> settings_from_json(const vz::json::Json& value);
// Parses the text of a settings file (strict JSON, then the record rules).
Result<AppSettings> parse_settings_text(std::string_view text);
// The file form: pretty JSON, no line break after the closing brace.
std::string settings_file_text(const AppSettings& settings);

// Reads "settings.json"; falls back to the whole default record (and says why in the log).
// Never fails and never writes.
AppSettings load_settings(const std::filesystem::path& path);

// Writes "settings.json" atomically. Errors: "failed to create settings directory: {}",
// "failed to serialize settings: {}", "failed to write settings file: {}".
Result<> save_settings(const std::filesystem::path& path, const AppSettings& settings);

}  // namespace vz::desktop
