/*
 * Checks what load_stores makes of a whole data folder: the records and paths it returns, the
 * lines it logs and their order, and which old session files its cleanup removes. Each test fills
 * a temporary folder, or leaves it without files, calls load_stores once and then compares the
 * returned stores with what is on disk. Files and their ages must be in place before that call,
 * because the cleanup runs inside it.
 */
#include <gtest/gtest.h>

#include "desktop/stores.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vz::test_stores;

TEST(StoresAtStartUp, FreshProfileLoadsDefaultsAndCreatesNothing) {
    vz::testing::TempDir dir;
    // Names a subfolder that nobody has created, so the check at the end can tell whether loading
    // made it.
    const fs::path data = fs::path(dir.path()) / "VuzeRuduze";
    LogCapture logs;
    auto stores = vz::desktop::load_stores(data);
    EXPECT_TRUE(stores.trusted_peers.peers.empty());
    EXPECT_EQ(stores.unattended, vz::core::UnattendedConfig{});
    EXPECT_EQ(stores.settings, vz::desktop::AppSettings{});
    EXPECT_EQ(stores.trusted_peers_path, data / "trusted_peers.json");
    EXPECT_EQ(stores.unattended_path, data / "unattended.json");
    EXPECT_EQ(stores.settings_path, data / "settings.json");
    EXPECT_FALSE(fs::exists(data));

    auto records = logs.ours();
    // Three stores are loaded but two lines are expected: a missing unattended file leaves no
    // record under these targets.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "vuzeruduze_desktop::trusted_peers");
    EXPECT_EQ(records[0].message, "no trusted peers file, starting fresh");
    EXPECT_EQ(records[1].target, "vuzeruduze_desktop::settings");
    EXPECT_EQ(records[1].message, "no settings file found, using defaults");
}

TEST(StoresAtStartUp, LoadsEveryStoreThenSweeps) {
    vz::testing::TempDir dir;
    const fs::path data = fs::path(dir.path());
    // The entry names no role, yet role_of must answer Operator for it below.
    write_file(data / "trusted_peers.json", R"({"peers":{"fp":{"name":"n","first_seen":1,"last_seen":2}}})");
    write_file(data / "unattended.json",
               R"({"enabled":true,"password_hash":"h","salt":"s","auto_accept_trusted":true})");
    write_file(data / "settings.json", R"({"default_quality":"high","default_port":1,"rendezvous_server":"r:1",
        "minimize_to_tray":true,"start_minimized":false,"auto_register":false,"clipboard_sync":false,
        "audio_enabled":false,"device_name":"","recordings_dir":"/elsewhere","retention_days":30})");
    fs::create_directories(data / "audit");
    fs::create_directories(data / "recordings");
    write_file(data / "audit" / "session-1.jsonl", "x");
    // With retention_days at 30, an age of 31 days is one day past the limit, so this file has to
    // go.
    fs::last_write_time(data / "audit" / "session-1.jsonl", fs::file_time_type::clock::now() - 24h * 31);
    // Keeps the time of this write, so it is far younger than 30 days and has to survive the same
    // cleanup.
    write_file(data / "recordings" / "session-2.vzrec", "x");
    LogCapture logs;

    auto stores = vz::desktop::load_stores(data);
    EXPECT_EQ(stores.trusted_peers.role_of("fp"), vz::desktop::PeerRole::Operator);
    EXPECT_TRUE(vz::core::auto_accepts(stores.unattended, true));
    EXPECT_EQ(stores.settings.retention_days, 30u);
    EXPECT_FALSE(stores.settings.clipboard_sync);
    EXPECT_FALSE(fs::exists(data / "audit" / "session-1.jsonl"));
    EXPECT_TRUE(fs::exists(data / "recordings" / "session-2.vzrec"));

    std::vector<std::string> messages;
    for (const auto& r : logs.ours()) messages.push_back(r.message);
    // Comparing the whole list fixes the order as well: peers, then settings, then the cleanup,
    // which needs the loaded retention_days.
    EXPECT_EQ(messages, (std::vector<std::string>{"loaded trusted peers",
                                                  "loaded settings from " + (data / "settings.json").string(),
                                                  "retention cleanup: removed old files"}));
}

TEST(StoresAtStartUp, HugeRetentionDoesNotStopStartUp) {
    vz::testing::TempDir dir;
    const fs::path data = fs::path(dir.path());
    write_file(data / "settings.json", R"({"default_quality":"high","default_port":1,"rendezvous_server":"r:1",
        "minimize_to_tray":true,"start_minimized":false,"auto_register":false,"clipboard_sync":true,
        "audio_enabled":true,"device_name":"","recordings_dir":"","retention_days":4294967295})");
    fs::create_directories(data / "audit");
    write_file(data / "audit" / "a.jsonl", "x");
    // The file is 14600 days old, while the limit of 4294967295 days is over eleven million years.
    // That many days do not fit a 64-bit count of nanoseconds, so a cutoff that wrapped round
    // could delete the file or stop the load.
    fs::last_write_time(data / "audit" / "a.jsonl", fs::file_time_type::clock::now() - 24h * 365 * 40);
    auto stores = vz::desktop::load_stores(data);
    EXPECT_EQ(stores.settings.retention_days, 4294967295u);
    EXPECT_TRUE(fs::exists(data / "audit" / "a.jsonl"));
}

}  // namespace
