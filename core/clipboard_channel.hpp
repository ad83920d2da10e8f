#pragma once
// The clipboard channel, the same on both peers: a thread polls the local clipboard every 250 ms
// and seals every change as a ClipboardUpdate for the Clipboard stream (opened by the viewer,
// accepted by the host); received updates are written into the local clipboard by that same
// thread. The thread's one monitor remembers the digest of the content last seen or written, so
// a content received from the peer is never sent back (no echo) and an unchanged clipboard sends
// nothing. Both directions of a side are gated by its clipboard-sync switch.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "base/async.hpp"
#include "clipboard/monitor.hpp"
#include "core/session_threads.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"

namespace vz::core {

inline constexpr size_t kClipboardOutQueue = 8;
// Received contents waiting for the clipboard thread; more than this are dropped (each may be up
// to a whole frame, 16 MiB).
inline constexpr size_t kClipboardInQueue = 8;

using ClipboardMonitorFactory = std::function<
    std::expected<std::unique_ptr<clipboard::ClipboardMonitor>, clipboard::ClipboardError>()>;

struct ClipboardSyncInputs {
    std::shared_ptr<StreamRouter> streams;
    crypto::Encryptor encryptor;  // clipboard channel
    crypto::Decryptor decryptor;
    std::shared_ptr<std::atomic<bool>> sync_flag;
    bool host = false;  // the host accepts the stream, the viewer opens it
    SessionStopSignal stop;
    ClipboardMonitorFactory open;  // clipboard::create_monitor (PNG) when empty
    std::chrono::milliseconds poll_interval{250};
};

// Starts the stream task and the clipboard thread (one of `threads`) and returns at once.
VZ_SPAWNS void spawn_clipboard_sync(const async::asio::any_io_executor& ex, ClipboardSyncInputs in,
                          SessionThreads& threads);

}  // namespace vz::core
