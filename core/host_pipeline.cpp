#include "base/lock.hpp"
#include "core/host_pipeline.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/capture.hpp"
#include "capture/crop.hpp"
#include "core/auto_quality.hpp"
#include "core/channels.hpp"
#include "core/host_side_channels.hpp"
#include "core/video_frame.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace quic = network::quic;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t elapsed_us(Clock::time_point since) {
    auto d = Clock::now() - since;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Carries out a display switch: true when a capturer of the requested display replaced the old
// one and the shared area is that display now. A refused request is not tried again.
bool switch_display(std::unique_ptr<capture::ScreenCapturer>& capturer, uint32_t& current,
                    uint32_t requested, const std::shared_ptr<SharedDisplayArea>& area) {
    log::info(kSessionTarget, "switching display", {{"from", current}, {"to", requested}});
    auto displays = capture::enumerate_displays();
    if (!displays) {
        log::error(kSessionTarget,
                   fmt::format("display switch failed: display enumeration failed: {}",
                               displays.error().text()));
        return false;
    }
    if (requested >= displays->size()) {
        // An index beyond the list never falls back to another display: the picture stays.
        log::error(kSessionTarget,
                   fmt::format("display switch failed: {}",
                               capture::CaptureError::display_not_available(requested).text()));
        return false;
    }
    const capture::DisplayInfo& chosen = (*displays)[requested];
    auto next = capture::create_display_capturer(chosen);
    if (!next) {
        log::error(kSessionTarget, fmt::format("display switch failed: {}", next.error().text()));
        return false;
    }
    capturer = std::move(*next);
    current = requested;
    if (area) {
        vz::Lock lock(area->mutex);
        area->display = chosen;
        area->window.reset();
    }
    log::info(kSessionTarget, "display switch successful", {{"display", requested}});
    return true;
}

}  // namespace

std::optional<InputArea> shared_input_area(SharedDisplayArea& area) {
    vz::Lock lock(area.mutex);
    std::optional<InputArea> display;
    if (area.display)
        display =
            InputArea{area.display->x, area.display->y, area.display->width, area.display->height};
    if (!area.window) return display;
    auto r = area.window->rect();
    if (!r || r->right <= r->left || r->bottom <= r->top) return display;
    if (area.display) {
        // The picture is the part of the window on its display.
        if (auto crop = capture::crop_on_display(r->left, r->top, r->right, r->bottom,
                                                 area.display->x, area.display->y,
                                                 area.display->width, area.display->height)) {
            auto at = [](int32_t origin, uint32_t offset) {
                return static_cast<int32_t>(std::min<int64_t>(int64_t{origin} + offset, INT32_MAX));
            };
            return InputArea{at(area.display->x, crop->x), at(area.display->y, crop->y), crop->w,
                             crop->h};
        }
    }
    return InputArea{r->left, r->top, static_cast<uint32_t>(int64_t{r->right} - r->left),
                     static_cast<uint32_t>(int64_t{r->bottom} - r->top)};
}

void VideoBacklog::handed_over() {
    vz::Lock lock(mutex_);
    ++waiting_;
}

void VideoBacklog::gone() {
    {
        vz::Lock lock(mutex_);
        if (waiting_ > 0) --waiting_;
        last_gone_ = Clock::now();
    }
    changed_.notify_all();
}

bool VideoBacklog::wait_at_most(size_t most, std::chrono::milliseconds limit) {
    vz::Lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ <= most; });
}

Clock::time_point VideoBacklog::last_gone() const {
    vz::Lock lock(mutex_);
    return last_gone_;
}

size_t VideoBacklog::waiting() const {
    vz::Lock lock(mutex_);
    return waiting_;
}

std::chrono::microseconds frame_interval_for(uint32_t target_fps) {
    return std::chrono::microseconds(1'000'000 / std::max<uint32_t>(target_fps, 1));
}

