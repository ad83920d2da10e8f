#pragma once
// What a viewer session hands to its side channels: clipboard, audio playback, cursor receiver
// and heartbeat. The viewer's start calls start_viewer_side_channels once its video pipeline
// runs (after it has taken the host's video stream).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/lock.hpp"
#include "core/host_side_channels.hpp"

namespace vz::core {

struct ViewerSideChannelInputs {
    network::quic::Connection connection;
    std::shared_ptr<StreamRouter> streams;  // made from `connection` when empty
    std::optional<crypto::SecureTransport> clipboard;
    std::optional<crypto::SecureTransport> audio;
    std::optional<crypto::SecureTransport> cursor;
    std::optional<crypto::SecureTransport> control;
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    std::shared_ptr<std::atomic<uint64_t>> rtt_us;
    EventEmitter emit;  // "cursor-update"
    SessionStopSignal stop;
    std::function<void()> on_heartbeat_timeout;  // the host stopped answering
    HeartbeatTimings heartbeat;
    SideChannelDevices devices;
    async::asio::any_io_executor executor;
};

// Starts clipboard, audio playback, cursor receiver and heartbeat, in this order; the OS threads
// join `threads`.
VZ_SPAWNS void start_viewer_side_channels(ViewerSideChannelInputs inputs, SessionThreads& threads);

}  // namespace vz::core
