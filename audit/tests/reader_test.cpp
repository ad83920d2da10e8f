#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "audit/commands.hpp"
#include "audit/reader.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "tests/support/process.hpp"

using namespace vz::audit;
namespace fs = std::filesystem;

namespace {

std::string line(uint64_t seq, uint64_t ts, const AuditEvent& ev) {
    return serialize_record(AuditRecord{seq, ts, Hash{}, ev});
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct AuditFolder : ::testing::Test {
    vz::testing::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "audit";
};

}  // namespace

TEST(AuditDetails, EachVariant) {
    struct Case {
        AuditEvent event;
        const char* type;
        const char* details;
    };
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
    for (const char* skipped : {"session-2.JSONL", "session-3.jsonl.bak", ".jsonl", "notes.txt"})
        write_file(dir / skipped, line(99, 9000, ev) + "\n");
    write_file(dir / "bad-utf8.jsonl", line(98, 9000, ev) + "\n\xFF\n");
    fs::create_directories(dir / "sub.jsonl");  // a folder that looks like a file: not readable
    ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);  // read, it would wait for ever

    auto records = read_audit_records(dir);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    std::vector<uint64_t> seqs;
    for (const auto& r : *records) seqs.push_back(r.sequence);
    EXPECT_EQ(seqs, (std::vector<uint64_t>{5, 2, 1, 0}));
}

TEST_F(AuditFolder, MissingFolderIsEmptyAndUnlistableFolderIsAnError) {
    auto none = read_audit_records(dir);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto listed = get_audit_events(std::nullopt, std::nullopt, dir);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(vz::json::dump_compact(*listed), "[]");

    write_file(dir, "not a folder");
    auto r = read_audit_records(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "read audit dir: Not a directory");
    EXPECT_EQ(export_audit_csv((fs::path(tmp.path()) / "x.csv").string(), dir).error().message,
              "read audit dir: Not a directory");
}

TEST_F(AuditFolder, ListingSortsFiltersAndLimits) {
    // Two files whose records interleave by time; two records share a time and keep reading order.
    write_file(dir / "session-a.jsonl", line(0, 1000, AuthAttempt{"a", true}) + "\n" +
                                            line(1, 3000, SessionStarted{"me", "a", "host"}) +
                                            "\n" + line(2, 3000, ClipboardAccess{"in"}) + "\n");
    write_file(dir / "session-b.jsonl", line(0, 2000, AuthAttempt{"b", false}) + "\n" +
                                            line(1, 4000, SessionStarted{"me", "b", "viewer"}) +
                                            "\n");
    auto all = read_audit_records(dir);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 5u);
    EXPECT_EQ((*all)[0].timestamp_ms, 4000u);
    EXPECT_EQ((*all)[1].sequence, 1u);  // equal times: line order within the file
    EXPECT_EQ((*all)[2].sequence, 2u);
    EXPECT_EQ((*all)[3].timestamp_ms, 2000u);
    EXPECT_EQ((*all)[4].timestamp_ms, 1000u);

    struct Case {
        std::optional<uint64_t> limit;
        std::optional<std::string> filter;
        size_t count;
        uint64_t first_ts;
    };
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
        if (c.count > 0) {
            EXPECT_EQ((*r)[0]["timestamp_ms"].get<uint64_t>(), c.first_ts);
        }
    }
    auto one = get_audit_events(1, std::nullopt, dir);
    EXPECT_EQ(
        vz::json::dump_compact(*one),
        R"([{"sequence":1,"timestamp_ms":4000,"event_type":"SessionStarted","details":"viewer session me from b"}])");
}

TEST(AuditCsv, CellGuardAndQuoting) {
    struct Case {
        const char* value;
        bool always;
        const char* cell;
    };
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

TEST_F(AuditFolder, CsvExportIsByteExact) {
    write_file(dir / "session-1.jsonl",
               line(0, 1700000000005, AuthAttempt{"ab:cd", false}) + "\n" +
                   line(1, 1700000001234, InputEvent{"key", "pressed \"Enter\""}) + "\n" +
                   line(2, 1700000002000, InputEvent{"=HYPERLINK(\"x\")", "y"}) + "\n" +
                   line(3, 1700000003999, FileTransfer{"t1", "a,b.txt", "-received", 12}) + "\n");
    fs::path out = fs::path(tmp.path()) / "new" / "folder" / "audit.csv";
    std::vector<vz::log::Record> logs;
    int token = vz::log::add_observer([&](const vz::log::Record& r) { logs.push_back(r); });
    auto r = export_audit_csv(out.string(), dir);
    vz::log::remove_observer(token);
    ASSERT_TRUE(r.has_value()) << r.error().message;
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
    write_file(out, "old content");
    // No records (missing folder, then a folder with nothing readable): the old file stays.
    EXPECT_EQ(export_audit_csv(out.string(), dir).error().message, "No audit records found");
    write_file(dir / "session-1.jsonl", "garbage\n");
    EXPECT_EQ(export_audit_csv(out.string(), dir).error().message, "No audit records found");
    EXPECT_EQ(*vz::file::read_all(out), "old content");

    write_file(dir / "session-2.jsonl", line(0, 1000, ClipboardAccess{"in"}) + "\n");
    auto r = export_audit_csv(tmp.path(), dir);  // a folder cannot be written as a file
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to write CSV: Is a directory");
}

TEST_F(AuditFolder, CsvIsWrittenOverALinkNotThroughItAndOnlyIntoAFolderThatExists) {
    const std::vector<AuditRecord> records{{0, 1000, Hash{}, ClipboardAccess{"in"}}};
    const fs::path victim = fs::path(tmp.path()) / "victim.txt";
    write_file(victim, "precious");
    const fs::path out = fs::path(tmp.path()) / "export.csv";
    fs::create_symlink(victim, out);
    ASSERT_TRUE(write_audit_csv(out, records).has_value());
    EXPECT_EQ(*vz::file::read_all(victim), "precious");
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
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "no-such"));
}

TEST_F(AuditFolder, ClearRemovesEverythingAndSucceedsTwice) {
    write_file(dir / "session-1.jsonl", line(0, 1000, ClipboardAccess{"in"}) + "\n");
    write_file(dir / "sub" / "other.txt", "x");
    for (int i = 0; i < 2; ++i) {
        auto r = clear_audit_log(dir);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->is_null());
        EXPECT_FALSE(fs::exists(dir));
    }
}
