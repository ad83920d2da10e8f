/*
 * Runs the unattended-access commands on a config in memory and a file in a temporary folder, and
 * checks the returned result, the config, the stored file and the log lines together. A successful
 * command changes the config, writes the file and then logs under the commands target; setting a
 * password and disabling also log a line under the core target. A refused password stops before
 * any of this, while a failed save comes after the config has changed. The fixture gives each test
 * a default config and its own path, so the tests don't depend on one another.
 */
#include <gtest/gtest.h>

#include "desktop/commands/unattended_commands.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using vz::core::UnattendedConfig;
using vz::json::Json;
using namespace vz::test_stores;
namespace cmd = vz::desktop::commands;

constexpr std::string_view kCommands = "vuzeruduze_desktop::commands";
constexpr std::string_view kCore = "vuzeruduze_core::unattended";

class UnattendedCommands : public ::testing::Test {
  protected:
    vz::testing::TempDir dir;
    // The fixture doesn't create the "data" folder, so the first successful save has to.
    fs::path path = fs::path(dir.path()) / "data" / "unattended.json";
    UnattendedConfig config;
    LogCapture logs;

    // Compact text compared as a whole also pins the key order and shows that no further key, such
    // as the hash, gets out.
    std::string status() { return vz::json::dump_compact(cmd::get_unattended_status(config)); }
};

TEST_F(UnattendedCommands, FreshStatusAndArming) {
    EXPECT_EQ(status(), R"({"enabled":false,"has_password":false,"auto_accept_trusted":true})");
    // Asking for the status must not create the file.
    EXPECT_FALSE(fs::exists(path));

    auto r = cmd::set_unattended_password(config, path, "hunter22");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(status(), R"({"enabled":true,"has_password":true,"auto_accept_trusted":true})");
    // Reading the file back compares the stored config with the one in memory, beyond the three
    // flags the status shows.
    EXPECT_EQ(vz::core::load_unattended_config(path), config);
    EXPECT_TRUE(
        vz::core::auto_accepts(config, true));  // a fresh installation accepts trusted peers

    auto records = logs.ours();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, kCore);
    EXPECT_EQ(records[0].message, "unattended access password set");
    EXPECT_EQ(records[1].target, kCommands);
    EXPECT_EQ(records[1].message, "unattended access password set and enabled");
    // Neither line may reveal the password or its hash in the message; the structured fields are
    // searched for the password.
    for (const auto& rec : records) {
        EXPECT_EQ(rec.message.find("hunter22"), std::string::npos);
        EXPECT_EQ(rec.message.find(config.password_hash), std::string::npos);
        for (const auto& f : rec.fields) EXPECT_EQ(f.value.find("hunter22"), std::string::npos);
    }
}

TEST_F(UnattendedCommands, PasswordLengthCountsCodePoints) {
    // Five four-byte characters make 20 bytes or 10 UTF-16 units, so counting either of those
    // would wrongly accept them; only the code point count gives 5.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"12345", false},
        {"", false},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 5 code points, 10 bytes
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", false},
        {"123456", true},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // 6 code points
        {"      ", true},                                            // no trimming
    };
    for (const auto& [password, accepted] : cases) {
        SCOPED_TRACE(password);
        // The config carries over from one case to the next, so the state to compare with is taken
        // afresh each round.
        UnattendedConfig before = config;
        auto r = cmd::set_unattended_password(config, path, password);
        EXPECT_EQ(r.has_value(), accepted);
        // The check on its own must agree with the setter for the same password.
        EXPECT_EQ(cmd::check_unattended_password(password).has_value(), accepted);
        if (!accepted) {
            EXPECT_EQ(r.error().message, "Password must be at least 6 characters");
            EXPECT_EQ(config, before);
        }
    }
}