namespace {

// The display a shared window is cut from now becomes the area its input goes to.
void follow_window_display(capture::ScreenCapturer* capturer, SharedDisplayArea* area) {
    auto* window = dynamic_cast<capture::WindowCapturer*>(capturer);
    if (!window || !area) return;
    const capture::DisplayInfo& shown = window->display();
    vz::Lock lock(area->mutex);
    if (!area->window) return;
    if (!area->display || area->display->x != shown.x || area->display->y != shown.y ||
        area->display->width != shown.width || area->display->height != shown.height)
        area->display = shown;
}

// How long a shared window that cannot be captured waits before the next try.
constexpr auto kWindowRetry = std::chrono::milliseconds(250);
// A wait for the link after which the picture captured before it counts as stale.
constexpr auto kLongLinkWait = std::chrono::milliseconds(25);
// How soon a picture that the rate control skipped is offered again when no newer one comes.
constexpr auto kSkippedRetry = std::chrono::milliseconds(100);

// The notice for a window capturer's error; nothing for other errors, which end the capture.
std::optional<PictureNotice> window_notice(const capture::ScreenCapturer* capturer,
                                           const capture::CaptureError& error) {
    if (!dynamic_cast<const capture::WindowCapturer*>(capturer) ||
        error.kind() != capture::CaptureError::Kind::CaptureFailed)
        return std::nullopt;
    if (error.message() == "target window is no longer visible" ||
        error.message() == "window no longer exists")
        return PictureNotice::Hidden;
    if (error.message() == "window is outside the captured display")
        return PictureNotice::OffScreen;
    return std::nullopt;
}

// Tells the viewer and this side's user interface what became of the shared window's picture.
void report_window(CaptureThreadInputs& in, PictureNotice notice, const std::string& why) {
    if (notice == PictureNotice::Shown)
        log::info(kSessionTarget, "shared window captured again");
    else
        log::warn(kSessionTarget, fmt::format("shared window not captured: {}", why));
    if (in.notices &&
        in.notices->try_send(build_picture_notice(in.codec, notice)) != async::SendStatus::Ok)
        log::warn(kSessionTarget, "window notice not sent: the video queue is full or closed");
    if (in.emit) {
        json::Json payload = json::Json::object();
        payload["state"] = std::string(picture_notice_name(notice));
        in.emit("shared-window", payload);
    }
}

}  // namespace

void run_capture_thread(CaptureThreadInputs in) {
    // The display captured whole; kNoDisplayRequest while a window is shared.
    uint32_t current_display = in.display_index->load();
    uint32_t source = 0;
    // What was last told of the shared window: Shown while its pictures come.
    PictureNotice window_told = PictureNotice::Shown;
    follow_window_display(in.capturer.get(), in.area.get());
    CapturePace pace(in.frame_interval);
    for (;;) {
        if (in.stop.stop_requested()) break;
        if (in.paused->load()) {
            // A paused session still ends with its encoder or its stop.
            if (!in.frames.has_readers()) break;
            if (in.stop.wait_for(std::chrono::milliseconds(100))) break;
            continue;
        }
        // Looked at every turn: on a still screen a turn lasts the capturer's whole wait.
        if (uint32_t requested = in.display_index->load(); requested != current_display) {
            if (switch_display(in.capturer, current_display, requested, in.area)) {
                ++source;  // the new display's first picture comes whole, as a key frame
            } else {
                // Refused: the request goes back to the display captured, unless a newer one
                // came meanwhile.
                in.display_index->compare_exchange_strong(requested, current_display);
            }
        }
        if (in.backlog &&
            !in.backlog->wait_at_most(
                kPicturesAhead,
                std::chrono::ceil<std::chrono::milliseconds>(in.frame_interval))) {
            if (!in.frames.has_readers()) break;
            continue;
        }
        // Not sooner than the rate allows; the capturer then waits for the screen to change.
        if (const auto now = Clock::now(); now < pace.earliest()) {
            if (in.stop.wait_for(pace.earliest() - now)) break;
        }
        auto start = Clock::now();
        auto frame = in.capturer->capture_frame();
        follow_window_display(in.capturer.get(), in.area.get());
        if (!frame) {
            if (auto notice = window_notice(in.capturer.get(), frame.error())) {
                if (window_told != *notice) {
                    report_window(in, *notice, frame.error().text());
                    window_told = *notice;
                }
                if (!in.frames.has_readers() || in.stop.wait_for(kWindowRetry)) break;
                continue;
            }
            log::error(kSessionTarget, fmt::format("capture error: {}", frame.error().text()));
            break;
        }
        if (window_told != PictureNotice::Shown) {
            report_window(in, PictureNotice::Shown, {});
            window_told = PictureNotice::Shown;
            ++source;  // the window's first picture again comes whole
        }
        if (*frame) {
            in.metrics->frames_captured.fetch_add(1, std::memory_order_relaxed);
            if (!in.frames.has_readers()) break;
            pace.taken(start);
            in.frames.write(SourcedFrame{std::move(**frame), source, start});
        } else if (!in.frames.has_readers()) {
            // Nothing new on the screen and nobody left to encode: the session is over.
            break;
        }
    }
    log::debug(kSessionTarget, "capture thread exited");
}

