#pragma once
// The host's video path: capture thread, encode thread and video sender, and the start of a host
// session once a viewer has been admitted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/json.hpp"
#include "capture/types.hpp"
#include "capture/window_capture.hpp"
#include "codec/encoder.hpp"
#include "core/input_channel.hpp"
#include "core/latest.hpp"
#include "core/secure_link.hpp"
#include "core/session.hpp"
#include "input/injector.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

inline constexpr size_t kEncodedFrameQueue = 60;
// Pictures between two key frames the host makes of its own accord. A key frame costs tens of
// ordinary pictures, and on a slow link it holds the pictures after it back for as long as it
// takes to cross; a new encoder (the session's start, a quality change, another source, a
// recording, a picture lost on the way) starts with one anyway. The interval only serves a
// recording the viewer starts on its side, which begins at the last key frame: it keeps at most
// FrameRecorderCell::kMaxKeptPictures pictures since then. So the encoders make none of their own
// accord: once the interval has passed, the encode thread makes the next key frame of the last
// picture again when the screen has stood still for kStillBeforeKeyFrame (nothing waits behind
// it then), and only after kKeyframeLongest pictures of motion without a pause in the middle of
// it.
inline constexpr uint32_t kKeyframeInterval = 600;
inline constexpr auto kStillBeforeKeyFrame = std::chrono::milliseconds(500);
inline constexpr uint32_t kKeyframeLongest = 4 * kKeyframeInterval;
// How many encoded pictures may still wait to go out when the next one is captured and encoded:
// none, so a picture never queues behind another on its way out, and what is captured is what
// the link can take next.
inline constexpr size_t kPicturesAhead = 0;
// How long opening a stream may wait for the peer's stream credit.
inline constexpr std::chrono::seconds kStreamOpenTimeout{10};
inline constexpr auto kVideoWriteLimit = std::chrono::seconds(5);

// A captured picture and how many times the capture thread changed its source before taking it:
// the first picture of a new source is encoded as a key frame.
struct SourcedFrame {
    capture::CapturedFrame picture;
    uint32_t source = 0;
    std::chrono::steady_clock::time_point captured_at{};  // when its capture began
};
using CapturedFrameWatch = LatestValue<SourcedFrame>;

// The display request of a session that shares a window: no display is shared whole, so a request
// for any display switches to it.
inline constexpr uint32_t kNoDisplayRequest = UINT32_MAX;

// Where the shared picture lies on the host's screen; the capture thread moves it with a display
// switch and the input receiver reads it for every pointer event.
struct SharedDisplayArea {
    vz::Mutex mutex;
    std::optional<capture::DisplayInfo> display;
    // The shared window on that display, until a display switch shares a whole display.
    std::unique_ptr<capture::WindowTracker> window;
};

// The rectangle the shared picture shows now: the display, or the part of the shared window that
// lies on it, read again at every call so that input follows the window's moves. A window with
// no part on the display gives its own rectangle; one that no longer exists gives the display.
std::optional<InputArea> shared_input_area(SharedDisplayArea& area);

// 1,000,000 / max(fps, 1) microseconds.
std::chrono::microseconds frame_interval_for(uint32_t target_fps);

// When the capture thread may take its next picture: about one an interval on average, and a
// picture may come up to a quarter of an interval early. A screen drawn at the capture rate (a
// 60 Hz animation captured at 60 fps) is then taken as soon as each drawing is done. A fixed
// tick would keep whatever lag behind the drawing the session began with, up to a whole
// interval; so the average allowed is a twentieth faster than the rate, which lets a lag behind
// such a source shrink by that much with every picture until there is none.
class CapturePace {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CapturePace(std::chrono::microseconds interval)
        : interval_(interval - interval / 20), early_(interval / 4) {}
    Clock::time_point earliest() const { return due_ - early_; }
    // A picture was taken by a look for one that began at `at` (the grab itself may have waited
    // for the screen to change after that).
    void taken(Clock::time_point at) { due_ = std::max(due_, at) + interval_; }

  private:
    std::chrono::microseconds interval_, early_;
    Clock::time_point due_{};  // when the next picture is due at the average rate
};

// The encoded pictures handed to the video sender that have not yet gone out to the network
// whole. The capture and encode threads take the next picture only while at most kPicturesAhead
// others wait, so on a slow link pictures do not queue on their way out (a queue of pictures is
// latency for every one of them) and the picture encoded is the newest capture; the video sender
// reports each picture once it has left (or was dropped).
class VideoBacklog {
  public:
    void handed_over();
    void gone();
    // True once at most `most` pictures wait; false when `limit` passes first.
    bool wait_at_most(size_t most, std::chrono::milliseconds limit);
    size_t waiting() const;
    // When a picture last went (or was dropped): the link was free again from then.
    std::chrono::steady_clock::time_point last_gone() const;
    // A picture handed over never reached the viewer: the pictures after it cannot be decoded
    // until a key frame comes, so the encoder makes the next one a key frame.
    void lost() { key_frame_wanted_.store(true); }
    // True once after each lost(): the encoder starts again with a key frame.
    bool take_key_frame_wanted() { return key_frame_wanted_.exchange(false); }

  private:
    mutable vz::Mutex mutex_;
    vz::CondVar changed_;
    size_t waiting_ = 0;
    std::chrono::steady_clock::time_point last_gone_{};
    std::atomic<bool> key_frame_wanted_{false};
};

