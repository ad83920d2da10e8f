/*
 * Samples the pointer on the host and turns the received frames into events on the viewer. The
 * capture thread compares each sample with the last one it queued, encodes a changed one and hands
 * it to seal_and_queue; the sender task drains that same queue onto the Cursor stream. On the
 * other side the receiver decrypts, decodes and emits frame by frame. Stop signals are looked at
 * around each wait, so both ends finish with the session.
 */
#include "core/cursor_channel.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/capture.hpp"
#include "core/frame_writer.hpp"
#include "core/session.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace {
// A still pointer is looked at this often anyway: a warp moves it without an event, and the stop
// is seen.
constexpr auto kStillSample = std::chrono::milliseconds(250);
}  // namespace

void run_cursor_capture_thread(CursorCaptureInputs in) {
    // The thread's own sampler (on X11 a display connection of its own), made on first use and
    // let go of here before the thread ends, not among the thread's exit-time destructors.
    std::unique_ptr<capture::CursorSampler> sampler;
    // The default wait is installed only together with the default sampler, because it waits on
    // that very sampler; a caller's own wait_change is kept.
    if (!in.sample) {
        in.sample = [&sampler]() -> capture::CaptureResult<capture::CursorSample> {
            // A failed creation leaves the pointer null, so the next call tries again.
            if (!sampler) {
                auto made = capture::create_cursor_sampler();
                if (!made) return std::unexpected(made.error());
                sampler = std::move(*made);
            }
            return sampler->sample();
        };
        if (!in.wait_change)
            in.wait_change = [&sampler](std::chrono::milliseconds limit) {
                // Without a sampler there is nothing to wait on, so this reports a change at once
                // and the loop goes on to retry the creation.
                return !sampler || sampler->wait_for_change(limit);
            };
    }
    if (!in.wait_change) in.wait_change = [](std::chrono::milliseconds) { return true; };
    std::optional<capture::CursorSample> previous;
    bool first = true;
    while (!in.stop.stopped()) {
        if (!first) {
            // At most one sample a period; after that, the next one waits for a sign of change.
            if (in.stop.sleep_for(in.period)) break;
            (void)in.wait_change(kStillSample);
            if (in.stop.stopped()) break;
        }
        // Cleared before sampling, so a failed first sample is also followed by the regular wait.
        first = false;
        auto sample = in.sample();
        if (!sample) {
            log::warn(kSessionTarget,
                      fmt::format("cursor capture failed: {}", sample.error().text()));
            // Added to the period: with no sampler yet, a failing creation is retried about every
            // 100 + 16 = 116 ms by default, which bounds the warnings too.
            if (in.stop.sleep_for(std::chrono::milliseconds(100))) break;
            continue;
        }
        // With no previous sample the first one is sent even if the pointer never moves, which
        // gives the viewer its starting state.
        if (previous && *previous == *sample) continue;
        auto frame = encode_cursor_frame(*sample);
        if (!seal_and_queue("cursor", in.encryptor, frame, in.out)) break;
        // Set only after queueing, so it holds what was last handed to the sender.
        previous = *sample;
    }
    sampler.reset();
    log::debug(kSessionTarget, "cursor capture thread exited");
}

async::Task<> run_cursor_sender(std::shared_ptr<StreamRouter> streams,
                                async::Receiver<std::vector<uint8_t>> frames,
                                SessionStopSignal stop) {
    // Not a coroutine itself: it passes on the task of open_and_write_frames. The channel name is
    // a literal, so the view stays valid while that task is suspended.
    return open_and_write_frames("cursor", std::move(streams), network::StreamType::Cursor,
                                 std::move(frames), std::move(stop));
}

async::Task<> run_cursor_receiver(std::shared_ptr<StreamRouter> streams,
                                  crypto::Decryptor decryptor, EventEmitter emit,
                                  SessionStopSignal stop) {
    auto accept = streams->accept_uni(network::StreamType::Cursor);
    // The outer result is empty when the stop came first; the inner one holds the stream or the
    // accept error.
    auto accepted = co_await unless_stopped(std::move(accept), stop);
    if (!accepted) co_return;
    if (!*accepted) {
        log::debug(kSessionTarget,
                   fmt::format("cursor stream accept failed: {}", accepted->error().text()));
        co_return;
    }
    if ((*accepted)->type != network::StreamType::Cursor) {
        log::warn(kSessionTarget, fmt::format("expected Cursor stream, got {}",
                                              network::to_string((*accepted)->type)));
        co_return;
    }
    auto recv = std::move((*accepted)->recv);
    log::info(kSessionTarget, "cursor stream accepted");
    for (;;) {
        auto read = network::read_frame(recv);
        auto frame = co_await unless_stopped(std::move(read), stop);
        // Three layers are peeled in turn: stopped, read error, end of stream. Only then is there
        // a payload to decrypt.
        if (!frame) break;
        if (!*frame) {
            log::debug(kSessionTarget, fmt::format("cursor recv ended: {}", frame->error().text()));
            break;
        }
        if (!**frame) {
            log::debug(kSessionTarget, "cursor stream ended");
            break;
        }
        auto plain = decryptor.decrypt(****frame);
        if (!plain) {
            log::warn(kSessionTarget,
                      fmt::format("cursor decrypt failed: {}", plain.error().text()));
            // A frame that fails to decrypt or decode is skipped and the stream goes on, since a
            // later frame carries the whole pointer state again.
            continue;
        }
        auto update = decode_cursor_frame(*plain);
        if (!update) {
            log::warn(kSessionTarget,
                      fmt::format("cursor frame too small: {} bytes", plain->size()));
            continue;
        }
        // Without an emitter the frames are still read and dropped.
        if (emit) emit("cursor-update", cursor_update_json(*update));
    }
    log::debug(kSessionTarget, "cursor receive task exited");
    recv.stop(0);
}

}  // namespace vz::core