namespace {

// Waits up to `wait` for a picture newer than `held`. When none comes, `held` goes into `frame`
// again, its time stamp moved on by the time since `since`; when one comes, `held` is dropped
// (its buffer goes back to the capturer).
CapturedFrameWatch::Reader::Poll offer_again(CapturedFrameWatch::Reader& frames,
                                             std::optional<SourcedFrame>& frame,
                                             std::optional<SourcedFrame>& held,
                                             Clock::time_point since,
                                             std::chrono::milliseconds wait) {
    const auto got = frames.wait_take_for(frame, wait);
    if (got == CapturedFrameWatch::Reader::Poll::Closed) return got;
    if (got == CapturedFrameWatch::Reader::Poll::Nothing) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since);
        frame = std::move(held);
        frame->picture.timestamp_us += static_cast<uint64_t>(waited.count());
    }
    held.reset();
    return got;
}

}  // namespace

void run_encode_thread(EncodeThreadInputs in) {
    uint32_t source = 0;  // the picture source of the frames encoded so far
    std::optional<SourcedFrame> skipped;  // the newest picture, when the rate control skipped it
    Clock::time_point skipped_at{};
    // Pictures encoded since the last key frame, and once a periodic key frame is due, the last
    // picture encoded, which becomes it when the screen stands still.
    uint32_t since_key_frame = 0;
    std::optional<SourcedFrame> key_frame_due;
    Clock::time_point key_frame_due_at{};
    bool long_wait = false;  // the last turn waited for the link in vain
    for (;;) {
        uint8_t wanted = in.quality->load();
        if (wanted != in.current_quality) {
            auto preset = static_cast<codec::QualityPreset>(std::min<uint8_t>(wanted, 4));
            log::info(kSessionTarget, "encoder quality changed, reinitializing",
                      {{"quality", std::string(codec::quality_preset_name(preset))}});
            // In place where the encoder can (the pictures go on without a key frame, which
            // on a slow link would hold the next ones back), else a new encoder.
            auto next = in.encoder->retarget(preset)
                            ? codec::CodecResult<std::unique_ptr<codec::VideoEncoder>>{}
                            : codec::create_encoder(in.codec, {0, preset});
            if (next) {
                if (*next) in.encoder = std::move(*next);
                in.current_quality = wanted;
            } else {
                log::error(kSessionTarget,
                           fmt::format("encoder reinit failed: {}", next.error().text()));
            }
        }
        // Whether the link carried the picture before for long: the picture captured meanwhile
        // is then as old as that wait, and the encoder takes the one captured after it.
        const auto wait_from = Clock::now();
        if (in.backlog &&
            !in.backlog->wait_at_most(kPicturesAhead, std::chrono::milliseconds(20))) {
            // The link is busy with the pictures before: the next one is taken when they have
            // gone, so it is the newest capture then.
            if (in.out.is_closed()) {
                log::debug(kSessionTarget, "encoded frame channel closed, stopping encoder");
                break;
            }
            long_wait = true;
            continue;
        }
        const bool link_busy = long_wait || Clock::now() - wait_from >= kLongLinkWait;
        long_wait = false;
        std::optional<SourcedFrame> frame;
        bool periodic = false;  // this picture is the periodic key frame
        // The capture thread ends on the pipeline's stop, which closes the frame channel.
        // Moved out, so the picture's buffer goes back to the capturer once it is encoded.
        if (skipped) {
            // The rate control skipped the newest picture. A still screen brings no other, so
            // it is offered again until it goes out or a newer one comes.
            if (offer_again(in.frames, frame, skipped, skipped_at, kSkippedRetry) ==
                CapturedFrameWatch::Reader::Poll::Closed)
                break;
        } else if (key_frame_due) {
            // A periodic key frame is due: made of the last picture once the screen has stood
            // still for a while, so that no picture waits behind it on the link.
            const auto got = offer_again(in.frames, frame, key_frame_due, key_frame_due_at,
                                         in.still_before_key_frame);
            if (got == CapturedFrameWatch::Reader::Poll::Closed) break;
            periodic = got == CapturedFrameWatch::Reader::Poll::Nothing;
        } else if (link_busy) {
            // The capture thread takes a picture as soon as the link is free: that one, or the
            // one captured before if the screen has not changed since.
            if (in.frames.wait_take_for(frame, std::chrono::milliseconds(0)) ==
                CapturedFrameWatch::Reader::Poll::Closed)
                break;
            if (!frame || frame->captured_at < in.backlog->last_gone()) {
                std::optional<SourcedFrame> stale = std::move(frame);
                frame.reset();
                const auto got = in.frames.wait_take_for(frame, in.fresh_after_link_wait);
                if (got == CapturedFrameWatch::Reader::Poll::Closed) break;
                if (got == CapturedFrameWatch::Reader::Poll::Nothing) {
                    if (!stale) continue;
                    frame = std::move(stale);
                }
            }
        } else if (in.frames.wait_take(frame) == CapturedFrameWatch::Reader::Poll::Closed) {
            break;
        }
        if (in.out.is_closed()) {
            log::debug(kSessionTarget, "encoded frame channel closed, stopping encoder");
            break;
        }
        bool fresh_start = false;  // a recording just attached waits for a key frame
        {
            vz::Lock lock(in.recording->mutex);
            if (in.recording->recorder && in.recording->awaiting_keyframe &&
                !in.recording->keyframe_requested) {
                in.recording->keyframe_requested = true;
                fresh_start = true;
            }
        }
        // The first picture of another display does not build on the last display's pictures,
        // nor does the picture after one that was lost on its way.
        const bool new_source = frame->source != source;
        source = frame->source;
        const bool after_loss = in.backlog && in.backlog->take_key_frame_wanted();
        // Motion that never pauses gets its key frame all the same, after the longest interval.
        const bool overdue = since_key_frame >= kKeyframeLongest;
        if (fresh_start || new_source || after_loss || periodic || overdue) {
            // A new encoder starts with a key frame.
            auto preset =
                static_cast<codec::QualityPreset>(std::min<uint8_t>(in.current_quality, 4));
            auto next = codec::create_encoder(in.codec, {0, preset});
            if (next)
                in.encoder = std::move(*next);
            else
                log::error(kSessionTarget, fmt::format("encoder restart for a key frame failed: {}",
                                                       next.error().text()));
        }
        auto start = Clock::now();
        auto encoded = in.encoder->encode(frame->picture);
        if (!encoded) {
            log::error(kSessionTarget, fmt::format("encode failed: {}", encoded.error().text()));
            continue;
        }
        if (!*encoded) {
            in.metrics->frames_skipped.fetch_add(1, std::memory_order_relaxed);
            if (!skipped) skipped_at = Clock::now();
            skipped = std::move(frame);
            continue;
        }
        in.metrics->record_encode(elapsed_us(start));
        const auto& e = **encoded;
        if (e.is_keyframe) {
            since_key_frame = 0;
        } else if (++since_key_frame >= kKeyframeInterval) {
            // Kept until a newer picture comes, when it goes back to the capturer.
            key_frame_due = std::move(frame);
            key_frame_due_at = Clock::now();
        }
        {
            vz::Lock lock(in.recording->mutex);
            in.recording->write(e.data.span(), e.is_keyframe);
        }
        auto bytes = build_video_frame(in.codec, e.width, e.height, e.is_keyframe, e.data.span());
        if (in.backlog) in.backlog->handed_over();
        auto sent = in.out.try_send(std::move(bytes));
        if (sent != async::SendStatus::Ok && in.backlog) {
            in.metrics->frames_lost.fetch_add(1, std::memory_order_relaxed);
            in.backlog->lost();
            in.backlog->gone();
        }
        if (sent == async::SendStatus::Full) {
            log::warn(kSessionTarget,
                      "encoded frame buffer full, dropping frame to prevent pipeline stall");
        } else if (sent == async::SendStatus::Closed) {
            log::debug(kSessionTarget, "encoded frame channel closed, stopping encoder");
            break;
        }
    }
    log::debug(kSessionTarget, "encode thread exited");
}

