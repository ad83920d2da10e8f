/*
 * Starts the side tasks of an established session, once for the host and once for the viewer. A
 * channel starts only when its transport or decryptor is present, so an absent optional switches
 * that channel off without an error. Both functions first settle the executor, the stream router
 * and the round-trip counter, because the tasks started afterwards share them. Coroutines are
 * detached and watch the stop signal, while OS threads go into the caller's SessionThreads so that
 * they can be joined.
 */
#include "core/host_side_channels.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/auto_quality.hpp"
#include "core/session.hpp"
#include "core/viewer_side_channels.hpp"

namespace vz::core {

void start_host_side_channels(HostSideChannelInputs in, SessionThreads& threads) {
    auto ex = in.executor ? in.executor : async::Runtime::shared().executor();
    auto streams = in.streams ? in.streams : StreamRouter::create(in.connection);
    // Filled in before any task starts: heartbeat and automatic quality each copy this pointer and
    // must end up with the same counter.
    if (!in.rtt_us) in.rtt_us = std::make_shared<std::atomic<uint64_t>>(0);

    if (in.input_decryptor) {
        std::unique_ptr<input::InputSimulator> injector = std::move(in.injector);
        // The receiver is given an injector object even when the caller supplied none; input is
        // then still received and decrypted but has no effect.
        if (!injector) injector = std::make_unique<input::NoopInputSimulator>();
        async::spawn_detached(ex, run_host_input_receiver(HostInputReceiverInputs{
                                      streams, std::move(injector), std::move(*in.input_decryptor),
                                      in.input_area, in.stop, in.on_stream_failed}));
    }

    if (in.clipboard && in.clipboard_allowed && in.clipboard_sync_flag) {
        // Splitting consumes the transport, although the optional still tests as engaged
        // afterwards, so it must not be used again. Clipboard data flows both ways, so both halves
        // are handed on.
        auto [enc, dec] = std::move(*in.clipboard).split();
        spawn_clipboard_sync(
            ex, ClipboardSyncInputs{streams, std::move(enc), std::move(dec), in.clipboard_sync_flag,
                                    true, in.stop, in.devices.clipboard},
            threads);
    }

    if (in.audio && in.audio_flag) {
        // Audio only leaves the host, so the decrypting half is dropped at the end of this block.
        auto [enc, unused] = std::move(*in.audio).split();
        auto [tx, rx] = async::make_channel<std::vector<uint8_t>>(kAudioSendQueue);
        // The capture thread owns the encryptor and the sending end of the queue; the detached
        // task below takes the buffers out and writes them to the stream.
        threads.spawn(run_audio_capture_thread,
                      AudioCaptureInputs{in.devices.audio_capture, std::move(enc), in.audio_flag,
                                         std::move(tx), in.stop, in.audio_available});
        async::spawn_detached(ex, run_audio_sender(streams, std::move(rx), in.stop));
    }

    if (in.cursor) {
        auto [enc, unused] = std::move(*in.cursor).split();
        auto [tx, rx] = async::make_channel<std::vector<uint8_t>>(kCursorQueue);
        threads.spawn(
            run_cursor_capture_thread,
            CursorCaptureInputs{in.devices.cursor, std::move(enc), std::move(tx), in.stop});
        async::spawn_detached(ex, run_cursor_sender(streams, std::move(rx), in.stop));
    }

    if (in.control) {
        auto [enc, dec] = std::move(*in.control).split();
        spawn_heartbeat(ex, HeartbeatInputs{streams, std::move(enc), std::move(dec), in.rtt_us,
                                            true, in.stop, in.on_heartbeat_timeout, in.heartbeat});
    }

    // Needs both the preset to adjust and the metrics to judge by; with either missing, no
    // controller is created.
    if (in.quality && in.metrics) {
        auto controller = QualityController::create(in.quality, std::chrono::steady_clock::now(),
                                                    in.quality_choice);
        AutoQualityInputs quality;
        quality.controller = std::move(controller);
        quality.rtt_us = in.rtt_us;
        quality.metrics = in.metrics;
        quality.stop = in.stop;
        if (in.emit) {
            // The lambda outlives `in`, so it holds its own copies. The choice is read at each
            // change, not once here, so an event carries the current one, or kQualityAuto when
            // there is no choice cell.
            quality.on_change = [emit = in.emit, choice = in.quality_choice](uint8_t now) {
                emit(kQualityChangedEvent,
                     quality_state_json(now, choice ? choice->load() : kQualityAuto));
            };
        }
        // Has to come before the move below, which gives `quality` away.
        apply_test_quality_period(quality);
        async::spawn_detached(ex, adjust_quality(std::move(quality)));
    }
}

// Mirrors the host side: audio and cursor keep the decrypting half here, and the role flag passed
// to clipboard and heartbeat is false instead of true.
void start_viewer_side_channels(ViewerSideChannelInputs in, SessionThreads& threads) {
    auto ex = in.executor ? in.executor : async::Runtime::shared().executor();
    auto streams = in.streams ? in.streams : StreamRouter::create(in.connection);
    if (!in.rtt_us) in.rtt_us = std::make_shared<std::atomic<uint64_t>>(0);

    if (in.clipboard && in.clipboard_sync_flag) {
        auto [enc, dec] = std::move(*in.clipboard).split();
        spawn_clipboard_sync(
            ex, ClipboardSyncInputs{streams, std::move(enc), std::move(dec), in.clipboard_sync_flag,
                                    false, in.stop, in.devices.clipboard},
            threads);
    }
    if (in.audio && in.audio_flag) {
        auto [unused, dec] = std::move(*in.audio).split();
        spawn_audio_playback(ex, AudioPlaybackInputs{streams, std::move(dec), in.audio_flag,
                                                     in.devices.audio_player, in.stop},
                             threads);
    }
    if (in.cursor) {
        auto [unused, dec] = std::move(*in.cursor).split();
        async::spawn_detached(ex, run_cursor_receiver(streams, std::move(dec), in.emit, in.stop));
    }
    if (in.control) {
        auto [enc, dec] = std::move(*in.control).split();
        spawn_heartbeat(ex, HeartbeatInputs{streams, std::move(enc), std::move(dec), in.rtt_us,
                                            false, in.stop, in.on_heartbeat_timeout, in.heartbeat});
    }
}

}  // namespace vz::core
