/*
 * Exercises the connection history at two levels: record_connection on lists in memory, and the
 * commands that load, change and save the JSON file. Tests with a file use a fresh temporary
 * folder and read the result back from disk, so they check what was stored rather than what a
 * command returned. Captured log lines show which operations report themselves and which stay
 * silent. Golden files pin the exact bytes, while other tests cover ordering, the limit of fifty,
 * refused input, save errors and concurrent adds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "desktop/commands/history_commands.hpp"
#include "desktop/history.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using vz::desktop::ConnectionHistoryEntry;
using vz::json::Json;
using namespace vz::test_stores;
namespace cmd = vz::desktop::commands;

// Builds the command arguments with defaults, so a test names just the fields it is about.
cmd::AddConnectionHistoryArgs add(std::string address, std::string label = "l",
                                  std::string mode = "direct", std::string fingerprint = "") {
    return {std::move(address), std::move(label), std::move(mode), std::move(fingerprint)};
}

class HistoryFile : public ::testing::Test {
  protected:
    vz::testing::TempDir dir;
    // The "data" folder is not created here, so tests can see whether a command makes it; those
    // that plant a file themselves create it first.
    fs::path path = fs::path(dir.path()) / "data" / "connection_history.json";
    LogCapture logs;

    // Loads from disk on each call. A refused file also comes back as an empty list, so an empty
    // result alone does not prove that the file is absent.
    std::vector<ConnectionHistoryEntry> entries() {
        return vz::desktop::load_connection_history(path);
    }
};

TEST_F(HistoryFile, TwoEntriesAreWrittenByteForByte) {
    std::vector<ConnectionHistoryEntry> list;
    vz::desktop::record_connection(list, "192.168.1.20:4433", "first", "direct", "", 1765000000);
    vz::desktop::record_connection(list, "123456789", "10.0.0.7:4433", "relay", "", 1765000200);
    // This address is already in the list, so the call updates its entry and two remain. Its new
    // time 1765000100 is still below 1765000200, so it stays behind "123456789". The quotes in the
    // label exercise JSON escaping.
    vz::desktop::record_connection(list, "192.168.1.20:4433", "office \"pc\"", "relay",
                                   kSampleFingerprint, 1765000100);
    ASSERT_TRUE(vz::desktop::save_connection_history(path, list).has_value());
    EXPECT_EQ(read_file(path), golden("history_two_entries.json"));

    ASSERT_TRUE(vz::desktop::save_connection_history(path, {}).has_value());
    EXPECT_EQ(read_file(path), golden("history_empty.json"));
}

TEST_F(HistoryFile, GetWithoutAFileIsEmptyAndWritesNothing) {
    EXPECT_EQ(vz::json::dump_compact(cmd::get_connection_history(path)), "[]");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path.parent_path()));
    EXPECT_TRUE(logs.ours().empty());
}

TEST_F(HistoryFile, FirstAddCreatesTheFolderAndOneEntry) {
    // The command reads the clock itself, so the stored time can only be checked against readings
    // taken before and after it.
    const uint64_t before = static_cast<uint64_t>(vz::clock::unix_seconds());
    auto r = cmd::add_connection_history(path, add("10.0.0.2:4433", "10.0.0.2:4433", "direct", ""));
    const uint64_t after = static_cast<uint64_t>(vz::clock::unix_seconds());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->is_null());
    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].connect_count, 1u);
    EXPECT_GE(list[0].last_connected, before);
    EXPECT_LE(list[0].last_connected, after);
    auto lines = logs.with_message("connection history updated");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "vuzeruduze_desktop::commands");
    EXPECT_EQ(field(lines[0], "address"), "10.0.0.2:4433");

    Json got = cmd::get_connection_history(path);
    ASSERT_EQ(got.size(), 1u);
    // Comparing the dumped text also pins the order of the keys, which a comparison by field would
    // miss.
    EXPECT_EQ(vz::json::dump_compact(got[0]),
              fmt::format(R"({{"address":"10.0.0.2:4433","label":"10.0.0.2:4433","mode":"direct",)"
                          R"("fingerprint":"","last_connected":{},"connect_count":1}})",
                          list[0].last_connected));
}

TEST_F(HistoryFile, RepeatedAddUpdatesLabelFingerprintAndCountButNotMode) {
    ASSERT_TRUE(cmd::add_connection_history(path, add("a", "one", "direct", "f1")).has_value());
    // Empty label and fingerprint overwrite the stored values, while the mode stays as first
    // recorded.
    ASSERT_TRUE(cmd::add_connection_history(path, add("a", "", "relay", "")).has_value());
    ASSERT_TRUE(cmd::add_connection_history(path, add("A", "x")).has_value());
    ASSERT_TRUE(cmd::add_connection_history(path, add("a ", "y")).has_value());
    auto list = entries();
    ASSERT_EQ(list.size(), 3u);  // case and trailing blanks count
    // The adds usually fall within the same second, but the clock may tick between them and change
    // the order, so the entry is looked up by address instead of by position.
    auto it = std::find_if(list.begin(), list.end(), [](auto& e) { return e.address == "a"; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->label, "");
    EXPECT_EQ(it->fingerprint, "");
    EXPECT_EQ(it->mode, "direct");
    EXPECT_EQ(it->connect_count, 2u);
}

TEST(History, RecordOrdersNewestFirstStablyAndKeepsFifty) {
    std::vector<ConnectionHistoryEntry> list;
    // The times run from 100 for h0 to 149 for h49, and each new entry must move ahead of the
    // earlier ones.
    for (int i = 0; i < 50; ++i)
        vz::desktop::record_connection(list, fmt::format("h{}", i), "", "", "", 100 + i);
    EXPECT_EQ(list.front().address, "h49");
    EXPECT_EQ(list.back().address, "h0");
    // This is the 51st address. The list is cut after sorting, so h0, with the lowest time, drops
    // out and not the entry just added.
    vz::desktop::record_connection(list, "new", "", "", "", 1000);
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().address, "new");
    EXPECT_EQ(list.back().address, "h1");  // the oldest went

    // Same second: the one added first stays ahead.
    std::vector<ConnectionHistoryEntry> same;
    vz::desktop::record_connection(same, "first", "", "", "", 7);
    vz::desktop::record_connection(same, "second", "", "", "", 7);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].address, "first");
    EXPECT_EQ(same[1].address, "second");

    // Hand-written duplicates: only the first is updated; the count wraps.
    std::vector<ConnectionHistoryEntry> dup = {{"d", "1", "m", "", 5, UINT32_MAX},
                                               {"d", "2", "m", "", 6, 9}};
    // The first "d" goes from time 5 to 8 and so sorts ahead of the duplicate at 6. Its count goes
    // from UINT32_MAX to 0, and its mode stays "m" although "other" is passed.
    vz::desktop::record_connection(dup, "d", "new", "other", "f", 8);
    ASSERT_EQ(dup.size(), 2u);
    EXPECT_EQ(dup[0], (ConnectionHistoryEntry{"d", "new", "m", "f", 8, 0}));
    EXPECT_EQ(dup[1], (ConnectionHistoryEntry{"d", "2", "m", "", 6, 9}));
}

TEST_F(HistoryFile, RemoveDropsEveryMatchAndAlwaysWrites) {
    // Removing an unknown address when there is no file still creates the folder and writes an
    // empty list.
    ASSERT_TRUE(cmd::remove_connection_history(path, "nothing").has_value());
    EXPECT_EQ(read_file(path), golden("history_empty.json"));

    // The two matches stand on either side of "k", so a removal that stopped at the first one
    // would leave two entries.
    std::vector<ConnectionHistoryEntry> list = {
        {"d", "1", "m", "", 6, 1}, {"k", "", "", "", 5, 1}, {"d", "2", "m", "", 4, 1}};
    ASSERT_TRUE(vz::desktop::save_connection_history(path, list).has_value());
    ASSERT_TRUE(cmd::remove_connection_history(path, "d").has_value());
    auto left = entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].address, "k");
    EXPECT_TRUE(logs.ours().empty());  // nothing logged
}

TEST_F(HistoryFile, ClearWritesAnEmptyList) {
    ASSERT_TRUE(cmd::add_connection_history(path, add("a")).has_value());
    // Drops what the add above logged, so the check below sees only lines from the clear.
    logs.clear();
    ASSERT_TRUE(cmd::clear_connection_history(path).has_value());
    EXPECT_EQ(read_file(path), golden("history_empty.json"));
    EXPECT_EQ(logs.with_message("connection history cleared").size(), 1u);
}

// Files that break the reading rules read as an empty list, silently.
TEST_F(HistoryFile, RefusedFilesReadAsEmpty) {
    const std::string entry =
        R"({"address":"a","label":"l","mode":"m","fingerprint":"f","last_connected":1,"connect_count":2})";
    // Checks first that the sample entry is valid, so the cases below fail for their own defect.
    // An entry may also be an array with its values in field order, and an unknown top-level key
    // is ignored.
    ASSERT_EQ(vz::desktop::parse_history_text(R"({"entries":[)" + entry +
                                              R"(, ["b","l","m","f",3,4]], "x": 1})")
                  ->size(),
              2u);
    // Each text breaks one rule. For example, 4294967296 is one more than a 32-bit count can hold,
    // and it is refused rather than wrapped as an increment would be.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"entry without fingerprint",
         R"({"entries":[{"address":"a","label":"l","mode":"m","last_connected":1,"connect_count":2}]})"},
        {"null text",
         R"({"entries":[{"address":null,"label":"l","mode":"m","fingerprint":"f","last_connected":1,"connect_count":2}]})"},
        {"count beyond u32",
         R"({"entries":[{"address":"a","label":"l","mode":"m","fingerprint":"f","last_connected":1,"connect_count":4294967296}]})"},
        {"negative time",
         R"({"entries":[{"address":"a","label":"l","mode":"m","fingerprint":"f","last_connected":-1,"connect_count":2}]})"},
        {"key twice",
         R"({"entries":[{"address":"a","address":"b","label":"l","mode":"m","fingerprint":"f","last_connected":1,"connect_count":2}]})"},
        {"entries twice", R"({"entries":[],"entries":[]})"},
        {"no entries", R"({})"},
        {"entries not a list", R"({"entries":{}})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"entries\":[]}"},
        {"trailing text", R"({"entries":[]}])"},
        {"empty", ""},
        {"not UTF-8", "{\"entries\":[\"\xFE\"]}"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(path.parent_path());
        write_file(path, bytes);
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(vz::json::dump_compact(cmd::get_connection_history(path)), "[]");
        // Reading must not repair, move or rewrite a refused file.
        EXPECT_EQ(read_file(path), bytes);
    }
    EXPECT_TRUE(logs.ours().empty());
}

TEST_F(HistoryFile, CorruptFileIsKeptAsideBeforeTheNextAdd) {
    fs::create_directories(path.parent_path());
    const std::string broken = R"({"entries":[{"address":"a"}]})";
    write_file(path, broken);
    // The broken file counts as an empty list, so the new file holds "b" alone. The old bytes must
    // be set aside before the save replaces them.
    ASSERT_TRUE(cmd::add_connection_history(path, add("b")).has_value());
    // The += appends to the file name without a separator, giving
    // "connection_history.json.corrupt"; it works on a copy, so the fixture's path is unchanged.
    EXPECT_EQ(read_file(fs::path(path) += ".corrupt"), broken);
    ASSERT_EQ(entries().size(), 1u);
}

TEST_F(HistoryFile, SaveErrorsCarryTheHistoryTexts) {
    fs::create_directories(path.parent_path());
    write_file(fs::path(dir.path()) / "plain", "x");
    // The parent of this path is a regular file, so creating the directory fails before any write
    // is tried.
    const fs::path under_file = fs::path(dir.path()) / "plain" / "connection_history.json";
    for (auto r : {cmd::add_connection_history(under_file, add("a")),
                   cmd::clear_connection_history(under_file),
                   cmd::remove_connection_history(under_file, "a")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with("failed to create history directory: "))
            << r.error().message;
    }
    // Now the parent exists but a directory occupies the file's own name, so the folder step
    // passes and the write fails.
    fs::create_directory(path);
    auto r = cmd::add_connection_history(path, add("a"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("failed to write history file: "))
        << r.error().message;
    // The success line is logged only once the save has worked.
    EXPECT_TRUE(logs.with_message("connection history updated").empty());
}

// Overlapping adds from many threads lose nothing.
TEST_F(HistoryFile, ConcurrentAddsAreSerialised) {
    // Each add loads, changes and saves the whole file, so two that overlapped without a lock
    // would lose entries or counts. Eight threads add five addresses of their own, 40 in all, and
    // "shared" makes 41, which stays below the limit of fifty so that nothing is dropped by
    // design.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i)
                (void)cmd::add_connection_history(path, add(fmt::format("t{}-{}", t, i)));
            for (int i = 0; i < 3; ++i) (void)cmd::add_connection_history(path, add("shared"));
        });
    }
    for (auto& th : threads) th.join();
    auto list = entries();
    EXPECT_EQ(list.size(), 41u);
    auto shared =
        std::find_if(list.begin(), list.end(), [](auto& e) { return e.address == "shared"; });
    ASSERT_NE(shared, list.end());
    // Eight threads with three adds each make 24; a lower count would mean a lost update.
    EXPECT_EQ(shared->connect_count, 24u);
}

}  // namespace