namespace {

struct WriteOutcome {
    network::NetResult<> result;
    size_t sealed_size = 0;
};

// Writes one sealed frame to its end (unless `queued` already) and waits until it has gone out
// to the network, and with `until_acknowledged` until the peer has it all; never abandoned
// half-way.
async::Task<> write_whole_frame(std::shared_ptr<quic::SendStream> stream,
                                std::shared_ptr<std::vector<uint8_t>> sealed,
                                async::Sender<WriteOutcome> done, bool until_acknowledged,
                                bool queued) {
    network::NetResult<> r;
    if (!queued) r = co_await network::write_frame(*stream, *sealed);
    if (r) {
        if (auto out = co_await stream->transmitted(); !out)
            r = std::unexpected(network::NetworkError::stream_error(out.error().text()));
    }
    // Only this frame is on the stream: the next one is written once this write has finished.
    if (r && until_acknowledged) {
        if (auto out = co_await stream->flushed(); !out)
            r = std::unexpected(network::NetworkError::stream_error(out.error().text()));
    }
    done.try_send(WriteOutcome{std::move(r), sealed->size()});
}

}  // namespace

bool LargePictures::leaves_once_acknowledged(size_t size) {
    const bool large = typical_ == 0 || size > kLargePictureFactor * typical_;
    // Every picture moves the mean, so that it follows the content (a still screen's small
    // pictures, then motion) instead of taking every picture after a change for a large one.
    typical_ = typical_ == 0 ? (size + kLargePictureFactor - 1) / kLargePictureFactor
                             : (typical_ * 7 + size) / 8;
    return large;
}

