/*
 * Checks how audit logs are read back from a folder, worded for display and exported as CSV. The
 * AuditFolder fixture supplies the temporary directory and the log folder path inside the tests,
 * and the records written there carry distinct sequence numbers, so the numbers that come back
 * show which lines and files were read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "audit/reader.hpp"
#include "base/file.hpp"
#include "audit/tests/audit_files.hpp"

using namespace vz::audit;
using namespace vz::audit::testing;
namespace fs = std::filesystem;

TEST(AuditDetails, EachVariant) {
    struct Case {
        AuditEvent event;
        const char* type;
        const char* details;
    };
    // The success flag of AuthAttempt is worded as accepted or rejected, and the transfer size is
    // printed as plain bytes, without scaling 1024 to a larger unit.
    const Case cases[] = {
        {SessionStarted{"me", "peer", "host"}, "SessionStarted", "host session me from peer"},
        {SessionEnded{"me", "done"}, "SessionEnded", "session me: done"},
        {InputEvent{"key", "A down"}, "InputEvent", "key: A down"},
        {FileTransfer{"t7", "a.txt", "sent", 1024}, "FileTransfer", "sent a.txt (1024B) id=t7"},
        {ClipboardAccess{"outgoing"}, "ClipboardAccess", "clipboard outgoing"},
        {AuthAttempt{"ab:cd", true}, "AuthAttempt", "fingerprint ab:cd accepted"},
        {AuthAttempt{"ab:cd", false}, "AuthAttempt", "fingerprint ab:cd rejected"},
    };
    for (const auto& c : cases) {
        auto [type, details] = format_audit_details(c.event);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(details, c.details);
    }
}

TEST_F(AuditFolder, ReadsOnlyJsonlFilesAndTolerantLines) {
    const AuditEvent ev = ClipboardAccess{"in"};
    write_file(dir / "session-1.jsonl",
               line(0, 1000, ev) + "\r\n" +                             // CRLF
                   "  " + line(1, 2000, ev) + " \n" +                   // blanks around the JSON
                   "\xC2\xA0" + line(2, 3000, ev) + "\xE3\x80\x80\n" +  // Unicode spaces
                   "\n" +                                               // empty line
                   line(3, 4000, ev) + " trailing\n" +  // text after the value: skipped
                   "{\"sequence\":4\n" +                // partial line: skipped
                   line(5, 5000, ev));                  // no final line feed
    // The extension is matched by case and must come last, and a bare .jsonl counts as a name
    // without extension. Sequence 99 in the result would betray that one of these was read.
    for (const char* skipped : {"session-2.JSONL", "session-3.jsonl.bak", ".jsonl", "notes.txt"})
        write_file(dir / skipped, line(99, 9000, ev) + "\n");
    // One invalid byte rules out the whole file: its first line is good, yet 98 is not expected
    // below.
    write_file(dir / "bad-utf8.jsonl", line(98, 9000, ev) + "\n\xFF\n");
    fs::create_directories(dir / "sub.jsonl");  // a folder that looks like a file: not readable
    ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);  // read, it would wait for ever

    auto records = read_audit_records(dir);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    std::vector<uint64_t> seqs;
    for (const auto& r : *records) seqs.push_back(r.sequence);
    // Ordered by time, newest first: 5000, 3000, 2000, 1000.
    EXPECT_EQ(seqs, (std::vector<uint64_t>{5, 2, 1, 0}));
}

TEST_F(AuditFolder, MissingFolderIsEmptyAndUnlistableFolderIsAnError) {
    // Nothing has created the folder yet, which counts as having no records.
    auto none = read_audit_records(dir);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // A plain file now stands at the folder's path, so listing it fails with the system's own
    // message.
    write_file(dir, "not a folder");
    auto r = read_audit_records(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "read audit dir: Not a directory");
}

TEST_F(AuditFolder, RecordsAreNewestFirst) {
    write_two_sessions(dir);
    auto all = read_audit_records(dir);
    ASSERT_TRUE(all.has_value());
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(all->size(), 5u);
    EXPECT_EQ((*all)[0].timestamp_ms, 4000u);
    EXPECT_EQ((*all)[1].sequence, 1u);  // equal times: line order within the file
    EXPECT_EQ((*all)[2].sequence, 2u);
    EXPECT_EQ((*all)[3].timestamp_ms, 2000u);
    EXPECT_EQ((*all)[4].timestamp_ms, 1000u);
}

TEST(AuditCsv, CellGuardAndQuoting) {
    struct Case {
        const char* value;
        bool always;
        const char* cell;
    };
    // A leading =, +, -, @, tab or carriage return gets an apostrophe, so that a spreadsheet shows
    // text instead of running a formula. Quotes are added on request or when the content needs
    // them, and inner quotes are doubled. So "\rx" gets both apostrophe and quotes, "\tx" the
    // apostrophe alone, and x=1 neither, as its sign is not first.
    const Case cases[] = {
        {"plain", false, "plain"},
        {"plain", true, "\"plain\""},
        {"a,b", false, "\"a,b\""},
        {"say \"hi\"", true, "\"say \"\"hi\"\"\""},
        {"two\nlines", false, "\"two\nlines\""},
        {"=SUM(A1)", true, "\"'=SUM(A1)\""},
        {"+1", false, "'+1"},
        {"-1", false, "'-1"},
        {"@cmd", false, "'@cmd"},
        {"\tx", false, "'\tx"},
        {"\rx", false, "\"'\rx\""},
        {"x=1", false, "x=1"},
        {"", true, "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_cell(c.value, c.always), c.cell) << c.value;
}

TEST_F(AuditFolder, CsvIsWrittenOverALinkNotThroughItAndOnlyIntoAFolderThatExists) {
    const std::vector<AuditRecord> records{{0, 1000, Hash{}, ClipboardAccess{"in"}}};
    const fs::path victim = fs::path(tmp.path()) / "victim.txt";
    write_file(victim, "precious");
    const fs::path out = fs::path(tmp.path()) / "export.csv";
    // The export path is now a link to the victim; a write that followed it would destroy the
    // victim's content.
    fs::create_symlink(victim, out);
    ASSERT_TRUE(write_audit_csv(out, records).has_value());
    EXPECT_EQ(*vz::file::read_all(victim), "precious");
    // symlink_status looks at the path itself, so this holds only if the link was replaced by a
    // real file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
    EXPECT_EQ(*vz::file::read_all(out), build_audit_csv(records));

    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {fs::path(tmp.path()) / "no-such" / "audit.csv", "No such file or directory"},
        {fs::path(tmp.path()), "Is a directory"},
    };
    for (const auto& c : cases) {
        auto r = write_audit_csv(c.path, records);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message, c.error);
    }
    // The failed export must not have created the missing parent folder.
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "no-such"));
}

