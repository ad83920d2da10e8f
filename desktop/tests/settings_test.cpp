/*
 * Follows the settings record to disk and back, first through save_settings and load_settings and
 * then through the commands that work on the same record. The SettingsFile fixture gives a test
 * its own folder, a path where no file exists yet and a running log capture; the test saves or
 * writes a file, loads it and compares records, bytes and log lines. Together the tests hold an
 * all-or-nothing rule: a text is taken whole or replaced by the default record, and a failed save
 * leaves the caller's record as it was. Records that differ from the default keep a fallback from
 * passing as a successful load.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/commands/settings_commands.hpp"
#include "desktop/settings.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using vz::desktop::AppSettings;
using vz::json::Json;
using namespace vz::test_stores;
namespace cmd = vz::desktop::commands;

// The ten keys a settings text must hold, with values that differ from the defaults.
constexpr std::string_view kRequiredOnly = R"({
  "default_quality": "ultra", "default_port": 5000, "rendezvous_server": "rv.example:9800",
  "minimize_to_tray": false, "start_minimized": true, "auto_register": true,
  "clipboard_sync": false, "audio_enabled": false, "device_name": "desk", "recordings_dir": "/r"
})";

// Cuts the closing brace off kRequiredOnly, appends the extra members and closes the object again.
// The extra text must bring its own leading comma: `, "theme": "light"` ends up right after the
// recordings_dir member.
std::string with_required(std::string_view extra) {
    std::string text(kRequiredOnly);
    text.erase(text.rfind('}'));
    return text + std::string(extra) + "}";
}

// Picks values that are hard to carry through JSON: the largest u16 and u32, and a name with a
// non-ASCII letter, a quote, a backslash, a line break and a tab. Fields not set here keep their
// defaults.
AppSettings sample_settings() {
    AppSettings s;
    s.default_quality = "low";
    s.default_port = 65535;
    s.device_name = "Bü\"ro\\\n\t";
    s.retention_days = 4294967295u;
    s.brand_primary_color = "#112233";
    s.language = "tr";
    s.theme = "system";
    s.onboarding_completed = true;
    return s;
}

class SettingsFile : public ::testing::Test {
  protected:
    vz::testing::TempDir dir;
    // Built from dir, so it has to be declared after it; members are initialized in the order of
    // declaration.
    fs::path path = fs::path(dir.path()) / "settings.json";
    LogCapture logs;
};

TEST_F(SettingsFile, DefaultRecordIsWrittenByteForByte) {
    ASSERT_TRUE(vz::desktop::save_settings(path, AppSettings{}).has_value());
    const std::string text = read_file(path);
    EXPECT_EQ(text, golden("settings_default.json"));
    // Seventeen fields on a line each plus the two braces make nineteen lines, hence eighteen
    // breaks.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // nineteen lines, no final break
    auto saved = logs.with_message("settings saved to " + path.string());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].level, vz::log::Level::Info);
    EXPECT_EQ(saved[0].target, vz::desktop::kSettingsTarget);
}

TEST_F(SettingsFile, MissingFileGivesDefaultsWithoutWriting) {
    EXPECT_EQ(vz::desktop::load_settings(path), AppSettings{});
    auto lines = logs.with_message("no settings file found, using defaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vz::log::Level::Info);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsFile, SavedRecordLoadsBackUnchanged) {
    const AppSettings s = sample_settings();
    ASSERT_TRUE(vz::desktop::save_settings(path, s).has_value());
    // Drops the line logged by the save, so that what is counted below comes from the load alone.
    logs.clear();
    EXPECT_EQ(vz::desktop::load_settings(path), s);
    EXPECT_EQ(logs.with_message("loaded settings from " + path.string()).size(), 1u);
}

TEST_F(SettingsFile, RequiredKeysAloneTakeTheOtherDefaults) {
    write_file(path, kRequiredOnly);
    const AppSettings s = vz::desktop::load_settings(path);
    EXPECT_EQ(s.default_quality, "ultra");
    EXPECT_EQ(s.default_port, 5000);
    EXPECT_EQ(s.rendezvous_server, "rv.example:9800");
    EXPECT_FALSE(s.minimize_to_tray);
    EXPECT_TRUE(s.start_minimized);
    EXPECT_TRUE(s.auto_register);
    EXPECT_FALSE(s.clipboard_sync);
    EXPECT_FALSE(s.audio_enabled);
    EXPECT_EQ(s.device_name, "desk");
    EXPECT_EQ(s.recordings_dir, "/r");
    // From here on come the seven keys that kRequiredOnly leaves out; each must show its default
    // although the rest of the record was read from the file.
    EXPECT_EQ(s.retention_days, 0u);
    EXPECT_EQ(s.brand_name, "");
    EXPECT_EQ(s.brand_primary_color, "");
    EXPECT_EQ(s.brand_accent_color, "");
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.theme, "dark");
    EXPECT_FALSE(s.onboarding_completed);
}

TEST_F(SettingsFile, UnknownKeysAndAnyKeyOrderAreAccepted) {
    // Key names are matched by case: "Theme" counts as an unknown key, so its number does no harm,
    // while "theme" further on is the real one.
    write_file(path,
               with_required(R"(, "zz": {"deep": [1, {"x": null}]}, "Theme": 5, "theme": "light",
                                   "retention_days": 4294967295)"));
    const AppSettings s = vz::desktop::load_settings(path);
    EXPECT_EQ(s.theme, "light");
    EXPECT_EQ(s.retention_days, 4294967295u);
    EXPECT_EQ(s.device_name, "desk");
}

// Every refused text falls back to the whole default record with one warn line that carries
// the reader's message; bytes that are not UTF-8 are a corrupt file too.
TEST_F(SettingsFile, RefusedTextsFallBackToTheWholeDefault) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;  // expected inside the warn line; empty: the info line instead
    };
    // The rows fix which error wins as well as the wording: a second default_port of 70000 is
    // reported as a duplicate, not as out of range. 4294967296 is one more than a u32 holds, and a
    // complete object followed by anything but white space is refused as a whole.
    const std::vector<Case> cases = {
        {"empty object", "{}", "missing field `default_quality`"},
        {"one required key missing", R"({"default_quality":"high"})",
         "missing field `default_port`"},
        {"duplicate key with the same value",
         with_required(R"(, "theme": "dark", "theme": "dark")"), "duplicate field `theme`"},
        {"required key given twice", with_required(R"(, "default_port": 70000)"),
         "duplicate field `default_port`"},
        {"port out of range",
         R"({"default_quality":"high","default_port":70000,"rendezvous_server":"a:1","minimize_to_tray":true,"start_minimized":false,"auto_register":false,"clipboard_sync":true,"audio_enabled":true,"device_name":"","recordings_dir":""})",
         "invalid value: integer `70000`, expected u16"},
        {"negative retention", with_required(R"(, "retention_days": -1)"),
         "invalid value: integer `-1`, expected u32"},
        {"retention above u32", with_required(R"(, "retention_days": 4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"fractional retention", with_required(R"(, "retention_days": 1.5)"),
         "invalid type: floating point"},
        {"null language", with_required(R"(, "language": null)"),
         "invalid type: null, expected a string"},
        {"string for a switch", with_required(R"(, "onboarding_completed": "true")"),
         "invalid type: string \"true\", expected a boolean"},
        {"not an object", "42", "invalid type: integer `42`, expected struct AppSettings"},
        {"null document", "null", "expected struct AppSettings"},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(kRequiredOnly), "byte-order mark"},
        {"empty file", "", "parse error"},
        {"whitespace only", " \n\t ", "parse error"},
        {"trailing text", std::string(kRequiredOnly) + " x", "parse error"},
        {"second document", std::string(kRequiredOnly) + "\n{}", "parse error"},
        {"not UTF-8", "{\"default_quality\":\"\xFF\"}", "not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's capture lives through the whole loop, so the lines of the previous row
        // must go before this one is counted.
        logs.clear();
        write_file(path, c.bytes);
        // Several rows hold valid values such as "ultra" ahead of the bad part; comparing with the
        // full default shows that none of them is kept.
        EXPECT_EQ(vz::desktop::load_settings(path), AppSettings{});
        auto records = logs.ours();
        ASSERT_EQ(records.size(), 1u);
        if (c.reason.empty()) {
            EXPECT_EQ(records[0].level, vz::log::Level::Info);
            EXPECT_EQ(records[0].message, "no settings file found, using defaults");
        } else {
            EXPECT_EQ(records[0].level, vz::log::Level::Warn);
            EXPECT_TRUE(
                records[0].message.starts_with("failed to parse settings file, using defaults: "))
                << records[0].message;
            EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << records[0].message;
        }
        EXPECT_EQ(read_file(path), c.bytes) << "loading must never write";
    }
}

TEST_F(SettingsFile, SaveErrorsNameTheFailedStep) {
    // The parent "folder" is a plain file.
    write_file(fs::path(dir.path()) / "plain", "x");
    // Folders cannot be made below a plain file, so the save stops at its first step.
    auto r =
        vz::desktop::save_settings(fs::path(dir.path()) / "plain" / "settings.json", AppSettings{});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("failed to create settings directory: "))
        << r.error().message;

    // The settings path is a folder.
    fs::create_directory(path);
    // This time the parent exists and only the target is unusable, which takes the save past the
    // folder step and makes the write step fail.
    r = vz::desktop::save_settings(path, AppSettings{});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("failed to write settings file: "))
        << r.error().message;
    // A message longer than the prefix shows that the cause of the failure follows it.
    EXPECT_GT(r.error().message.size(), std::string_view("failed to write settings file: ").size());
    EXPECT_TRUE(logs.with_message("settings saved to " + path.string()).empty());
}

TEST_F(SettingsFile, SaveCreatesMissingFolders) {
    // Neither "a" nor "a/b" exists, so the save has to create more than one level.
    const fs::path deep = fs::path(dir.path()) / "a" / "b" / "settings.json";
    ASSERT_TRUE(vz::desktop::save_settings(deep, sample_settings()).has_value());
    EXPECT_EQ(vz::desktop::load_settings(deep), sample_settings());
}

TEST_F(SettingsFile, CorruptFileIsKeptAsideBeforeTheNextSave) {
    // The text ends after a comma with no closing brace, like a file that was cut off.
    const std::string broken = R"({"default_quality": "high",)";
    write_file(path, broken);
    EXPECT_EQ(vz::desktop::load_settings(path), AppSettings{});
    EXPECT_EQ(read_file(path), broken);  // loading leaves it alone
    ASSERT_TRUE(vz::desktop::save_settings(path, sample_settings()).has_value());
    // The += works on a temporary copy of the path and adds to the file name without a separator,
    // giving settings.json.corrupt; path itself stays as it is.
    EXPECT_EQ(read_file(fs::path(path) += ".corrupt"), broken);
    EXPECT_EQ(vz::desktop::load_settings(path), sample_settings());

    // A readable file is simply replaced.
    ASSERT_TRUE(vz::desktop::save_settings(path, AppSettings{}).has_value());
    // The copy still holds the first broken text, so replacing a readable file did not overwrite
    // it.
    EXPECT_EQ(read_file(fs::path(path) += ".corrupt"), broken);
    EXPECT_EQ(read_file(path), golden("settings_default.json"));
}

// A process killed at any moment while saving leaves a file that loads as one of the records.
TEST_F(SettingsFile, KilledWriterLeavesOldOrNewRecord) {
    const AppSettings a = AppSettings{};
    const AppSettings b = sample_settings();
    ASSERT_TRUE(vz::desktop::save_settings(path, a).has_value());
    // Set before the fork so that the child inherits it; otherwise its endless saves would be
    // logged and captured.
    vz::log::set_filter(*vz::log::Filter::parse("off"));
    for (int round = 0; round < 25; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must not get out of this loop, or it would go on running the test as a
            // second process. Only the SIGKILL below ends it.
            for (;;) {
                (void)vz::desktop::save_settings(path, b);
                (void)vz::desktop::save_settings(path, a);
            }
        }
        // Spreads the kill over different moments of a save: round 0 waits 300 microseconds, round
        // 1 waits 1537, and round 4 wraps round to 1248. The wait stays between 300 and 4299.
        usleep(static_cast<useconds_t>(300 + (round * 1237) % 4000));
        kill(pid, SIGKILL);
        int status = 0;
        // Waits until the child is really gone. The signal alone does not promise that, and the
        // file could still change while it is being read.
        waitpid(pid, &status, 0);
        auto text = read_file(path);
        // Parses the text directly instead of calling load_settings, which would answer a torn
        // file with the defaults. Those equal record a, so the damage would go unnoticed.
        auto loaded = vz::desktop::parse_settings_text(text);
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << text;
        EXPECT_TRUE(*loaded == a || *loaded == b);
        // Saving sets an unreadable file aside, so such a copy would mean that some save had found
        // a half-written record.
        EXPECT_FALSE(fs::exists(fs::path(path) += ".corrupt"));
    }
}

// --- the two commands ---

TEST(SettingsCommands, GetSettingsAnswersTheCompactRecordInFieldOrder) {
    EXPECT_EQ(
        vz::json::dump_compact(cmd::get_settings(AppSettings{})),
        R"({"default_quality":"auto","default_port":4433,"rendezvous_server":"rendezvous.vuzeruduze.net:9800",)"
        R"("minimize_to_tray":true,"start_minimized":false,"auto_register":false,"clipboard_sync":true,)"
        R"("audio_enabled":true,"device_name":"","recordings_dir":"","retention_days":0,"brand_name":"",)"
        R"("brand_primary_color":"","brand_accent_color":"","language":"en","theme":"dark",)"
        R"("onboarding_completed":false})");
}

TEST(SettingsCommands, MissingOptionalKeysTakeTheirDefaultsAndExtraKeysAreDropped) {
    Json s = cmd::get_settings(sample_settings());
    s.erase("theme");
    s.erase("language");
    s["not_a_setting"] = Json::array({1, 2});
    auto decoded = vz::desktop::settings_from_json(s);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // The sample holds "system" and "tr", so "dark" and "en" can only come from the defaults
    // filled in for the erased keys.
    EXPECT_EQ(decoded->theme, "dark");
    EXPECT_EQ(decoded->language, "en");
    EXPECT_EQ(decoded->device_name, sample_settings().device_name);

    vz::testing::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "settings.json";
    AppSettings current;
    ASSERT_TRUE(cmd::update_settings(current, path, *decoded).has_value());
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("not_a_setting"), std::string::npos);
    // The space after the colon belongs to the indented form used on disk; the compact answer of
    // get_settings has none.
    EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos);
}

TEST(SettingsCommands, UpdateWritesTheFileThenReplacesTheRecord) {
    vz::testing::TempDir dir;
    // The "data" folder does not exist yet, so the command also relies on the save to create it.
    const fs::path path = fs::path(dir.path()) / "data" / "settings.json";
    LogCapture logs;
    AppSettings current;
    auto r = cmd::update_settings(current, path, sample_settings());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(current, sample_settings());
    EXPECT_EQ(vz::desktop::load_settings(path), sample_settings());
    auto messages = logs.ours();
    // At least two rather than exactly two, because the load_settings call just above logs a line
    // of its own.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, "settings saved to " + path.string());
    auto updated = logs.with_message("application settings updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].target, "vuzeruduze_desktop::commands");
    EXPECT_EQ(updated[0].level, vz::log::Level::Info);

    // The same record again still rewrites the file and succeeds.
    fs::remove(path);
    // Passes the same object as the record to replace and as the new value, so the command must
    // cope with both being one.
    ASSERT_TRUE(cmd::update_settings(current, path, current).has_value());
    EXPECT_TRUE(fs::exists(path));
}

TEST(SettingsCommands, FailedSaveKeepsThePreviousRecord) {
    vz::testing::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "settings.json";
    fs::create_directory(path);  // cannot be replaced by a file
    AppSettings current = sample_settings();
    LogCapture logs;
    auto r = cmd::update_settings(current, path, AppSettings{});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("failed to write settings file: "))
        << r.error().message;
    // The record in memory is replaced only after the save has succeeded; otherwise the program
    // would show settings that a restart loses.
    EXPECT_EQ(current, sample_settings());
    EXPECT_TRUE(logs.with_message("application settings updated").empty());
    EXPECT_EQ(vz::json::dump_compact(cmd::get_settings(current)),
              vz::json::dump_compact(vz::desktop::settings_to_json(sample_settings())));
}

}  // namespace