// Tells the video sender which pictures to hold until the viewer has acknowledged them: one far
// larger than those before it (a key frame, most of the screen changed) fills the link's queue
// for a while, and a picture sent behind it would wait there however fresh it was when captured.
// Held until acknowledged, the next picture is captured once the link is free again. The first
// picture counts as large.
inline constexpr size_t kLargePictureFactor = 4;  // times the typical sealed size
class LargePictures {
  public:
    bool leaves_once_acknowledged(size_t sealed_size);

  private:
    size_t typical_ = 0;  // a running mean of the sealed sizes
};

// Tells the video sender when the link has begun to queue its pictures: the round trip has grown
// well beyond the shortest one seen, because a rate above the link's fills a queue on the way
// (Ultra on a slow link). While it queues, each picture leaves only once acknowledged, so the
// queue drains instead of holding every picture behind it, and the encoder takes the pictures
// at the rate the link delivers them.
inline constexpr double kQueueingMarginMs = 30.0;  // and at least half the shortest round trip
class LinkQueue {
  public:
    // With the connection's smoothed round trip now, in milliseconds (0 when not known yet).
    bool queues(double smoothed_rtt_ms);

  private:
    double shortest_ms_ = 0;
};

struct CaptureThreadInputs {
    std::unique_ptr<capture::ScreenCapturer> capturer;
    std::shared_ptr<std::atomic<bool>> paused;
    // The requested display; its value at the start is the display captured (kNoDisplayRequest
    // for a window). A request the thread refuses is set back to the display captured.
    std::shared_ptr<std::atomic<uint32_t>> display_index;
    std::shared_ptr<PipelineMetrics> metrics;
    CapturedFrameWatch::Writer frames;
    async::StopToken stop;
    std::chrono::microseconds frame_interval{16'666};
    std::shared_ptr<SharedDisplayArea> area;  // updated on a display switch when given
    // Where a shared window that cannot be captured (hidden, closed, off the screen) is told:
    // a notice to the viewer on the video stream, and an event for this side's user interface.
    std::optional<async::Sender<std::vector<uint8_t>>> notices;
    codec::CodecKind codec = codec::CodecKind::H264;
    std::function<void(std::string_view, const json::Json&)> emit;
    // The video sender's backlog: while it is full nothing is captured (the picture would be
    // replaced before it is encoded), and the capture follows as soon as it has room.
    std::shared_ptr<VideoBacklog> backlog;
};
// Grabs the screen at the frame interval until capture fails, the pipeline stops or the encode
// thread is gone; a display request is carried out at the next turn. A shared window that cannot
// be captured is reported once and tried again until it can.
void run_capture_thread(CaptureThreadInputs in);

struct EncodeThreadInputs {
    std::unique_ptr<codec::VideoEncoder> encoder;
    CapturedFrameWatch::Reader frames;
    std::shared_ptr<std::atomic<uint8_t>> quality;
    std::shared_ptr<PipelineMetrics> metrics;
    FrameRecorderSlot recording;
    async::Sender<std::vector<uint8_t>> out;
    uint8_t current_quality = 1;
    codec::CodecKind codec = codec::CodecKind::H264;
    std::shared_ptr<VideoBacklog> backlog;  // shared with the video sender; none: no waiting
    std::chrono::milliseconds still_before_key_frame = kStillBeforeKeyFrame;
    // After a long wait for the link, how long the encoder waits for the picture captured once
    // the link is free rather than the one captured before the wait.
    std::chrono::milliseconds fresh_after_link_wait{50};
};
// Waits until the video sender's backlog allows another picture, then for the newest captured
// frame, encodes it, hands a copy to a running recording and try-sends the video frame; ends
// when either channel closes.
void run_encode_thread(EncodeThreadInputs in);

struct VideoSenderInputs {
    network::quic::SendStream stream;
    crypto::Encryptor encryptor;
    async::Receiver<std::vector<uint8_t>> frames;
    async::StopToken stop;
    std::shared_ptr<PipelineMetrics> metrics;
    network::quic::Connection connection;
    std::chrono::steady_clock::duration write_limit = kVideoWriteLimit;
    std::shared_ptr<VideoBacklog> backlog;  // told of each frame once it has left
};
// Seals each video frame and writes it whole with a time limit per write; a write is complete
// once the frame has gone out to the network, so the next frame never queues behind it inside
// the connection. A write that runs
// over the limit is never cut off half-way (the frames after it are dropped while it finishes),
// so the stream carries whole frames only; the third time-out in a row ends the task and resets
// the stream.
async::Task<> run_host_video_sender(VideoSenderInputs in);

// What the admission decided about the viewer and the picture it shares.
struct HostPipelineAdmission {
    bool view_only = false;  // the injector does nothing and no clipboard is synchronised
    // The display the capturer was opened on; the first display when empty.
    std::optional<capture::DisplayInfo> display;
    // The handle of the shared window when the capturer shares one window of that display.
    std::optional<int64_t> window;
    // Events for the user interface ("shared-window").
    std::function<void(std::string_view, const json::Json&)> emit;
};

// Starts the pipeline of an admitted viewer and returns its controls.
async::Task<CoreResult<std::shared_ptr<PipelineControls>>> start_host_pipeline(
    const DeviceContext& device, SecureLink link, std::unique_ptr<capture::ScreenCapturer> capturer,
    std::unique_ptr<input::InputSimulator> injector,
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag,
    std::shared_ptr<std::atomic<bool>> audio_flag, HostPipelineAdmission admission = {});

}  // namespace vz::core
