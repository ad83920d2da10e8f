/*
 * Drives the start, status and stop commands of session recording, and the recorder, writer thread
 * and byte format beneath them, by making real recordings in a temporary folder. A typical test
 * starts a recording in a slot, hands over frames through a frame slot or a copied recorder
 * handle, stops, waits for the writer thread to end, and then compares the records in the file
 * with the JSON the command returned. Records reach the disk on a thread of their own, so the
 * waits are part of the logic. Writer threads are found by name across the whole process, so one
 * left running by a test would disturb the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include "base/lock.hpp"
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "core/recording.hpp"
#include "desktop/commands/recording_commands.hpp"
#include "tests/support/process.hpp"

using namespace vz::core;
using namespace vz::desktop::commands;
namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> bytes(std::string_view s) {
    return vz::encoding::as_bytes(s);
}

// Builds the value one byte at a time, so neither the host's byte order nor the alignment of `off`
// matters: bytes 22 11 at `off` give 0x22 | 0x11 << 8 = 0x1122. The caller must make sure that
// sizeof(T) bytes exist from `off` on, since the index is not range-checked.
template <class T>
T get_le(const std::string& b, size_t off) {
    T v = 0;
    // The cast to uint8_t comes first, because a char of 0x80 or more may be negative and would
    // spread its sign bits over the higher bytes.
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<uint8_t>(b[off + i])) << (8 * i);
    return v;
}

// The timestamp is in microseconds since the recording started, not a time of day; the payload
// holds raw bytes, which may include zeros.
struct ParsedRecord {
    uint8_t kind;
    uint64_t timestamp;
    std::string payload;
};

// Splits a recording file into its records; fails the test on a malformed file.
std::vector<ParsedRecord> parse_records(const std::string& file) {
    // The checks are EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value. The loop therefore has to end by itself on bad input: a file shorter than the header
    // never enters it and gives an empty list.
    std::vector<ParsedRecord> out;
    EXPECT_GE(file.size(), kRecordingHeaderSize);
    size_t pos = kRecordingHeaderSize;
    while (pos < file.size()) {
        EXPECT_LE(pos + kRecordingEntryHeadSize, file.size());
        if (pos + kRecordingEntryHeadSize > file.size()) break;
        // An entry head is the kind (1 byte), the timestamp (8) and the payload length (4), which
        // puts the length at offset 9 and the payload at 13.
        uint32_t len = get_le<uint32_t>(file, pos + 9);
        EXPECT_LE(pos + kRecordingEntryHeadSize + len, file.size());
        // If the length runs past the end, substr cuts the payload short and the step below moves
        // `pos` beyond the size, which ends the loop.
        out.push_back({static_cast<uint8_t>(file[pos]), get_le<uint64_t>(file, pos + 1),
                       file.substr(pos + kRecordingEntryHeadSize, len)});
        pos += kRecordingEntryHeadSize + len;
    }
    return out;
}

// Each entry of /proc/self/task is one thread of this process, and its `comm` file holds the
// thread's name. A thread that ends between the listing and the open leaves `name` empty and is
// not counted.
int writer_threads() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == kRecordingWriterThreadName) ++n;
    }
    return n;
}

// Polls `cond` until it holds; the limit only guards against a hang.
bool until(const std::function<bool()>& cond) {
    // 30,000 polls with 1 ms between them allow at least 30 seconds, so a slow machine does not
    // fail the test, while a condition that already holds returns at once.
    for (int i = 0; i < 30'000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Waits until no writer thread runs any more (each closes its file before it ends).
bool wait_writers_done() {
    // Gives up after 500 polls 10 ms apart, about five seconds; callers turn the false into a
    // failure. It waits for all writers in the process, not for one recording, so it cannot be
    // used while another recording is meant to go on.
    for (int i = 0; i < 500; ++i) {
        if (writer_threads() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Collects log records from any thread.
struct ThreadedLogCapture {
    // Held for appending and for searching, since a writer thread can log while the test thread is
    // counting.
    vz::Mutex mutex;
    std::vector<vz::log::Record> records;
    int token;
    ThreadedLogCapture() {
        // The filter is set before the observer is added, and the destructor undoes the two in
        // reverse order. It puts back the default filter, not whichever one was set before.
        vz::log::set_filter(*vz::log::Filter::parse("vuzeruduze=debug"));
        token = vz::log::add_observer([this](const vz::log::Record& r) {
            vz::Lock lock(mutex);
            records.push_back(r);
        });
    }
    // The observer holds `this`, so it has to be gone before `records` and `mutex` are destroyed;
    // the destructor body runs ahead of that.
    ~ThreadedLogCapture() {
        vz::log::remove_observer(token);
        vz::log::set_filter(*vz::log::Filter::parse(vz::log::Filter::kDefault));
    }
    int count(std::string_view message_prefix) {
        vz::Lock lock(mutex);
        int n = 0;
        for (const auto& r : records)
            if (r.message.starts_with(message_prefix)) ++n;
        return n;
    }
    // Returns a copy, which stays valid after the lock is released and `records` grows; the result
    // is empty when no message matches.
    std::string first(std::string_view message_prefix) {
        vz::Lock lock(mutex);
        for (const auto& r : records)
            if (r.message.starts_with(message_prefix)) return r.message;
        return {};
    }
};

// Gives each test its own folder, options and empty slot. `recordings` is named here but not
// created, so starting a recording has to create it. `tmp` is declared first and so destroyed
// last, after a recorder that may still sit in `slot`.
struct RecordingTest : ::testing::Test {
    vz::testing::TempDir tmp;
    RecordingCommandOptions options;
    RecordingSlot slot;
    void SetUp() override { options.recorder.recordings_dir = fs::path(tmp.path()) / "recordings"; }
};

}  // namespace

// Spells the format out in bytes, so that a change in field order, width or byte order shows up
// here even if the encoder and the reader change together. In the header, 80 07 00 00 is the width
// 1920 (0x780), 38 04 00 00 the height 1080 (0x438), and the start time follows at offset 14,
// lowest byte first.
TEST(RecordingFormat, HeaderAndEntryBytes) {
    auto h = encode_recording_header(0x0102030405060708ull);
    const uint8_t expected[32] = {'V',  'Z', 'R', 'C', 1, 0, 0x80, 0x07, 0, 0, 0x38,
                                  0x04, 0,   0,   8,   7, 6, 5,    4,    3, 2, 1,
                                  0,    0,   0,   0,   0, 0, 0,    0,    0, 0};
    EXPECT_EQ(std::memcmp(h.data(), expected, 32), 0);

    // A key frame entry: kind 2, 0x1122 in eight bytes, the length 3 in four bytes, then the
    // payload, 13 + 3 = 16 bytes in all.
    auto e = encode_recording_entry({kRecordKindKeyFrame, 0x1122, {0xAA, 0xBB, 0xCC}});
    const std::vector<uint8_t> want = {2, 0x22, 0x11, 0, 0, 0,    0,    0,
                                       0, 3,    0,    0, 0, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(e, want);
}

// The size is the 32-byte header plus two marker entries, each a 13-byte head and a 25-character
// text: 32 + 2 * 38 = 108. Changing a marker text or the head size changes this number.
TEST_F(RecordingTest, StartAndStopWithoutFramesIs108Bytes) {
    auto started = start_recording(slot, true, options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_TRUE(started->is_string());
    fs::path path = started->get<std::string>();
    EXPECT_EQ(path.parent_path(), options.recorder.recordings_dir);
    EXPECT_TRUE(path.filename().string().starts_with("session-"));
    EXPECT_EQ(path.extension(), ".vzrec");
    EXPECT_EQ(writer_threads(), 1) << "the writer thread is named vzrec-writer";

    auto status = get_recording_status(slot);
    ASSERT_TRUE(status.is_object());
    // Comparing the keys as a list checks their order too, which is not alphabetical, so the JSON
    // object has to keep the order of insertion.
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "width", "height", "start_timestamp_us",
                                              "duration_secs", "frame_count", "file_size", "active",
                                              "error"}));
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["width"], 1920);
    EXPECT_EQ(status["height"], 1080);
    // The start marker does not count as a frame.
    EXPECT_EQ(status["frame_count"], 0);

    auto info = stop_recording(slot, options);
    ASSERT_TRUE(info.is_object());
    EXPECT_FALSE(slot.has_value());
    // The answer waits for the writer: it tells what the file holds.
    EXPECT_EQ(info["file_size"], 108u);
    EXPECT_EQ(info["active"], false);
    EXPECT_EQ(info["error"], nullptr);
    // The first stop emptied the slot, so a second one finds nothing to stop and answers null
    // instead of an error.
    EXPECT_TRUE(stop_recording(slot, options).is_null());

    ASSERT_TRUE(wait_writers_done());
    std::string file = *vz::file::read_all(path);
    ASSERT_EQ(file.size(), 108u);
    EXPECT_EQ(file.substr(0, 4), "VZRC");
    // Offset 14 is where the header keeps the start time, so the file and the command's answer
    // must agree on it.
    EXPECT_EQ(get_le<uint64_t>(file, 14), info["start_timestamp_us"].get<uint64_t>());
    auto recs = parse_records(file);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind, kRecordKindMarker);
    EXPECT_EQ(recs[0].payload, "session_recording_started");
    EXPECT_EQ(recs[1].kind, kRecordKindMarker);
    EXPECT_EQ(recs[1].payload, "session_recording_stopped");
    EXPECT_LE(recs[0].timestamp, recs[1].timestamp);
    // The duration is the time of the last record.
    EXPECT_NEAR(info["duration_secs"].get<double>(), static_cast<double>(recs[1].timestamp) / 1e6,
                1e-6);
}

TEST_F(RecordingTest, FramesAreRecordedInOrderBetweenTheMarkers) {
    // Has to be set before the start, because start_recording puts the recorder into this slot and
    // stop_recording takes it out again.
    options.frame_slot = make_frame_recorder_slot();
    std::vector<std::pair<std::string, std::string_view>> events;
    options.emit = [&](std::string_view name, const vz::json::Json& payload) {
        // The payload is turned into text at once, so the checks at the end compare exact JSON,
        // including the order of its keys.
        events.emplace_back(vz::json::dump_compact(payload), name);
    };
    ASSERT_TRUE(start_recording(slot, true, options).has_value());

    // The encode thread of a pipeline writes through its slot.
    constexpr int kFrames = 30;
    // The lock covers both the look at `recorder` and the write, so a stop cannot clear the
    // recorder in between. With i % 10 == 0, frames 0, 10 and 20 go in as key frames.
    std::thread encoder([slot_ptr = options.frame_slot] {
        for (int i = 0; i < kFrames; ++i) {
            std::string data = "frame-" + std::to_string(i);
            vz::Lock lock(slot_ptr->mutex);
            ASSERT_TRUE(slot_ptr->recorder.has_value());
            auto r = slot_ptr->recorder->write_frame(bytes(data), i % 10 == 0);
            EXPECT_TRUE(r.has_value());
        }
    });
    encoder.join();
    // A frame counts once the writer has put it in the file.
    EXPECT_TRUE(until([&] { return get_recording_status(slot)["frame_count"] == kFrames; }));
    auto frame_path = options.frame_slot;
    H264Recorder kept = *frame_path->recorder;  // a copy that outlives the slot

    auto info = stop_recording(slot, options);
    EXPECT_EQ(info["frame_count"], kFrames);
    EXPECT_FALSE(options.frame_slot->recorder.has_value());
    // A handle copied before the stop remains usable as an object, but it shares the recording's
    // state: its frame is refused, so nothing can land behind the stop marker.
    auto late = kept.write_frame(bytes("late"), false);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "H.264 recorder is not active");

    ASSERT_TRUE(wait_writers_done());
    auto recs = parse_records(*vz::file::read_all(info["path"].get<std::string>()));
    ASSERT_EQ(recs.size(), static_cast<size_t>(kFrames) + 2);
    EXPECT_EQ(recs.front().payload, "session_recording_started");
    EXPECT_EQ(recs.back().payload, "session_recording_stopped");
    uint64_t last_ts = recs.front().timestamp;
    for (int i = 0; i < kFrames; ++i) {
        // Index 0 is the start marker, so frame i is record i + 1; the 30 frames and two markers
        // make 32 records.
        const auto& r = recs[static_cast<size_t>(i) + 1];
        EXPECT_EQ(r.payload, "frame-" + std::to_string(i));
        EXPECT_EQ(r.kind, i % 10 == 0 ? kRecordKindKeyFrame : kRecordKindFrame) << i;
        EXPECT_GE(r.timestamp, last_ts);
        last_ts = r.timestamp;
    }

    // The start event carries the path as a JSON string, and the stop event the same object that
    // stop_recording returned.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, "session_recording_started");
    EXPECT_EQ(events[0].first, vz::json::dump_compact(vz::json::Json(info["path"])));
    EXPECT_EQ(events[1].second, "session_recording_stopped");
    EXPECT_EQ(events[1].first, vz::json::dump_compact(info));
}

// A recording started between key frames: the host's slot waits for the next key frame; the
// viewer's slot, which kept the pictures since the last one, begins with them.
TEST_F(RecordingTest, ARecordingStartedBetweenKeyFramesBeginsWithAKeyFrame) {
    // `keeps` goes into the slot's keeps_since_keyframe; `recorded` lists the payloads expected in
    // the file, without the markers.
    struct Case {
        bool keeps;
        std::vector<std::string> recorded;
    };
    // Of p0, k1, p1, p2, then the start, then k2, p3, the first case loses everything before k2.
    // The second writes k1, p1, p2 out of the slot's store when the recording starts, ahead of the
    // live frames.
    for (const Case& c : {Case{false, {"k2", "p3"}}, Case{true, {"k1", "p1", "p2", "k2", "p3"}}}) {
        SCOPED_TRACE(c.keeps);
        options.frame_slot = make_frame_recorder_slot();
        options.frame_slot->keeps_since_keyframe = c.keeps;
        // Writes through the slot and not through its recorder, because the first four frames
        // arrive before a recorder exists and the slot has to decide whether to keep them. The
        // caller holds the slot's mutex during the write.
        auto write = [&](const std::string& data, bool key) {
            vz::Lock lock(options.frame_slot->mutex);
            options.frame_slot->write(bytes(data), key);
        };
        write("p0", false);  // before any key frame: nothing to build on
        write("k1", true);
        write("p1", false);
        write("p2", false);
        ASSERT_TRUE(start_recording(slot, true, options).has_value());
        write("k2", true);
        write("p3", false);
        auto info = stop_recording(slot, options);
        ASSERT_TRUE(wait_writers_done());
        std::vector<std::string> recorded;
        for (const auto& r : parse_records(*vz::file::read_all(info["path"].get<std::string>())))
            if (r.kind != kRecordKindMarker) {
                recorded.push_back(r.payload);
                // The first letter of a payload gives the kind expected: k for a key frame, p for
                // any other. Kept pictures must not lose their kind when they are written late.
                EXPECT_EQ(r.kind == kRecordKindKeyFrame, r.payload[0] == 'k') << r.payload;
            }
        EXPECT_EQ(recorded, c.recorded);
        // Pictures from the store count like live ones, so the counts are 2 and 5.
        EXPECT_EQ(info["frame_count"], c.recorded.size());
    }
}

// Producers keep writing while the recording stops: every accepted frame lands between the two
// markers and the final frame count matches the frame records of the file.
TEST_F(RecordingTest, StopWhileFramesArriveKeepsFramesBetweenMarkers) {
    ASSERT_TRUE(start_recording(slot, true, options).has_value());
    // Taken while the slot still holds the recording, since the stop empties it; the producers
    // work on copies and do not touch the slot.
    H264Recorder frames = slot->frame_recorder();
    std::atomic<bool> go{true};
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            H264Recorder mine = frames;
            for (int i = 0; go.load(); ++i) {
                std::string data = std::to_string(t) + ":" + std::to_string(i);
                if (!mine.write_frame(bytes(data), i % 7 == 0)) refused.fetch_add(1);
            }
        });
    }
    // The 20 ms let frames get in before the stop, and the 5 ms after it leave the producers
    // writing to a stopped recording. Without either pause, the checks that some frames were
    // recorded and some refused could fail by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto info = stop_recording(slot, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go.store(false);
    for (auto& p : producers) p.join();
    ASSERT_TRUE(wait_writers_done());

    auto recs = parse_records(*vz::file::read_all(info["path"].get<std::string>()));
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs.front().payload, "session_recording_started");
    EXPECT_EQ(recs.back().payload, "session_recording_stopped");
    size_t frame_records = 0;
    // Leaves out the first and last record, which are the markers; a frame accepted during the
    // stop must be in this range and in the reported count.
    for (size_t i = 1; i + 1 < recs.size(); ++i) {
        EXPECT_NE(recs[i].kind, kRecordKindMarker);
        ++frame_records;
    }
    EXPECT_GT(frame_records, 0u);
    EXPECT_EQ(frame_records, info["frame_count"].get<uint64_t>());
    EXPECT_GT(refused.load(), 0);
}

// Uses Recorder directly, without the commands, so that the test itself decides when the markers
// are written and can try frames before, between and after them.
TEST_F(RecordingTest, FrameTimestampsComeFromTheCaller) {
    fs::path path;
    {
        auto rec = Recorder::start(options.recorder);
        ASSERT_TRUE(rec.has_value());
        auto frames = rec->frame_recorder();
        // Before the start marker the recording takes no frames.
        EXPECT_FALSE(frames.write_frame(bytes("early"), true).has_value());
        rec->write_marker(kRecordingStartMarker);
        uint64_t start = rec->start_timestamp_us();
        // The third argument is a time on the same clock as start_timestamp_us, and the file
        // stores the difference: start + 40000 becomes 40000. For start - 5 an unsigned
        // subtraction would wrap to a huge number, so the recorder has to store 0.
        ASSERT_TRUE(frames.write_frame(bytes("a"), true, start + 40000).has_value());
        ASSERT_TRUE(frames.write_frame(bytes("b"), false, start - 5).has_value());
        rec->write_marker(kRecordingStopMarker);
        EXPECT_FALSE(frames.write_frame(bytes("after"), false).has_value());
        rec->stop();
        // Waits up to 30 seconds for the writer. The frame count is read after it, because a frame
        // counts once it has been written.
        EXPECT_TRUE(rec->finish(std::chrono::seconds(30)));
        EXPECT_EQ(rec->frame_count(), 2u);
        path = rec->path();
    }  // dropping the recorder closes its queue; the writer finishes on its own
    ASSERT_TRUE(wait_writers_done());
    auto recs = parse_records(*vz::file::read_all(path));
    // Start marker, "a", "b" and stop marker; the refused frames "early" and "after" left no
    // record.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1].timestamp, 40000u);
    EXPECT_EQ(recs[2].timestamp, 0u);  // earlier than the start: 0
}

TEST_F(RecordingTest, CommandErrorsAndSlotRules) {
    EXPECT_TRUE(stop_recording(slot, options).is_null());
    EXPECT_TRUE(get_recording_status(slot).is_null());

    // The second argument says whether a session is connected. A refused start must leave the slot
    // empty, or the next start would report a recording in progress.
    auto not_connected = start_recording(slot, false, options);
    ASSERT_FALSE(not_connected.has_value());
    EXPECT_EQ(not_connected.error().message, "No active session to record");
    EXPECT_FALSE(slot.has_value());

    ASSERT_TRUE(start_recording(slot, true, options).has_value());
    // The running recording is checked first, even when no session is connected any more.
    for (bool connected : {true, false}) {
        auto again = start_recording(slot, connected, options);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message, "Recording already in progress");
    }
    auto first = stop_recording(slot, options);
    // A new recording can start at once; in the same second it still gets a file of its own.
    auto second_path = start_recording(slot, true, options);
    ASSERT_TRUE(second_path.has_value());
    EXPECT_NE(second_path->get<std::string>(), first["path"].get<std::string>());
    stop_recording(slot, options);
    ASSERT_TRUE(wait_writers_done());
    EXPECT_EQ(fs::file_size(first["path"].get<std::string>()), 108u);
    EXPECT_EQ(fs::file_size(second_path->get<std::string>()), 108u);
}

TEST_F(RecordingTest, FolderThatCannotBeCreated) {
    // Puts a plain file where the folder should be, so creating the folder fails with the system's
    // own error text. Neither a filled slot nor a writer thread may be left behind.
    std::ofstream(options.recorder.recordings_dir) << "a plain file";
    auto r = start_recording(slot, true, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to start recording: Not a directory");
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(writer_threads(), 0);
}

TEST(RecordingWriter, WriteErrorIsLoggedOnceAndEndsTheWriter) {
    ThreadedLogCapture logs;
    // /dev/full can be opened for writing, but each write fails as if the disk were full.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The three sends succeed before anything receives, so the writer finds a backlog and must
    // give up at the first entry instead of warning three times.
    auto [tx, rx] = vz::async::make_channel<RecordingEntry>(0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(tx.try_send({kRecordKindMarker, 0, {'x'}}), vz::async::SendStatus::Ok);
    // Runs on the test thread and returns when the writer gives up. It takes over the receiver and
    // the descriptor, which is why the test closes neither and the next send finds the channel
    // closed.
    run_recording_writer(std::move(rx), fd, "/dev/full");
    EXPECT_EQ(logs.count("recording write error: "), 1);
    EXPECT_EQ(logs.first("recording write error: "),
              "recording write error: No space left on device");
    EXPECT_EQ(logs.count("recording writer thread exited"), 1);
    EXPECT_EQ(tx.try_send({kRecordKindMarker, 0, {'y'}}), vz::async::SendStatus::Closed);
}

// A recording whose disk fills up: one warning, the writer ends and the recording with it, the
// page is told why, later frames report the ended writer, the status and the stop tell what the
// file holds (a frame counts once written), and the file ends with its last whole record.
TEST_F(RecordingTest, FullDiskEndsTheWriter) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::path mnt = fs::path(tmp.path()) / "small";
    fs::create_directories(mnt);
    // At most three frames fit into 64 KiB: three take 32 + 38 + 3 * 16397 = 49261 bytes, a fourth
    // would need 65658 of the 65536.
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // Unmounts on every way out, including a failed ASSERT, and before the fixture removes its
    // folder. MNT_DETACH works even while a file on the mount is still open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    options.recorder.recordings_dir = mnt / "recordings";
    options.frame_slot = make_frame_recorder_slot();

    // The failure report arrives while the test thread is polling, so the list is shared between
    // two threads.
    vz::Mutex failed_mutex;
    std::vector<std::pair<std::string, vz::json::Json>> failures;
    options.emit_failure = [&](std::string_view name, const vz::json::Json& payload) {
        vz::Lock lock(failed_mutex);
        failures.emplace_back(std::string(name), payload);
    };
    auto failure_count = [&] {
        vz::Lock lock(failed_mutex);
        return failures.size();
    };

    ThreadedLogCapture logs;
    ASSERT_TRUE(start_recording(slot, true, options).has_value());
    const std::vector<uint8_t> frame(16 * 1024, 0x42);
    // Frames go in until the writer has ended; each one waits for the one before it to be
    // written, so that the frames handed over are the frames written plus the one that failed.
    bool writer_gone = false;
    uint64_t handed = 0;
    for (int i = 0; i < 400 && !writer_gone; ++i) {
        {
            // The inner block ends before the wait below, so the slot's mutex is not held while
            // the writer works.
            vz::Lock lock(options.frame_slot->mutex);
            auto r = options.frame_slot->recorder->write_frame(frame, false);
            if (!r) {
                EXPECT_EQ(r.error().message, "H.264 writer thread has terminated");
                writer_gone = true;
                break;
            }
        }
        ++handed;
        // Ends when this frame has been written or the failure has been reported. After a failure
        // the loop goes round once more and gets the refusal that sets `writer_gone`.
        ASSERT_TRUE(until([&] { return failure_count() > 0 || slot->frame_count() == handed; }));
    }
    ASSERT_TRUE(writer_gone);
    ASSERT_EQ(failure_count(), 1u);
    const uint64_t written = slot->frame_count();
    // If three frames were written, the fourth was accepted but failed on disk and the fifth was
    // refused: written is 3 and handed is 4.
    EXPECT_EQ(written + 1, handed);

    // The page is told, once, and the status shows it stopped with the reason.
    EXPECT_EQ(failures[0].first, "session_recording_failed");
    EXPECT_EQ(failures[0].second["active"], false);
    EXPECT_EQ(failures[0].second["error"], "No space left on device");
    EXPECT_EQ(failures[0].second["frame_count"], written);
    // The slot still holds the ended recording, so the status can give the reason until someone
    // calls stop.
    auto status = get_recording_status(slot);
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["error"], "No space left on device");
    EXPECT_EQ(status["frame_count"], written);
    // Read twice, because the duration of an ended recording must no longer grow with the clock.
    const double frozen = status["duration_secs"].get<double>();
    EXPECT_EQ(get_recording_status(slot)["duration_secs"].get<double>(), frozen);

    auto info = stop_recording(slot, options);
    EXPECT_EQ(info["frame_count"], written);
    EXPECT_EQ(info["active"], false);
    EXPECT_EQ(info["error"], "No space left on device");
    ASSERT_TRUE(wait_writers_done());
    EXPECT_EQ(logs.count("recording write error: "), 1);
    EXPECT_EQ(logs.first("recording write error: "),
              "recording write error: No space left on device");
    std::string file = *vz::file::read_all(info["path"].get<std::string>());
    EXPECT_LE(file.size(), 64u * 1024);
    EXPECT_EQ(info["file_size"], file.size());
    // The writer had ended before the stop, so no stop marker could be written; the stop does not
    // report the failure a second time either.
    EXPECT_EQ(file.find("session_recording_stopped"), std::string::npos);
    EXPECT_EQ(failure_count(), 1u);

    // The file reads back whole: the start marker, then the frames written, nothing cut short.
    std::istringstream in(file);
    auto reader = RecordingReader::open(in);
    ASSERT_TRUE(reader) << reader.error().message;
    std::vector<RecordingEntry> records;
    for (;;) {
        // Two layers: the outer result tells of a read error, the inner optional is empty at the
        // end of the records.
        auto next = reader->next();
        ASSERT_TRUE(next) << next.error().message;
        if (!*next) break;
        records.push_back(std::move(**next));
    }
    // No bytes behind the last whole record, so nothing of the failed frame stayed in the file.
    EXPECT_EQ(reader->tail_bytes(), 0u);
    ASSERT_EQ(records.size(), written + 1);
    EXPECT_EQ(records[0].kind, kRecordKindMarker);
    for (size_t k = 1; k < records.size(); ++k) {
        EXPECT_EQ(records[k].kind, kRecordKindFrame) << k;
        EXPECT_EQ(records[k].payload, frame) << k;
    }
    EXPECT_NEAR(info["duration_secs"].get<double>(),
                static_cast<double>(records.back().timestamp) / 1e6, 1e-6);
}
