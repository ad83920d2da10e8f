/*
 * Turns session markers and encoded pictures into a file of length-prefixed records and reads such
 * files back. Starting a recorder creates the file, writes its header and hands the descriptor to
 * a detached writer thread; markers and frames then pass through one queue, and that thread alone
 * appends them. The state shared by the handle, the frame recorders and the writer carries the
 * flags, the counts and the end signal. A start marker has to come before the first frame, a stop
 * marker before stop(), and finish() closes the queue and waits for the thread.
 */
#include "base/lock.hpp"
#include "core/recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace vz::core {
namespace fs = std::filesystem;

namespace {

uint64_t now_unix_us() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

uint64_t now_unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The system clock can be set back during a recording; a time before the start then counts as 0
// instead of wrapping to a huge unsigned number.
uint64_t since(uint64_t start_us, uint64_t unix_us) {
    return unix_us > start_us ? unix_us - start_us : 0;
}

template <class T>
void put_le(uint8_t* out, T value) {
    // Shifting makes the byte order independent of the machine: 1920 (0x780) as a uint32_t becomes
    // 80 07 00 00.
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const uint8_t* in) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
    return value;
}

// Reads up to out.size() bytes; returns how many arrived before the end of the input.
size_t read_some(std::istream& in, std::span<uint8_t> out) {
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A short read sets the stream's fail state, yet gcount still tells how much came; a later
    // read then yields 0.
    return static_cast<size_t>(in.gcount());
}

// Writes all of `data`, retrying interrupted and short writes; errno of the failure, or 0.
int write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

std::string path_text(const fs::path& p) {
    return vz::utf8::lossy(p.native());
}

// The recording as its file holds it now (see RecordingInfo).
RecordingInfo info_of(detail::RecordingShared& s, const fs::path& path) {
    RecordingInfo info;
    info.path = path_text(path);
    info.start_timestamp_us = s.start_timestamp_us;
    info.frame_count = s.frames_written.load();
    bool ended = false;
    {
        vz::Lock lock(s.end_mutex);
        ended = s.writer_done;
        info.error = s.failure;
    }
    info.active = s.active.load() && !s.failed.load();
    // After stop() the writer may still be draining the queue, so the clock keeps counting until
    // `writer_done`; only then does the last written timestamp stand for the length, for example
    // 2500000 µs as 2.5 s.
    const uint64_t elapsed = info.active || !ended ? since(s.start_timestamp_us, now_unix_us())
                                                   : s.last_timestamp_us.load();
    info.duration_secs = static_cast<double>(elapsed) / 1'000'000.0;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    info.file_size = ec ? s.bytes_written.load() : static_cast<uint64_t>(size);
    return info;
}

}  // namespace

// Fields sit at offsets 0, 4, 6, 10 and 14, with no padding between them; bytes 22 to 31 keep the
// zeros of the initialiser.
std::array<uint8_t, kRecordingHeaderSize> encode_recording_header(uint64_t start_timestamp_us) {
    std::array<uint8_t, kRecordingHeaderSize> h{};
    std::memcpy(h.data(), "VZRC", 4);
    put_le<uint16_t>(h.data() + 4, kRecordingVersion);
    put_le<uint32_t>(h.data() + 6, kRecordingWidth);
    put_le<uint32_t>(h.data() + 10, kRecordingHeight);
    put_le<uint64_t>(h.data() + 14, start_timestamp_us);
    return h;
}

std::vector<uint8_t> encode_recording_entry(const RecordingEntry& entry) {
    // The head takes 13 bytes: kind at 0, timestamp at 1 to 8, length at 9 to 12. A 5-byte payload
    // thus makes an 18-byte buffer.
    std::vector<uint8_t> buf(kRecordingEntryHeadSize + entry.payload.size());
    buf[0] = entry.kind;
    put_le<uint64_t>(buf.data() + 1, entry.timestamp);
    put_le<uint32_t>(buf.data() + 9, static_cast<uint32_t>(entry.payload.size()));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!entry.payload.empty())
        std::memcpy(buf.data() + kRecordingEntryHeadSize, entry.payload.data(),
                    entry.payload.size());
    return buf;
}

