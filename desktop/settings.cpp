/*
 * Converts the preferences record to and from JSON and keeps it in a file. Loading reads the text,
 * parses it and fills a record, and any failure on the way yields the complete default record
 * instead. Saving goes the other way and reports failures to its caller. Writer and reader agree
 * only through the spelling of their keys, so a new preference needs an entry in both.
 */
#include "desktop/settings.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "desktop/store_format.hpp"
#include "network/signaling.hpp"

namespace vz::desktop {
namespace fs = std::filesystem;
using vz::json::Json;

std::string default_language() { return "en"; }
std::string default_theme() { return "dark"; }
std::string default_rendezvous_server() { return network::default_rendezvous_server(); }

// A key written here but not listed in settings_from_json is skipped on loading and its value
// lost. Dropping one of the ten required keys here would make every newly saved file unreadable.
Json settings_to_json(const AppSettings& s) {
    Json j = Json::object();
    j["default_quality"] = s.default_quality;
    j["default_port"] = s.default_port;
    j["rendezvous_server"] = s.rendezvous_server;
    j["minimize_to_tray"] = s.minimize_to_tray;
    j["start_minimized"] = s.start_minimized;
    j["auto_register"] = s.auto_register;
    j["clipboard_sync"] = s.clipboard_sync;
    j["audio_enabled"] = s.audio_enabled;
    j["device_name"] = s.device_name;
    j["recordings_dir"] = s.recordings_dir;
    j["retention_days"] = s.retention_days;
    j["brand_name"] = s.brand_name;
    j["brand_primary_color"] = s.brand_primary_color;
    j["brand_accent_color"] = s.brand_accent_color;
    j["language"] = s.language;
    j["theme"] = s.theme;
    j["onboarding_completed"] = s.onboarding_completed;
    return j;
}

Result<AppSettings> settings_from_json(const Json& value) {
    using store::Field;
    AppSettings s;
    // Fields a text leaves out keep these values: the per-field defaults, which equal the
    // record's defaults.
    auto text = [](std::string& out) {
        // The returned reader keeps a reference to a member of s, so the table below must not
        // outlive s.
        return [&out](const Json& v) { return store::read_string(v, out); };
    };
    auto flag = [](bool& out) {
        return [&out](const Json& v) { return store::read_bool(v, out); };
    };
    // The second value says whether the key is required. The count is part of the type: an
    // eighteenth entry needs a larger number to compile, while a removed one would leave an empty
    // entry at the end.
    const std::array<Field, 17> fields{{
        {"default_quality", true, text(s.default_quality)},
        {"default_port", true,
         [&s](const Json& v) {
             uint64_t n = 0;
             // The number is read into 64 bits and checked against the limit before it is
             // narrowed. 70000 thus gives an error, where a bare cast would store 4464.
             auto err = store::read_unsigned(v, 65535, "u16", n);
             if (!err) s.default_port = static_cast<uint16_t>(n);
             return err;
         }},
        {"rendezvous_server", true, text(s.rendezvous_server)},
        {"minimize_to_tray", true, flag(s.minimize_to_tray)},
        {"start_minimized", true, flag(s.start_minimized)},
        {"auto_register", true, flag(s.auto_register)},
        {"clipboard_sync", true, flag(s.clipboard_sync)},
        {"audio_enabled", true, flag(s.audio_enabled)},
        {"device_name", true, text(s.device_name)},
        {"recordings_dir", true, text(s.recordings_dir)},
        {"retention_days", false,
         [&s](const Json& v) {
             uint64_t n = 0;
             // The limit is the largest uint32_t, so the cast below loses nothing.
             auto err = store::read_unsigned(v, 4294967295u, "u32", n);
             if (!err) s.retention_days = static_cast<uint32_t>(n);
             return err;
         }},
        {"brand_name", false, text(s.brand_name)},
        {"brand_primary_color", false, text(s.brand_primary_color)},
        {"brand_accent_color", false, text(s.brand_accent_color)},
        {"language", false, text(s.language)},
        {"theme", false, text(s.theme)},
        {"onboarding_completed", false, flag(s.onboarding_completed)},
    }};
    // Fields read before the failure are discarded with s; the caller gets a complete record or an
    // error.
    if (auto ok = store::read_record(value, "AppSettings", fields); !ok)
        return std::unexpected(ok.error());
    return s;
}

Result<AppSettings> parse_settings_text(std::string_view text) {
    auto json = store::parse(text);
    if (!json) return std::unexpected(json.error());
    return settings_from_json(*json);
}

std::string settings_file_text(const AppSettings& settings) {
    return vz::json::dump_pretty(settings_to_json(settings));
}

AppSettings load_settings(const fs::path& path) {
    auto text = store::read_text(path, store::kMaxSettingsFileBytes);
    // A read error not marked corrupt counts as a missing file and is only logged as information.
    // A corrupt one goes on to the warning below.
    if (!text && !text.error().corrupt) {
        vz::log::info(kSettingsTarget, "no settings file found, using defaults");
        return AppSettings{};
    }
    // Turning the read error into a failed result lets unreadable text and unparsable text share
    // one warning and one fallback.
    auto settings =
        text ? parse_settings_text(*text) : Result<AppSettings>(fail(text.error().reason));
    if (!settings) {
        vz::log::warn(kSettingsTarget, fmt::format("failed to parse settings file, using defaults: {}",
                                                   settings.error().message));
        return AppSettings{};
    }
    vz::log::info(kSettingsTarget, fmt::format("loaded settings from {}", path.string()));
    return std::move(*settings);
}

Result<> save_settings(const fs::path& path, const AppSettings& settings) {
    std::string text;
    // The text is complete before the store is called, so an exception here leaves the file on
    // disk untouched and becomes an ordinary error.
    try {
        text = settings_file_text(settings);
    } catch (const std::exception& ex) {
        return fail(fmt::format("failed to serialize settings: {}", ex.what()));
    }
    // The callback judges an existing file's text with the parser that load_settings uses, and the
    // size limit is the same one, so saving and loading agree on what a valid file is.
    auto saved = store::save_text(
        path, text, [](std::string_view old) { return parse_settings_text(old).has_value(); },
        kSettingsTarget, store::kMaxSettingsFileBytes);
    if (!saved) {
        const auto& e = saved.error();
        return fail(e.step == store::SaveStep::CreateDirectory
                        ? fmt::format("failed to create settings directory: {}", e.message)
                        : fmt::format("failed to write settings file: {}", e.message));
    }
    vz::log::info(kSettingsTarget, fmt::format("settings saved to {}", path.string()));
    return {};
}

}  // namespace vz::desktop
