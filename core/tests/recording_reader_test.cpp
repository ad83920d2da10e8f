// Reading a recording file back: the header checks, record by record, and the refusals of a
// damaged file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/recording.hpp"

using namespace vz::core;

namespace {

using Bytes = std::vector<uint8_t>;

void append(std::string& file, std::span<const uint8_t> bytes) {
    file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string header_bytes(uint64_t start = 1'700'000'000'000'000) {
    std::string file;
    append(file, encode_recording_header(start));
    return file;
}

std::string entry_bytes(uint8_t kind, uint64_t timestamp, const Bytes& payload) {
    std::string file;
    append(file, encode_recording_entry(RecordingEntry{kind, timestamp, payload}));
    return file;
}

// Every record of `file`, or the first error.
vz::Result<std::vector<RecordingEntry>> read_all(const std::string& file) {
    std::istringstream in(file);
    auto reader = RecordingReader::open(in);
    if (!reader) return std::unexpected(reader.error());
    std::vector<RecordingEntry> out;
    while (true) {
        auto next = reader->next();
        if (!next) return std::unexpected(next.error());
        if (!*next) return out;
        out.push_back(std::move(**next));
    }
}

TEST(RecordingReader, ReadsWhatTheWriterWrites) {
    const Bytes marker(kRecordingStartMarker.begin(), kRecordingStartMarker.end());
    std::string file = header_bytes(42) + entry_bytes(kRecordKindMarker, 0, marker) +
                       entry_bytes(kRecordKindKeyFrame, 10, {1, 2, 3}) +
                       entry_bytes(kRecordKindFrame, 20, {});
    std::istringstream in(file);
    auto reader = RecordingReader::open(in);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->header(), (RecordingHeader{1, 1920, 1080, 42}));
    auto all = read_all(file);
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].kind, kRecordKindMarker);
    EXPECT_EQ((*all)[0].payload, marker);
    EXPECT_EQ((*all)[1].kind, kRecordKindKeyFrame);
    EXPECT_EQ((*all)[1].timestamp, 10u);
    EXPECT_EQ((*all)[1].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ((*all)[2].kind, kRecordKindFrame);
    EXPECT_TRUE((*all)[2].payload.empty());
}

TEST(RecordingReader, AHeaderAloneHoldsNoRecords) {
    auto all = read_all(header_bytes());
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_TRUE(all->empty());
}

TEST(RecordingReader, RefusesAForeignOrShortHeader) {
    EXPECT_EQ(read_all("").error().message, "recording header too short: 0 bytes");
    EXPECT_EQ(read_all(header_bytes().substr(0, 31)).error().message,
              "recording header too short: 31 bytes");
    std::string foreign = header_bytes();
    foreign[0] = 'X';
    EXPECT_EQ(read_all(foreign).error().message, "not a recording file");
    std::string later = header_bytes();
    later[4] = 2;
    EXPECT_EQ(read_all(later).error().message, "unsupported recording version: 2");
}

// A file that ends inside a record (a crash, a full disk) reads back to its last whole record;
// the reader tells how many bytes of the cut record followed. A record of an unknown kind is
// refused.
TEST(RecordingReader, ReadsACutShortFileToItsLastWholeRecord) {
    const std::string first = entry_bytes(kRecordKindKeyFrame, 1, {7});
    const std::string good = entry_bytes(kRecordKindFrame, 2, {9, 9});
    struct Case {
        size_t kept;  // bytes of `good` in the file
        uint64_t tail;
    };
    for (const Case c : {Case{0, 0}, Case{5, 5}, Case{12, 12}, Case{13, 13}, Case{14, 14}}) {
        SCOPED_TRACE(c.kept);
        std::istringstream in(header_bytes() + first + good.substr(0, c.kept));
        auto reader = RecordingReader::open(in);
        ASSERT_TRUE(reader);
        auto one = reader->next();
        ASSERT_TRUE(one && *one) << (one ? "" : one.error().message);
        EXPECT_EQ((**one).payload, (Bytes{7}));
        auto end = reader->next();
        ASSERT_TRUE(end) << end.error().message;
        EXPECT_FALSE(*end);
        EXPECT_EQ(reader->tail_bytes(), c.tail);
    }
    EXPECT_EQ(read_all(header_bytes() + entry_bytes(7, 1, {})).error().message,
              "unknown recording record kind: 7");
}

TEST(RecordingReader, BoundsARecordBeforeHoldingIt) {
    // A head that announces more than a record may carry, and one whose length the file does not
    // back: neither is read into memory.
    std::string head = entry_bytes(kRecordKindFrame, 1, {});
    std::string too_large = head;
    too_large[9] = 0x01;
    too_large[12] = 0x01;  // 16 MiB + 1
    EXPECT_EQ(read_all(header_bytes() + too_large).error().message,
              "recording record too large: 16777217 bytes");
    std::string unbacked = head;
    unbacked[12] = 0x01;  // exactly 16 MiB, none of it present: a cut-short last record
    std::istringstream in(header_bytes() + unbacked);
    auto reader = RecordingReader::open(in);
    ASSERT_TRUE(reader);
    auto end = reader->next();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(*end);
    EXPECT_EQ(reader->tail_bytes(), kRecordingEntryHeadSize);
}

TEST(RecordingReader, StaysAtFaultAfterAnError) {
    std::istringstream in(header_bytes() + entry_bytes(7, 1, {}) + entry_bytes(1, 2, {}));
    auto reader = RecordingReader::open(in);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->next());
    auto again = reader->next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "recording reader stopped at an earlier error");
}

}  // namespace