Result<RecordingHeader> decode_recording_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < kRecordingHeaderSize)
        return vz::fail(fmt::format("recording header too short: {} bytes", bytes.size()));
    if (std::memcmp(bytes.data(), "VZRC", 4) != 0) return vz::fail("not a recording file");
    RecordingHeader h;
    h.version = get_le<uint16_t>(bytes.data() + 4);
    if (h.version != kRecordingVersion)
        return vz::fail(fmt::format("unsupported recording version: {}", h.version));
    h.width = get_le<uint32_t>(bytes.data() + 6);
    h.height = get_le<uint32_t>(bytes.data() + 10);
    h.start_timestamp_us = get_le<uint64_t>(bytes.data() + 14);
    return h;
}

Result<RecordingReader> RecordingReader::open(std::istream& in) {
    std::array<uint8_t, kRecordingHeaderSize> head{};
    size_t got = read_some(in, head);
    auto header = decode_recording_header(std::span<const uint8_t>(head.data(), got));
    if (!header) return std::unexpected(header.error());
    return RecordingReader(in, *header);
}

Result<std::optional<RecordingEntry>> RecordingReader::next() {
    // After a bad head the start of the next record is unknown, so the reader refuses to go on
    // rather than take payload bytes for a head.
    if (failed_) return vz::fail("recording reader stopped at an earlier error");
    auto refuse = [this](std::string text) {
        failed_ = true;
        return vz::fail(std::move(text));
    };
    // A file cut short inside its last record ends at the record before it.
    auto cut_short = [this](uint64_t bytes) {
        // Not a fault: `failed_` stays false, and further calls find the stream exhausted and
        // report the end again.
        tail_bytes_ = bytes;
        return std::optional<RecordingEntry>{};
    };
    std::array<uint8_t, kRecordingEntryHeadSize> head{};
    size_t got = read_some(*in_, head);
    // No bytes at all: the file ends between two records, or an earlier call already ran out of
    // input; `tail_bytes_` is left as it was.
    if (got == 0) return std::optional<RecordingEntry>{};
    if (got < head.size()) return cut_short(got);
    RecordingEntry entry;
    entry.kind = head[0];
    if (entry.kind != kRecordKindFrame && entry.kind != kRecordKindKeyFrame &&
        entry.kind != kRecordKindMarker)
        return refuse(fmt::format("unknown recording record kind: {}", entry.kind));
    entry.timestamp = get_le<uint64_t>(head.data() + 1);
    const uint32_t length = get_le<uint32_t>(head.data() + 9);
    if (length > kRecordingMaxPayload)
        return refuse(fmt::format("recording record too large: {} bytes", length));
    // The payload grows with the bytes that arrive, so that a length the file does not back
    // costs no more memory than the file itself.
    constexpr size_t kStep = 65536;
    while (entry.payload.size() < length) {
        size_t have = entry.payload.size();
        // A length of 150000 is read in steps of 65536, 65536 and 18928 bytes.
        size_t want = std::min<size_t>(kStep, length - have);
        entry.payload.resize(have + want);
        size_t n = read_some(*in_, std::span<uint8_t>(entry.payload.data() + have, want));
        // The tail counts the head too: 40 bytes of a 100-byte payload give 13 + 0 + 40 = 53.
        if (n < want) return cut_short(kRecordingEntryHeadSize + have + n);
    }
    return std::optional<RecordingEntry>(std::move(entry));
}

vz::json::Json RecordingInfo::to_json() const {
    vz::json::Json j = vz::json::Json::object();
    j["path"] = path;
    j["width"] = width;
    j["height"] = height;
    j["start_timestamp_us"] = start_timestamp_us;
    j["duration_secs"] = duration_secs;
    j["frame_count"] = frame_count;
    j["file_size"] = file_size;
    j["active"] = active;
    if (error.empty())
        j["error"] = nullptr;
    else
        j["error"] = error;
    return j;
}

// ---- frame recorder -------------------------------------------------------------------------

Result<> H264Recorder::write_frame(std::span<const uint8_t> data, bool keyframe) {
    return write_frame(data, keyframe, now_unix_us());
}