bool LinkQueue::queues(double smoothed_rtt_ms) {
    if (smoothed_rtt_ms <= 0) return false;
    if (shortest_ms_ == 0 || smoothed_rtt_ms < shortest_ms_) shortest_ms_ = smoothed_rtt_ms;
    return smoothed_rtt_ms > shortest_ms_ + std::max(kQueueingMarginMs, shortest_ms_ / 2);
}

async::Task<> run_host_video_sender(VideoSenderInputs in) {
    auto stream = std::make_shared<quic::SendStream>(std::move(in.stream));
    auto [done_tx, done_rx] = async::make_channel<WriteOutcome>(1);
    bool in_flight = false;
    LargePictures large_pictures;
    LinkQueue link_queue;
    uint32_t consecutive = 0;
    auto ex = co_await boost::asio::this_coro::executor;

    // A finished write: false when the task must end.
    auto settle = [&](const WriteOutcome& w) {
        in_flight = false;
        if (in.backlog) in.backlog->gone();
        if (!w.result) {
            log::error(kSessionTarget,
                       fmt::format("video send failed: {}", w.result.error().text()));
            return false;
        }
        consecutive = 0;
        in.metrics->frames_sent.fetch_add(1, std::memory_order_relaxed);
        in.metrics->bytes_sent_total.fetch_add(w.sealed_size, std::memory_order_relaxed);
        return true;
    };
    // One time-out; false when it is the third in a row.
    auto timed_out = [&]() {
        ++consecutive;
        log::warn(kSessionTarget, "video send timed out (5s), dropping frame",
                  {{"consecutive", consecutive}});
        if (consecutive > 2) {
            log::error(kSessionTarget,
                       "3 consecutive send timeouts, stream likely dead — closing pipeline");
            return false;
        }
        return true;
    };

    bool reset_stream = false;
    for (;;) {
        if (in.stop.stop_requested()) {
            log::debug(kSessionTarget, "host send pipeline shutdown");
            break;
        }
        auto next = co_await in.frames.recv();
        if (in.stop.stop_requested()) {
            log::debug(kSessionTarget, "host send pipeline shutdown");
            break;
        }
        if (!next) {
            // The encoder has ended: nothing more to send; wait for the session's end.
            auto conn = in.connection;
            (void)co_await conn.closed();
            log::debug(kSessionTarget, "host send pipeline shutdown");
            break;
        }
        if (in_flight) {
            // The previous frame is still on its way: it goes out whole; this one waits for it.
            auto wait = async::with_timeout(done_rx.recv(), in.write_limit);
            auto waited = co_await std::move(wait);
            if (!waited) {
                if (!timed_out()) {
                    reset_stream = true;
                    break;
                }
                in.metrics->frames_lost.fetch_add(1, std::memory_order_relaxed);
                if (in.backlog) {
                    in.backlog->lost();
                    in.backlog->gone();
                }
                continue;  // this frame is dropped unsealed
            }
            if (!*waited || !settle(**waited)) break;
        }
        auto sealed = in.encryptor.encrypt(*next);
        if (!sealed) {
            log::error(kSessionTarget,
                       fmt::format("video encrypt failed: {}", sealed.error().text()));
            break;
        }
        if (log::enabled(kSessionTarget, log::Level::Trace))
            log::trace(kSessionTarget, "video frame sealed", {{"size", sealed->size()}});
        // Sealing and starting the write happen in one step of this task, and the next frame
        // is sealed only once this write has finished, so counters reach the stream in order.
        auto payload = std::make_shared<std::vector<uint8_t>>(std::move(*sealed));
        in_flight = true;
        // Queued here where the window has room, so that the frame leaves with this step and
        // not once the writing task has had its turn on the runtime.
        const bool queued = network::try_write_frame(*stream, *payload);
        const bool large = large_pictures.leaves_once_acknowledged(payload->size());
        const bool queueing = link_queue.queues(in.connection.stats().smoothed_rtt_ms);
        async::spawn_detached(
            ex, write_whole_frame(stream, payload, done_tx, large || queueing, queued));
        auto wait = async::with_timeout(done_rx.recv(), in.write_limit);
        auto finished = co_await std::move(wait);
        if (!finished) {
            if (!timed_out()) {
                reset_stream = true;
                break;
            }
            continue;
        }
        if (!*finished || !settle(**finished)) break;
    }
    if (reset_stream) stream->reset(0);
}