TEST_F(UnattendedCommands, ShortPasswordChangesAndWritesNothing) {
    auto r = cmd::set_unattended_password(config, path, "12345");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Password must be at least 6 characters");
    EXPECT_EQ(config, UnattendedConfig{});
    EXPECT_FALSE(fs::exists(path));
    // Not even the core line appears, so the length is refused before the core sets anything.
    EXPECT_TRUE(logs.ours().empty());
}

TEST_F(UnattendedCommands, DisableEmptiesTheHashAndKeepsTheSwitch) {
    ASSERT_TRUE(cmd::set_unattended_password(config, path, "hunter22").has_value());
    // Moves the switch off its default of true; a disable that merely reset the config to defaults
    // would then fail the status check below.
    ASSERT_TRUE(cmd::set_unattended_auto_accept_trusted(config, path, false).has_value());
    logs.clear();
    ASSERT_TRUE(cmd::disable_unattended(config, path).has_value());
    EXPECT_EQ(status(), R"({"enabled":false,"has_password":false,"auto_accept_trusted":false})");
    // Pins the exact file form: two-space indent, this key order, no final newline, and hash and
    // salt kept as empty strings.
    EXPECT_EQ(read_file(path),
              "{\n  \"enabled\": false,\n  \"password_hash\": \"\",\n  \"salt\": \"\",\n  "
              "\"auto_accept_trusted\": false\n}");
    auto lines = logs.with_message("unattended access disabled");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, kCore);
    EXPECT_EQ(lines[1].target, kCommands);

    // Disabling while off still saves and logs.
    fs::remove(path);
    logs.clear();
    ASSERT_TRUE(cmd::disable_unattended(config, path).has_value());
    // The file was removed just before, so its presence proves a new save.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(logs.with_message("unattended access disabled").size(), 2u);
}

TEST_F(UnattendedCommands, AutoAcceptSwitchIsStoredAloneAndLogged) {
    // The switch is already true, yet the command still writes the file.
    ASSERT_TRUE(cmd::set_unattended_auto_accept_trusted(config, path, true).has_value());
    EXPECT_EQ(read_file(path),
              read_file(fs::path(VZ_SOURCE_DIR) / "core/tests/golden/unattended_disabled.json"));
    ASSERT_TRUE(cmd::set_unattended_password(config, path, "hunter22").has_value());
    ASSERT_TRUE(cmd::set_unattended_auto_accept_trusted(config, path, false).has_value());
    // Access stays enabled with a password, so the refusal below comes from the switch alone.
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.has_password());
    EXPECT_FALSE(vz::core::auto_accepts(config, true));  // trusted viewers are asked again
    auto lines = logs.with_message("unattended auto-accept trusted peers toggled");
    // One line for each of the two toggles, with no core line beside it; the second belongs to the
    // change to false.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[1], "enabled"), "false");
    EXPECT_EQ(lines[1].target, kCommands);
}

// A failed save answers "Failed to save config: {}"; the change stays in memory, the file keeps
// the earlier state, and no success line is logged.
TEST_F(UnattendedCommands, FailedSavesKeepTheChangeInMemory) {
    fs::create_directories(path);  // a folder where the file should be
    auto r = cmd::set_unattended_password(config, path, "hunter22");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Failed to save config: ")) << r.error().message;
    // Some reason must follow the prefix.
    EXPECT_GT(r.error().message.size(), std::string_view("Failed to save config: ").size());
    EXPECT_TRUE(config.enabled);
    // The core logs once the password is set in memory; the commands line would need a successful
    // save.
    EXPECT_EQ(logs.with_message("unattended access password set").size(), 1u);
    EXPECT_TRUE(logs.with_message("unattended access password set and enabled").empty());

    r = cmd::set_unattended_auto_accept_trusted(config, path, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Failed to save config: "));
    EXPECT_FALSE(config.auto_accept_trusted);

    r = cmd::disable_unattended(config, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Failed to save config: "));
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(logs.with_message("unattended access disabled").size(), 1u);  // the core line only
}

}  // namespace
