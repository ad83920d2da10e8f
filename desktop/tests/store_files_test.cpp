// What the stores do with files that are no store at all: other kinds of file, oversized ones,
// binary ones. Each is read without waiting or filling memory, logged as corrupt, and kept aside
// by the next save under a name no earlier copy has; what the program writes is its user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/unattended.hpp"
#include "desktop/history.hpp"
#include "desktop/settings.hpp"
#include "desktop/store_format.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "desktop/trusted_peers.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using vz::test_stores::LogCapture;

// One row for each store, with its load and save reduced to yes-or-no calls so that a single test
// body can run them all.
struct StoreKind {
    const char* file;
    size_t max_bytes;
    // True when the load gave the default record, which is what a refused file must lead to.
    std::function<bool(const fs::path&)> loads_default;
    std::function<bool(const fs::path&)> save;
    const char* corrupt_line;  // the load's warn line, or empty where loading never logs
};

const StoreKind kStores[] = {
    {"settings.json", vz::desktop::store::kMaxSettingsFileBytes,
     [](const fs::path& p) { return vz::desktop::load_settings(p) == vz::desktop::AppSettings{}; },
     [](const fs::path& p) { return vz::desktop::save_settings(p, {}).has_value(); },
     "failed to parse settings file, using defaults: "},
    {"trusted_peers.json", vz::desktop::store::kMaxTrustedPeersFileBytes,
     [](const fs::path& p) { return vz::desktop::load_trusted_peers(p).peers.empty(); },
     [](const fs::path& p) { return vz::desktop::save_trusted_peers({}, p).has_value(); },
     "corrupted trusted peers file, starting fresh: "},
    {"unattended.json", vz::core::kMaxUnattendedFileBytes,
     [](const fs::path& p) {
         return vz::core::load_unattended_config(p) == vz::core::UnattendedConfig{};
     },
     [](const fs::path& p) { return vz::core::save_unattended_config({}, p).has_value(); },
     "corrupted unattended access file, using defaults: "},
    {"connection_history.json", vz::desktop::store::kMaxHistoryFileBytes,
     [](const fs::path& p) { return vz::desktop::load_connection_history(p).empty(); },
     [](const fs::path& p) { return vz::desktop::save_connection_history(p, {}).has_value(); }, ""},
};

// A way to put something unusable at a store's path, together with what proves that it was
// recognized and moved as it was.
struct BadFile {
    const char* name;
    // Returns nothing because gtest's ASSERT macros, used in the FIFO row, compile only in
    // functions returning void.
    std::function<void(const fs::path&, size_t max_bytes)> make;
    const char* reason;
    // Tells whether a path still holds this kind of file. The rows look at the link itself through
    // symlink_status, so a link must be moved as a link and not replaced by what it points to.
    std::function<bool(const fs::path&)> is_it;
};

// The first two rows would hang or never end if they were read like a normal file: a FIFO waits
// for a writer and /dev/zero has no end.
const BadFile kBadFiles[] = {
    {"a FIFO", [](const fs::path& p, size_t) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "not a regular file", [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
    {"a link to /dev/zero", [](const fs::path& p, size_t) { fs::create_symlink("/dev/zero", p); },
     "not a regular file", [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }},
    {"one byte over the bound",
     [](const fs::path& p, size_t max_bytes) {
         vz::test_stores::write_file(p, "{");
         // Growing the file fills it with zeros up to one byte past the store's limit, without the
         // test having to build a text of that size.
         fs::resize_file(p, max_bytes + 1);
     },
     "larger than", [](const fs::path& p) { return fs::is_regular_file(p); }},
    {"binary bytes",
     [](const fs::path& p, size_t) { vz::test_stores::write_file(p, "\xff\xfe\x00{}"); },
     "not UTF-8 text", [](const fs::path& p) { return fs::is_regular_file(p); }},
};

// Uses lstat, so a link would be judged by itself, and keeps only the nine permission bits: a
// regular file with mode 0600 has an st_mode of 0100600, which gives 0600 here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

TEST(StoreFiles, NoStoreFileIsLoggedAsCorruptAndEveryCopyIsKeptAside) {
    for (const auto& store : kStores) {
        for (const auto& bad : kBadFiles) {
            SCOPED_TRACE(std::string(store.file) + " as " + bad.name);
            // A new folder for each pair, so that the numbering of the copies starts afresh.
            vz::testing::TempDir dir;
            const fs::path path = fs::path(dir.path()) / store.file;
            fs::path aside = path;
            aside += ".corrupt";
            fs::path aside_again = path;
            aside_again += ".corrupt.1";
            // Runs the same damage twice. The first copy takes .corrupt; the second finds that
            // name in use and must go to .corrupt.1 instead of replacing it.
            for (const fs::path& expected_aside : {aside, aside_again}) {
                // In the second round this removes the good file left by the save; in the first
                // there is nothing to remove, which is no error.
                fs::remove(path);
                bad.make(path, store.max_bytes);
                LogCapture logs;
                EXPECT_TRUE(store.loads_default(path));
                auto lines = logs.ours();
                // Tests the first character, so the history row with its empty text skips the log
                // checks.
                if (*store.corrupt_line) {
                    ASSERT_EQ(lines.size(), 1u);
                    EXPECT_EQ(lines[0].level, vz::log::Level::Warn);
                    EXPECT_TRUE(lines[0].message.starts_with(store.corrupt_line))
                        << lines[0].message;
                    EXPECT_NE(lines[0].message.find(bad.reason), std::string::npos)
                        << lines[0].message;
                }
                // Leaves only the lines of the save, which is the step that reports the move.
                logs.clear();
                ASSERT_TRUE(store.save(path));
                EXPECT_TRUE(bad.is_it(expected_aside)) << expected_aside;
                // If no such line was logged, at(0) throws and the test fails here instead of
                // reading past the end.
                EXPECT_EQ(vz::test_stores::field(
                              logs.with_message("kept unreadable store file aside").at(0), "path"),
                          expected_aside.string());
                // Looks at the path without following links: the save must have put a new regular
                // file there, not written through the link or into the FIFO.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
                EXPECT_TRUE(store.loads_default(path));
            }
            // Checked after both rounds, as the second move is the one that could have overwritten
            // it.
            EXPECT_TRUE(bad.is_it(aside)) << "the first copy is still there";
        }
    }
}

TEST(StoreFiles, SavesCreateTheDataFolderAndFilesForTheUserAlone) {
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.file);
        vz::testing::TempDir dir;
        // Neither "share" nor the folder below it exists, so both are created by the save and both
        // must come out closed to other users.
        const fs::path data = fs::path(dir.path()) / "share" / "VuzeRuduze";
        ASSERT_TRUE(store.save(data / store.file));
        EXPECT_EQ(mode_of(data), 0700u);
        EXPECT_EQ(mode_of(data.parent_path()), 0700u);
        EXPECT_EQ(mode_of(data / store.file), 0600u);
    }
}