async::Task<CoreResult<std::shared_ptr<PipelineControls>>> start_host_pipeline(
    const DeviceContext& device, SecureLink link, std::unique_ptr<capture::ScreenCapturer> capturer,
    std::unique_ptr<input::InputSimulator> injector,
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag,
    std::shared_ptr<std::atomic<bool>> audio_flag, HostPipelineAdmission admission) {
    const auto& config = device.config();
    auto controls = std::make_shared<PipelineControls>();
    controls->peer_view_only = admission.view_only;
    controls->streams = StreamRouter::create(link.connection);
    auto area = std::make_shared<SharedDisplayArea>();
    area->display = admission.display;
    if (!area->display) {
        if (auto displays = capture::enumerate_displays(); displays && !displays->empty())
            area->display = displays->front();
    }
    controls->metrics = PipelineMetrics::create();
    controls->audio_flag = audio_flag;
    controls->connection = link.connection;
    controls->remote_fingerprint = link.secure.remote_fingerprint;

    auto ciphers = derive_channel_ciphers(link.secure.session_key, link.secure.is_initiator);
    auto [video_encryptor, input_decryptor] = std::move(link.secure.transport).split();

    if (device.audit()) {
        audit::SessionStarted started{device.fingerprint(), link.secure.remote_fingerprint, "host"};
        auto write = persist_session_audit(device, std::move(started));
        (void)co_await std::move(write);
    }

    if (admission.window) {
        // Input follows the window through a connection of its own: the capturer's belongs to
        // the capture thread.
        if (auto tracker = capture::create_window_tracker(*admission.window))
            area->window = std::move(*tracker);
        else
            log::warn(kSessionTarget,
                      fmt::format("window tracking for input failed, input goes to the display: {}",
                                  tracker.error().text()));
    }

    auto [frame_writer, frame_reader] = CapturedFrameWatch::create();
    auto backlog = std::make_shared<VideoBacklog>();
    controls->display_index =
        std::make_shared<std::atomic<uint32_t>>(admission.window ? kNoDisplayRequest
                                                : area->display  ? area->display->index
                                                                 : 0);
    auto [encoded_tx, encoded_rx] = async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
    CaptureThreadInputs capture_in{std::move(capturer),
                                   controls->paused,
                                   controls->display_index,
                                   controls->metrics,
                                   std::move(frame_writer),
                                   controls->stop.token(),
                                   frame_interval_for(config.target_fps),
                                   area,
                                   encoded_tx,
                                   config.codec,
                                   admission.emit,
                                   backlog};
    controls->threads.spawn(run_capture_thread, std::move(capture_in));

    controls->quality =
        std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(config.quality));
    controls->quality_choice = std::make_shared<std::atomic<uint8_t>>(
        config.quality_by_hand ? static_cast<uint8_t>(config.quality) : kQualityAuto);
    auto encoder = codec::create_encoder(config.codec, {0, config.quality});
    if (!encoder) {
        co_await controls->join_threads();
        co_return std::unexpected(CoreError::codec(encoder.error().text()));
    }

    controls->frame_wakeup = encoded_tx;
    controls->threads.spawn(
        run_encode_thread,
        EncodeThreadInputs{std::move(*encoder), std::move(frame_reader), controls->quality,
                           controls->metrics, controls->recording, std::move(encoded_tx),
                           static_cast<uint8_t>(config.quality), config.codec, backlog});

    // The peer controls the stream credit this waits for: bounded.
    auto open = network::open_uni(link.connection, network::StreamType::Video);
    auto bounded = async::with_timeout(std::move(open), kStreamOpenTimeout);
    auto opened = co_await std::move(bounded);
    if (!opened) {
        co_await controls->join_threads();
        co_return std::unexpected(
            CoreError::network(network::NetworkError::stream_error(
                                   fmt::format("open uni failed: no stream credit within {}s",
                                               kStreamOpenTimeout.count()))
                                   .text()));
    }
    auto video = std::move(*opened);
    if (!video) {
        // The capture and encode threads end with the stop signal.
        co_await controls->join_threads();
        co_return std::unexpected(CoreError::network(video.error().text()));
    }
    log::info(kSessionTarget, "host pipeline started (encrypted)",
              {{"codec", std::string(codec::codec_kind_name(config.codec))}});

    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn_detached(
        ex, run_host_video_sender(VideoSenderInputs{
                std::move(*video), std::move(video_encryptor), std::move(encoded_rx),
                controls->stop.token(), controls->metrics, link.connection, kVideoWriteLimit,
                backlog}));

    HostSideChannelInputs side;
    side.connection = link.connection;
    side.streams = controls->streams;
    side.stop = SessionStopSignal::from_token(controls->stop.token());
    side.input_area = [area] { return shared_input_area(*area); };
    side.clipboard_allowed = !admission.view_only;
    // A viewer that stops answering ends the session: the connection closes and the host goes
    // back to listening.
    std::weak_ptr<PipelineControls> weak = controls;
    side.on_heartbeat_timeout = [weak] {
        if (auto c = weak.lock()) c->request_stop();
    };
    side.on_stream_failed = [weak](std::string_view why) {
        if (auto c = weak.lock()) c->stream_failed(why);
    };
    side.injector = std::move(injector);
    side.input_decryptor.emplace(std::move(input_decryptor));
    side.clipboard = std::move(ciphers.clipboard);
    side.audio = std::move(ciphers.audio);
    side.cursor = std::move(ciphers.cursor);
    side.control = std::move(ciphers.control);
    side.clipboard_sync_flag = std::move(clipboard_sync_flag);
    side.audio_flag = audio_flag;
    side.audio_available = controls->audio_available;
    side.rtt_us = controls->rtt_us;
    side.quality = controls->quality;
    side.quality_choice = controls->quality_choice;
    side.emit = admission.emit;
    side.metrics = controls->metrics;
    start_host_side_channels(std::move(side), controls->threads);
    if (admission.emit)
        admission.emit(kQualityChangedEvent, quality_state_json(controls->quality->load(),
                                                                controls->quality_choice->load()));

    controls->transfer_cipher = std::move(ciphers.transfer);
    controls->transfer_recv_cipher = std::move(ciphers.transfer_recv);
    co_return controls;
}

}  // namespace vz::core