Result<> H264Recorder::write_frame(std::span<const uint8_t> data, bool keyframe,
                                   uint64_t unix_timestamp_us) {
    auto shared = shared_.lock();
    // Tested ahead of `active`, which a write error clears as well, so that the caller gets the
    // more exact reason.
    if (shared && shared->failed.load()) return vz::fail("H.264 writer thread has terminated");
    if (!shared || !shared->active.load()) return vz::fail("H.264 recorder is not active");
    vz::Lock lock(shared->order);
    // Checked again under `order`, because finish() may have closed the queue since the first
    // look. One marker means open; 0 is before the start marker and 2 after the stop marker.
    if (!shared->active.load() || shared->markers != 1)
        return vz::fail("H.264 recorder is not active");
    RecordingEntry entry{keyframe ? kRecordKindKeyFrame : kRecordKindFrame,
                         since(shared->start_timestamp_us, unix_timestamp_us),
                         std::vector<uint8_t>(data.begin(), data.end())};
    if (shared->sender.try_send(std::move(entry)) != vz::async::SendStatus::Ok)
        return vz::fail("H.264 writer thread has terminated");
    return {};
}

FrameRecorderSlot make_frame_recorder_slot() {
    return std::make_shared<FrameRecorderCell>();
}

// ---- writer ---------------------------------------------------------------------------------

void run_recording_writer(vz::async::Receiver<RecordingEntry> receiver, int fd, fs::path path,
                          std::shared_ptr<detail::RecordingShared> shared,
                          std::function<void(const RecordingInfo&)> on_failure) {
    // The end of the last whole record: the header is in place before the writer starts.
    off_t whole = ::lseek(fd, 0, SEEK_CUR);
    std::string failure;
    while (auto entry = receiver.recv_blocking()) {
        std::vector<uint8_t> buf = encode_recording_entry(*entry);
        if (int err = write_all(fd, buf.data(), buf.size()); err != 0) {
            failure = std::strerror(err);
            vz::log::warn(kRecordingLogTarget, fmt::format("recording write error: {}", failure));
            // What part of the record reached the file goes again: the file ends whole.
            if (whole >= 0 && ::ftruncate(fd, whole) == 0) (void)::lseek(fd, whole, SEEK_SET);
            break;
        }
        // Moves on only after a complete write: the 32-byte header and an 18-byte record give 50,
        // the length a later failure cuts back to. A negative value means that the descriptor
        // cannot seek, so no cutting is tried.
        if (whole >= 0) whole += static_cast<off_t>(buf.size());
        if (shared) {
            shared->bytes_written.fetch_add(buf.size());
            if (entry->kind != kRecordKindMarker) shared->frames_written.fetch_add(1);
            // Callers can supply their own frame times, so a later record may carry an earlier
            // time; the largest is kept. With one writer per recording, a separate load and store
            // are enough.
            if (entry->timestamp > shared->last_timestamp_us.load())
                shared->last_timestamp_us.store(entry->timestamp);
        }
    }
    // Later sends fail from here on and their entries are dropped.
    if (shared && !failure.empty()) {
        shared->failed.store(true);
        shared->active.store(false);
    }
    receiver = vz::async::Receiver<RecordingEntry>();
    ::close(fd);
    vz::log::debug(kRecordingLogTarget, "recording writer thread exited",
                   {{"path", path_text(path)}});
    if (!shared) return;
    {
        // Set after the file is closed, and under the mutex finish() waits with, so a wake-up
        // cannot be missed and a true result means a closed file. The lock ends before
        // `on_failure`, because info_of takes the same mutex.
        vz::Lock lock(shared->end_mutex);
        shared->writer_done = true;
        shared->failure = failure;
    }
    shared->end_cv.notify_all();
    if (!failure.empty()) {
        vz::log::warn(kRecordingLogTarget,
                      "session recording stopped: the file could not be written",
                      {{"path", path_text(path)},
                       {"error", failure},
                       {"frames", shared->frames_written.load()}});
        // finish() may already have returned when this runs, so the callback must not rely on the
        // Recorder still being there.
        if (on_failure) on_failure(info_of(*shared, path));
    }
}

// ---- recorder -------------------------------------------------------------------------------

