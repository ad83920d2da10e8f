/*
 * Keeps two clipboards in step over one bidirectional stream. A thread owns the clipboard monitor:
 * it writes content that came in and polls for local changes, which it encodes and seals. A setup
 * task obtains the stream, then starts a sender and a receiver task; two channels link these to
 * the thread, one for sealed frames going out and one for decoded content coming in. The sync flag
 * is read again on each poll and each received frame, so syncing can pause without closing the
 * stream.
 */
#include "core/clipboard_channel.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "clipboard/update.hpp"
#include "core/frame_writer.hpp"
#include "core/session.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace quic = network::quic;
using Frames = std::vector<uint8_t>;

namespace {

// The monitor is created, used and destroyed on this one thread. If it cannot be opened, the
// thread ends at once and drops its ends of both channels.
void run_clipboard_thread(ClipboardMonitorFactory open,
                          async::Receiver<clipboard::ClipboardContent> inbound,
                          crypto::Encryptor encryptor, std::shared_ptr<std::atomic<bool>> flag,
                          async::Sender<Frames> outbound, SessionStopSignal stop,
                          std::chrono::milliseconds interval) {
    auto monitor = open();
    if (!monitor) {
        log::warn(kSessionTarget, fmt::format("clipboard poll error: {}", monitor.error().text()));
        log::debug(kSessionTarget, "clipboard OS thread exited");
        return;
    }
    while (!stop.stopped()) {
        // Incoming content goes first: there is no poll and no sleep until the queue is empty. The
        // flag is not checked here, so content queued before syncing was switched off is still
        // written.
        if (auto content = inbound.try_recv()) {
            if (auto set = (*monitor)->set_clipboard_content(*content); !set)
                log::warn(kSessionTarget,
                          fmt::format("clipboard set failed: {}", set.error().text()));
            continue;  // what waits is written back to back
        }
        if (flag->load()) {
            auto change = (*monitor)->poll_clipboard_change();
            // The outer result tells whether the poll worked, the inner one whether anything
            // changed. A failed poll is only logged and tried again after the sleep.
            if (!change) {
                log::warn(kSessionTarget,
                          fmt::format("clipboard poll error: {}", change.error().text()));
            } else if (*change) {
                auto plain = clipboard::encode_update(clipboard::make_update(**change));
                // A refused frame ends the whole thread, so incoming content is no longer written
                // either.
                if (!seal_and_queue("clipboard", encryptor, plain, outbound)) break;
            }
        }
        // Content that arrives during this wait is written only after it, so the interval sets the
        // delay of incoming updates as well as the polling rate.
        if (stop.sleep_for(interval)) break;
    }
    log::debug(kSessionTarget, "clipboard OS thread exited");
}

async::Task<> run_clipboard_sender(quic::SendStream send, async::Receiver<Frames> frames,
                                   SessionStopSignal stop) {
    return write_frames("clipboard", std::move(send), std::move(frames), std::move(stop));
}

// Only a stop, a read error or the end of the stream ends the loop. A frame that cannot be
// decrypted or decoded costs just that one update.
async::Task<> run_clipboard_receiver(quic::RecvStream recv, crypto::Decryptor decryptor,
                                     async::Sender<clipboard::ClipboardContent> inbound,
                                     std::shared_ptr<std::atomic<bool>> flag,
                                     SessionStopSignal stop) {
    for (;;) {
        auto read = network::read_frame(recv);
        auto frame = co_await unless_stopped(std::move(read), stop);
        if (!frame) break;
        if (!*frame) {
            log::debug(kSessionTarget,
                       fmt::format("clipboard recv ended: {}", frame->error().text()));
            break;
        }
        if (!**frame) {
            log::debug(kSessionTarget, "clipboard recv stream ended");
            break;
        }
        // Frames keep being read while syncing is off, so old updates do not wait in the stream
        // and reach the clipboard once it is on again.
        if (!flag->load()) continue;
        auto plain = decryptor.decrypt(****frame);
        if (!plain) {
            log::warn(kSessionTarget,
                      fmt::format("clipboard decrypt failed: {}", plain.error().text()));
            continue;
        }
        auto update = clipboard::decode_update(*plain);
        if (!update) {
            log::warn(kSessionTarget,
                      fmt::format("clipboard protobuf decode failed: {}", update.error()));
            continue;
        }
        auto content = clipboard::content_from_update(*update);
        // An update can decode well and still yield no content; it is passed over without a log
        // line.
        if (!content) continue;
        // try_send does not wait, so a slow clipboard cannot hold up reading the stream. When the
        // queue is full, the update that just arrived is the one lost.
        if (inbound.try_send(std::move(*content)) == async::SendStatus::Full)
            log::warn(kSessionTarget, "clipboard update dropped: too many updates waiting");
    }
    recv.stop(0);
}

// The two sides must take opposite roles: the host waits for the stream and the other side opens
// it. On a stop or a failure neither transfer task is started, and the channel ends held here are
// dropped with this task.
async::Task<> run_clipboard_sync(std::shared_ptr<StreamRouter> streams,
                                 async::Sender<clipboard::ClipboardContent> inbound,
                                 crypto::Decryptor decryptor, async::Receiver<Frames> outbound,
                                 std::shared_ptr<std::atomic<bool>> flag, bool host,
                                 SessionStopSignal stop) {
    // Filled by one of the two branches, so the code after them does not depend on the role.
    quic::SendStream send;
    quic::RecvStream recv;
    if (host) {
        auto accept = streams->accept_bidi(network::StreamType::Clipboard);
        auto accepted = co_await unless_stopped(std::move(accept), stop);
        if (!accepted) co_return;
        if (!*accepted) {
            log::debug(kSessionTarget,
                       fmt::format("clipboard stream accept failed: {}", accepted->error().text()));
            co_return;
        }
        if ((*accepted)->type != network::StreamType::Clipboard) {
            log::warn(kSessionTarget, fmt::format("expected Clipboard stream, got {}",
                                                  network::to_string((*accepted)->type)));
            co_return;
        }
        send = std::move((*accepted)->send);
        recv = std::move((*accepted)->recv);
    } else {
        auto open = network::open_bidi(streams->connection(), network::StreamType::Clipboard);
        auto opened = co_await unless_stopped(std::move(open), stop);
        if (!opened) co_return;
        if (!*opened) {
            log::debug(kSessionTarget,
                       fmt::format("clipboard stream open failed: {}", opened->error().text()));
            co_return;
        }
        send = std::move((*opened)->send);
        recv = std::move((*opened)->recv);
    }
    log::info(kSessionTarget, "clipboard sync stream established");
    // Both tasks run on this task's executor and outlive it, so they take over the stream halves
    // and channel ends by move; `stop` is copied because each needs its own.
    auto ex = co_await async::asio::this_coro::executor;
    async::spawn_detached(ex, run_clipboard_sender(std::move(send), std::move(outbound), stop));
    async::spawn_detached(ex, run_clipboard_receiver(std::move(recv), std::move(decryptor),
                                                     std::move(inbound), std::move(flag), stop));
}

}  // namespace

void spawn_clipboard_sync(const async::asio::any_io_executor& ex, ClipboardSyncInputs in,
                          SessionThreads& threads) {
    if (!in.open)
        in.open = [] { return clipboard::create_monitor(clipboard::ClipboardImageFormat::Png); };
    // The channels run in opposite directions: the thread holds the sender of the first and the
    // receiver of the second, the stream tasks the other ends.
    auto [out_tx, out_rx] = async::make_channel<Frames>(kClipboardOutQueue);
    auto [in_tx, in_rx] = async::make_channel<clipboard::ClipboardContent>(kClipboardInQueue);
    // The flag and the stop signal are copied because the thread started below needs them too,
    // while the decryptor goes to the stream side alone and the encryptor to the thread alone.
    async::spawn_detached(ex,
                          run_clipboard_sync(in.streams, std::move(in_tx), std::move(in.decryptor),
                                             std::move(out_rx), in.sync_flag, in.host, in.stop));
    threads.spawn(run_clipboard_thread, std::move(in.open), std::move(in_rx),
                  std::move(in.encryptor), in.sync_flag, std::move(out_tx), in.stop,
                  in.poll_interval);
}

}  // namespace vz::core
