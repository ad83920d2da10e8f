/*
 * Moves messages from a blocking producer thread to an asynchronous stream writer. The queue
 * between them is the only link: its closing tells the producer to end, and its end tells the
 * writer to finish.
 */
#include "core/frame_writer.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/session.hpp"

namespace vz::core {

bool seal_and_queue(std::string_view what, crypto::Encryptor& encryptor,
                    std::span<const uint8_t> plain, async::Sender<std::vector<uint8_t>>& out) {
    // The encryptor is the caller's and is used by reference, so its state carries over from one
    // message to the next.
    auto sealed = encryptor.encrypt(plain);
    if (!sealed) {
        log::error(kSessionTarget,
                   fmt::format("{} encrypt failed: {}", what, sealed.error().text()));
        return false;
    }
    // Blocks the calling thread while the queue is full, so it belongs on a producer thread and
    // not in a coroutine.
    if (!out.send_blocking(std::move(*sealed))) {
        log::debug(kSessionTarget, fmt::format("{} send channel closed", what));
        return false;
    }
    return true;
}

async::Task<> write_frames(std::string_view what, network::quic::SendStream send,
                           SealedFrames frames, SessionStopSignal stop) {
    for (;;) {
        auto next = frames.recv();
        auto frame = co_await unless_stopped(std::move(next), stop);
        // Empty outside means stopped, empty inside means the queue has ended.
        if (!frame || !*frame) break;
        auto write = network::write_frame(send, **frame);
        // Not wrapped in unless_stopped: a frame once begun is not cut short by the stop, which is
        // looked at between frames.
        auto written = co_await std::move(write);
        if (!written) {
            log::debug(kSessionTarget,
                       fmt::format("{} send failed: {}", what, written.error().text()));
            break;
        }
    }
    log::debug(kSessionTarget, fmt::format("{} send task exited", what));
    frames.close();
    (void)send.finish();
}

async::Task<> open_and_write_frames(std::string_view what, std::shared_ptr<StreamRouter> streams,
                                    network::StreamType type, SealedFrames frames,
                                    SessionStopSignal stop) {
    auto open = network::open_uni(streams->connection(), type);
    auto opened = co_await unless_stopped(std::move(open), stop);
    if (!opened) co_return;
    if (!*opened) {
        log::debug(kSessionTarget,
                   fmt::format("{} stream open failed: {}", what, opened->error().text()));
        co_return;
    }
    log::info(kSessionTarget, fmt::format("{} stream opened", what));
    auto write = write_frames(what, std::move(**opened), std::move(frames), std::move(stop));
    co_await std::move(write);
}

}  // namespace vz::core