Result<Recorder> Recorder::start(const RecorderOptions& options) {
    uint64_t secs = now_unix_seconds();
    fs::path dir =
        options.recordings_dir.empty() ? vz::app_data_dir() / "recordings" : options.recordings_dir;
    if (auto made = vz::file::create_private_directories(dir); !made)
        return std::unexpected(made.error());
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return vz::fail(std::strerror(ENOTDIR));

    uint64_t start_us = now_unix_us();
    // Create the file exclusively: a recording started in the same second as an earlier one (whose
    // writer may still be finishing) gets a numbered name instead of truncating that file.
    fs::path path;
    int fd = -1;
    // Tries the plain name, then the suffixes 1 to 999. Only EEXIST leads to the next name;
    // another error ends the start at once.
    for (unsigned n = 0; n < 1000 && fd < 0; ++n) {
        path = dir / (n == 0 ? fmt::format("session-{}.vzrec", secs)
                             : fmt::format("session-{}-{}.vzrec", secs, n));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return vz::fail(std::strerror(errno));
    }
    if (fd < 0) return vz::fail(std::strerror(EEXIST));

    auto header = encode_recording_header(start_us);
    // Written before the thread exists, so the writer's first position is 32 and a failing disk
    // fails the start itself.
    if (int err = write_all(fd, header.data(), header.size()); err != 0) {
        ::close(fd);
        return vz::fail(std::strerror(err));
    }

    auto [sender, receiver] = vz::async::make_channel<RecordingEntry>(0);
    auto shared = std::make_shared<detail::RecordingShared>();
    shared->sender = std::move(sender);
    shared->start_timestamp_us = start_us;
    try {
        // From here the thread owns `fd` and is the only one to close it. The lambda is mutable so
        // that its captures can be moved out; `path` is copied because the Recorder keeps it too.
        std::thread writer([rx = std::move(receiver), fd, p = path, shared,
                            on_failure = options.on_failure]() mutable {
            run_recording_writer(std::move(rx), fd, std::move(p), std::move(shared),
                                 std::move(on_failure));
        });
        // Named from here, so the name is in place before start returns.
        pthread_setname_np(writer.native_handle(), std::string(kRecordingWriterThreadName).c_str());
        writer.detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        return vz::fail(e.code().message());
    }

    vz::log::info(
        kRecordingLogTarget, "session recording started",
        {{"path", path_text(path)}, {"width", kRecordingWidth}, {"height", kRecordingHeight}});

    Recorder r;
    r.shared_ = std::move(shared);
    r.path_ = std::move(path);
    return r;
}

void Recorder::write_marker(std::string_view text) {
    if (!shared_->active.load()) return;
    vz::Lock lock(shared_->order);
    // Counting and queueing in one hold of `order` keeps the file in sequence: a frame that sees
    // the count 1 is queued behind the start marker, and once it is 2 no frame follows the stop
    // marker.
    ++shared_->markers;
    RecordingEntry entry{kRecordKindMarker, since(shared_->start_timestamp_us, now_unix_us()),
                         std::vector<uint8_t>(text.begin(), text.end())};
    // The writer may have ended after a write error: the marker is then dropped silently.
    (void)shared_->sender.try_send(std::move(entry));
}

RecordingInfo Recorder::info() const {
    RecordingInfo info = info_of(*shared_, path_);
    info.width = width_;
    info.height = height_;
    return info;
}

void Recorder::stop() {
    // Records already queued are still written, so the frame count logged here can be below the
    // final one.
    shared_->active.store(false);
    vz::log::info(kRecordingLogTarget, "session recording stopped",
                  {{"path", path_text(path_)}, {"frames", shared_->frames_written.load()}});
}

bool Recorder::finish(std::chrono::milliseconds limit) {
    shared_->active.store(false);
    {
        // Frames are handed over under this lock: none is on its way once the queue is closed.
        vz::Lock lock(shared_->order);
        shared_->sender.close();
    }
    vz::Lock lock(shared_->end_mutex);
    // The predicate covers a writer that ended before the wait began. True also follows a write
    // error, which failed() tells apart; false leaves the writer running.
    return shared_->end_cv.wait_for(lock, limit, [&] { return shared_->writer_done; });
}

}  // namespace vz::core
