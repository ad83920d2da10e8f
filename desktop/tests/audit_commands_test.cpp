/*
 * Runs the audit commands for listing, CSV export and clearing against session files written into
 * a temporary folder, and compares their JSON results, error texts and output bytes exactly. The
 * fixture supplies the audit folder as dir, which does not exist until a test writes into it, and
 * tmp, the folder around it where exports go. Tests write records as JSON lines through line() and
 * write_file(), then pass dir to the command, so no test touches real data.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "audit/tests/audit_files.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "desktop/commands/audit_commands.hpp"

using namespace vz::audit;
using vz::audit::testing::AuditFolder;
using vz::audit::testing::line;
using vz::audit::testing::write_two_sessions;
using namespace vz::desktop::commands;
namespace fs = std::filesystem;

// The first call runs before dir exists and must give an empty list. Writing a plain file at that
// same path then makes listing fail, and both commands must pass on the same error text.
TEST_F(AuditFolder, MissingFolderListsNothingAndUnlistableFolderIsAnError) {
    auto listed = get_audit_events(std::nullopt, std::nullopt, dir);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(vz::json::dump_compact(*listed), "[]");

    vz::audit::testing::write_file(dir, "not a folder");
    EXPECT_EQ(get_audit_events(std::nullopt, std::nullopt, dir).error().message,
              "read audit dir: Not a directory");
    EXPECT_EQ(export_audit_csv((fs::path(tmp.path()) / "x.csv").string(), dir).error().message,
              "read audit dir: Not a directory");
}

TEST_F(AuditFolder, ListingFiltersAndLimitsNewestFirst) {
    write_two_sessions(dir);
    struct Case {
        std::optional<uint64_t> limit;
        std::optional<std::string> filter;
        size_t count;
        uint64_t first_ts;
    };
    // A missing filter lets all five records through, while an empty one matches nothing. The
    // filter ignores case but compares the whole type name, so "AuthAttempts" finds none. The
    // limit applies after the filter: {1, "AUTHATTEMPT"} yields the record at 2000, although the
    // newest record overall is at 4000.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 5, 4000},
        {1, std::nullopt, 1, 4000},
        {0, std::nullopt, 0, 0},
        {std::nullopt, "authattempt", 2, 2000},
        {1, "AUTHATTEMPT", 1, 2000},
        {std::nullopt, "", 0, 0},
        {std::nullopt, "AuthAttempts", 0, 0},
        {std::nullopt, "SessionStarted", 2, 4000},
    };
    for (const auto& c : cases) {
        auto r = get_audit_events(c.limit, c.filter, dir);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), c.count) << c.filter.value_or("(none)");
        // With a count of 0 there is no first element to index, so first_ts is just a filler in
        // those rows.
        if (c.count > 0) {
            EXPECT_EQ((*r)[0]["timestamp_ms"].get<uint64_t>(), c.first_ts);
        }
    }
    auto one = get_audit_events(1, std::nullopt, dir);
    EXPECT_EQ(
        vz::json::dump_compact(*one),
        R"([{"sequence":1,"timestamp_ms":4000,"event_type":"SessionStarted","details":"viewer session me from b"}])");
}

TEST_F(AuditFolder, CsvExportIsByteExact) {
    // The details cover each quoting case: inner quotes are doubled, a comma sits inside the
    // quoted field, and text starting with "=" or "-" gets a leading apostrophe so that a
    // spreadsheet does not take it for a formula. Milliseconds become three padded decimals, so
    // 1700000000005 is written as 1700000000.005. Rows run newest first, and the last one has no
    // line end.
    vz::audit::testing::write_file(
        dir / "session-1.jsonl",
        line(0, 1700000000005, AuthAttempt{"ab:cd", false}) + "\n" +
            line(1, 1700000001234, InputEvent{"key", "pressed \"Enter\""}) + "\n" +
            line(2, 1700000002000, InputEvent{"=HYPERLINK(\"x\")", "y"}) + "\n" +
            line(3, 1700000003999, FileTransfer{"t1", "a,b.txt", "-received", 12}) + "\n");
    fs::path out = fs::path(tmp.path()) / "audit.csv";
    std::vector<vz::log::Record> logs;
    int token = vz::log::add_observer([&](const vz::log::Record& r) { logs.push_back(r); });
    auto r = export_audit_csv(out.string(), dir);
    // The observer holds a reference to the local logs, so it is removed before the first ASSERT,
    // which could leave the test early.
    vz::log::remove_observer(token);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The command answers with the number of records written, not counting the header row.
    EXPECT_EQ(vz::json::dump_compact(*r), "4");
    auto text = vz::file::read_all(out);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "sequence,timestamp,event_type,details\n"
              "3,1700000003.999,FileTransfer,\"'-received a,b.txt (12B) id=t1\"\n"
              "2,1700000002.000,InputEvent,\"'=HYPERLINK(\"\"x\"\"): y\"\n"
              "1,1700000001.234,InputEvent,\"key: pressed \"\"Enter\"\"\"\n"
              "0,1700000000.005,AuthAttempt,\"fingerprint ab:cd rejected\"");
    bool logged = false;
    for (const auto& rec : logs)
        if (rec.message == "audit log exported to CSV" &&
            rec.target == "vuzeruduze_desktop::commands")
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(AuditFolder, CsvExportErrors) {
    fs::path out = fs::path(tmp.path()) / "keep.csv";
    vz::audit::testing::write_file(out, "old content");
    // No records (missing folder, then a folder with nothing readable): the old file stays.
    EXPECT_EQ(export_audit_csv(out.string(), dir).error().message, "No audit records found");
    // This creates dir with one line that does not parse; the line is skipped, which leaves the
    // same "no records" error as a missing folder.
    vz::audit::testing::write_file(dir / "session-1.jsonl", "garbage\n");
    EXPECT_EQ(export_audit_csv(out.string(), dir).error().message, "No audit records found");
    EXPECT_EQ(*vz::file::read_all(out), "old content");

    // One valid record gets the export past the empty check, so the errors below come from writing
    // the output.
    vz::audit::testing::write_file(dir / "session-2.jsonl",
                                   line(0, 1000, ClipboardAccess{"in"}) + "\n");
    auto r = export_audit_csv(tmp.path(), dir);  // a folder cannot be written as a file
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to write CSV: Is a directory");
    // A missing folder is an error, not created.
    auto missing = export_audit_csv((fs::path(tmp.path()) / "new" / "audit.csv").string(), dir);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "failed to write CSV: No such file or directory");
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "new"));
}

TEST_F(AuditFolder, ClearRemovesEverythingAndSucceedsTwice) {
    vz::audit::testing::write_file(dir / "session-1.jsonl",
                                   line(0, 1000, ClipboardAccess{"in"}) + "\n");
    // A nested folder with a file that is no session log shows that the whole tree goes, not just
    // the session files.
    vz::audit::testing::write_file(dir / "sub" / "other.txt", "x");
    // The second pass finds no folder and must still succeed with a null result.
    for (int i = 0; i < 2; ++i) {
        auto r = clear_audit_log(dir);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->is_null());
        EXPECT_FALSE(fs::exists(dir));
    }
}
