#pragma once
// Session recording: a ".vzrec" file in the data folder's "recordings" folder, written by one
// "vzrec-writer" thread per recording.
//
// File layout (integers little-endian): a 32-byte header
//   "VZRC", u16 version 1, u32 width 1920, u32 height 1080, u64 start time (Unix µs), 10 zero bytes
// then records back to back, each a 13-byte head and its payload:
//   u8 kind, u64 µs since the start, u32 payload length, payload.
// Kinds: 3 a marker (its text), 1 an encoded picture, 2 an encoded key picture. A recording holds
// the start marker, the pictures handed to it while it runs, and the stop marker.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::core {

inline constexpr std::string_view kRecordingLogTarget = "vuzeruduze_core::recording";
inline constexpr std::string_view kRecordingWriterThreadName = "vzrec-writer";
inline constexpr std::string_view kRecordingStartMarker = "session_recording_started";
inline constexpr std::string_view kRecordingStopMarker = "session_recording_stopped";

inline constexpr uint8_t kRecordKindFrame = 1;
inline constexpr uint8_t kRecordKindKeyFrame = 2;
inline constexpr uint8_t kRecordKindMarker = 3;

inline constexpr uint32_t kRecordingWidth = 1920;
inline constexpr uint32_t kRecordingHeight = 1080;
inline constexpr size_t kRecordingHeaderSize = 32;
inline constexpr size_t kRecordingEntryHeadSize = 13;

struct RecordingEntry {
    uint8_t kind = kRecordKindMarker;
    uint64_t timestamp = 0;  // µs since the recording's start
    std::vector<uint8_t> payload;
};

std::array<uint8_t, kRecordingHeaderSize> encode_recording_header(uint64_t start_timestamp_us);
// The head and payload of one record in one buffer.
std::vector<uint8_t> encode_recording_entry(const RecordingEntry& entry);

// Reading a recording back. A stored file is outside input: the reader checks the header, takes
// one record at a time and bounds a record's length before it holds the payload.
inline constexpr uint16_t kRecordingVersion = 1;
// The largest payload a record may carry (inclusive); a picture is far smaller.
inline constexpr uint32_t kRecordingMaxPayload = 16'777'216;

struct RecordingHeader {
    uint16_t version = kRecordingVersion;
    uint32_t width = kRecordingWidth;
    uint32_t height = kRecordingHeight;
    uint64_t start_timestamp_us = 0;
    bool operator==(const RecordingHeader&) const = default;
};

// "recording header too short: {} bytes", "not a recording file", "unsupported recording
// version: {}". The 10 bytes after the start time are not read.
Result<RecordingHeader> decode_recording_header(std::span<const uint8_t> bytes);

class RecordingReader {
  public:
    // Reads and checks the header from `in`, which must outlive the reader.
    static Result<RecordingReader> open(std::istream& in);

    const RecordingHeader& header() const { return header_; }
    // The next record; nothing at the end of the file. A file that ends inside a record (a
    // recording cut short by a crash or a full disk) reads back to its last whole record and then
    // ends; tail_bytes() tells how many bytes of the incomplete record followed it. "unknown
    // recording record kind: {}", "recording record too large: {} bytes". After an error the
    // reader stays at fault.
    Result<std::optional<RecordingEntry>> next();
    // The bytes after the last whole record, once next() has reached the end.
    uint64_t tail_bytes() const { return tail_bytes_; }

  private:
    RecordingReader(std::istream& in, RecordingHeader header) : in_(&in), header_(header) {}
    std::istream* in_;
    RecordingHeader header_;
    bool failed_ = false;
    uint64_t tail_bytes_ = 0;
};

// A snapshot of a recording, as the recording commands return it. The frames are those in the
// file: a frame counts once it is written. While the recording runs the duration is the time
// since its start; once it has ended (stopped, or its writer failed) it is the time of the last
// record in the file.
struct RecordingInfo {
    std::string path;
    uint32_t width = kRecordingWidth;
    uint32_t height = kRecordingHeight;
    uint64_t start_timestamp_us = 0;
    double duration_secs = 0.0;
    uint64_t frame_count = 0;
    uint64_t file_size = 0;
    bool active = true;  // still taking frames
    std::string error;   // why the recording stopped by itself (the system's text), if it did

    // {path, width, height, start_timestamp_us, duration_secs, frame_count, file_size, active,
    //  error (null when none)}
    vz::json::Json to_json() const;
};

namespace detail {
// What a recording shares with the frame recorders attached to pipelines and with its writer.
struct RecordingShared {
    vz::Mutex order;  // keeps frames between the two markers
    vz::async::Sender<RecordingEntry> sender;
    std::atomic<bool> active{true};
    std::atomic<bool> failed{false};  // the writer ended at a write error
    uint64_t start_timestamp_us = 0;
    int markers = 0;  // frames are taken after the first marker and before the second

    // What the file holds: whole records only.
    std::atomic<uint64_t> frames_written{0};
    std::atomic<uint64_t> bytes_written{kRecordingHeaderSize};
    std::atomic<uint64_t> last_timestamp_us{0};  // of the last record written

    // The writer's end.
    vz::Mutex end_mutex;
    vz::CondVar end_cv;
    bool writer_done = false;
    std::string failure;  // the system's text of the write error that ended the writer
};
}  // namespace detail

// The frame path into a recording. Cheap to copy; a pipeline keeps one in its frame-recorder slot.
// It does not keep the recording open: once the Recorder is stopped or dropped, frames are refused.
class H264Recorder {
  public:
    H264Recorder() = default;

    // Queues one encoded picture as a record of kind 1 (kind 2 when `keyframe`), stamped with the
    // time since the start (now, or `unix_timestamp_us` when given). Thread-safe, never blocks.
    // The frame counts once the writer has put it in the file. "H.264 recorder is not active"
    // when the recording has stopped; "H.264 writer thread has terminated" when the writer has
    // ended at a write error.
    Result<> write_frame(std::span<const uint8_t> data, bool keyframe);
    Result<> write_frame(std::span<const uint8_t> data, bool keyframe, uint64_t unix_timestamp_us);

  private:
    friend class Recorder;
    explicit H264Recorder(std::weak_ptr<detail::RecordingShared> s) : shared_(std::move(s)) {}
    std::weak_ptr<detail::RecordingShared> shared_;
};

// A pipeline's frame-recorder slot: the pipeline's threads take the mutex for one write_frame per
// picture when the slot holds a recorder.
// A recording attached in the middle of a session starts at a key frame, so that it can be played
// from its first picture. The host asks its encoder for one (keyframe_requested). The viewer
// cannot ask the host, so its slot keeps the pictures since the last key frame it received
// (keeps_since_keyframe) and a recording begins with them; a group too large to keep is dropped
// and the recording waits for the next key frame.
struct FrameRecorderCell {
    static constexpr size_t kMaxKeptPictures = 600;
    static constexpr size_t kMaxKeptBytes = 64u << 20;

    vz::Mutex mutex;
    std::optional<H264Recorder> recorder;
    bool awaiting_keyframe = false;
    bool keyframe_requested = false;
    bool keeps_since_keyframe = false;
    std::vector<std::vector<uint8_t>> since_keyframe;  // a key frame first, when not empty
    size_t since_keyframe_bytes = 0;

    // With the mutex held: starts feeding `r`, with the kept pictures or from the next key frame.
    void attach(H264Recorder r) {
        recorder = std::move(r);
        keyframe_requested = false;
        awaiting_keyframe = since_keyframe.empty();
        for (size_t i = 0; i < since_keyframe.size(); ++i)
            (void)recorder->write_frame(since_keyframe[i], i == 0);
    }
    // With the mutex held: hands one picture to the attached recorder, if any, unless the
    // recording still waits for its first key frame.
    void write(std::span<const uint8_t> data, bool keyframe) {
        if (keeps_since_keyframe) keep(data, keyframe);
        if (!recorder || (awaiting_keyframe && !keyframe)) return;
        awaiting_keyframe = false;
        (void)recorder->write_frame(data, keyframe);
    }

  private:
    void keep(std::span<const uint8_t> data, bool keyframe) {
        if (keyframe) {
            since_keyframe.clear();
            since_keyframe_bytes = 0;
        } else if (since_keyframe.empty()) {
            return;  // nothing to build on until a key frame comes
        }
        if (since_keyframe.size() >= kMaxKeptPictures ||
            since_keyframe_bytes + data.size() > kMaxKeptBytes) {
            since_keyframe.clear();
            since_keyframe_bytes = 0;
            return;
        }
        since_keyframe.emplace_back(data.begin(), data.end());
        since_keyframe_bytes += data.size();
    }
};
using FrameRecorderSlot = std::shared_ptr<FrameRecorderCell>;
FrameRecorderSlot make_frame_recorder_slot();

struct RecorderOptions {
    // Where the file goes; the data folder's "recordings" when empty.
    std::filesystem::path recordings_dir;
    // Called once, on the writer thread, when a write fails and so ends the recording (a full
    // disk, any I/O error), with the recording as the file then holds it.
    std::function<void(const RecordingInfo&)> on_failure;
};

// The handle of a running recording. Movable, not copyable; dropping it closes the queue, and the
// writer then writes what is still queued, closes the file and ends on its own.
class Recorder {
  public:
    // Creates "session-{unix seconds}.vzrec" (or "session-{seconds}-{n}.vzrec" when a recording of
    // the same second exists: a start never truncates or shares an earlier file), writes the
    // header and starts the writer thread. The system's error text on failure.
    static Result<Recorder> start(const RecorderOptions& options = {});

    Recorder(Recorder&&) noexcept = default;
    Recorder& operator=(Recorder&&) noexcept = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() = default;

    // Queues a marker record; does nothing once stopped. The first marker opens the recording for
    // frames, the second closes it again.
    void write_marker(std::string_view text);
    RecordingInfo info() const;
    // Clears the active flag and logs "session recording stopped". Does not end the writer.
    void stop();
    // Stops, closes the queue and waits (at most `limit`) until the writer has written what was
    // queued and closed the file; false when it has not finished by then.
    bool finish(std::chrono::milliseconds limit);
    // Whether the writer ended at a write error.
    bool failed() const { return shared_->failed.load(); }

    // A frame recorder feeding this recording.
    H264Recorder frame_recorder() const { return H264Recorder(shared_); }

    const std::filesystem::path& path() const { return path_; }
    bool active() const { return shared_->active.load(); }
    // The frames written to the file so far.
    uint64_t frame_count() const { return shared_->frames_written.load(); }
    uint64_t start_timestamp_us() const { return shared_->start_timestamp_us; }

  private:
    Recorder() = default;
    std::shared_ptr<detail::RecordingShared> shared_;
    std::filesystem::path path_;
    uint32_t width_ = kRecordingWidth;
    uint32_t height_ = kRecordingHeight;
};

// The body of the "vzrec-writer" thread: writes each queued entry with one write call until the
// queue closes or a write fails ("recording write error: {}", logged once), then closes `fd`.
// A failed write is cut off again, so that the file ends with its last whole record. With
// `shared`, it counts what it wrote there and, at a failure, stops the recording, keeps the
// error's text and calls `on_failure`.
void run_recording_writer(vz::async::Receiver<RecordingEntry> receiver, int fd,
                          std::filesystem::path path,
                          std::shared_ptr<detail::RecordingShared> shared = {},
                          std::function<void(const RecordingInfo&)> on_failure = {});

// The application's recording slot: the running recording, if any.
using RecordingSlot = std::optional<Recorder>;

}  // namespace vz::core
