#pragma once
// What a host session hands to its input receiver and its side channels (clipboard, audio,
// cursor, heartbeat, automatic quality). start_host_pipeline calls start_host_side_channels
// once the video sender runs.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/json.hpp"
#include "core/audio_channel.hpp"
#include "core/clipboard_channel.hpp"
#include "core/cursor_channel.hpp"
#include "core/heartbeat.hpp"
#include "core/input_channel.hpp"
#include "core/metrics.hpp"
#include "core/session_threads.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"
#include "input/injector.hpp"
#include "network/quic/engine.hpp"

// GCC 12 misreads the frame allocation of large coroutines (asio's awaitable frames bring their own
// operator new and delete) as a mismatched pair; the session starts that build these inputs are
// such coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::core {

// The platform pieces the side channels use; each empty one means the platform default.
struct SideChannelDevices {
    CursorSampleFn cursor;              // host
    AudioCaptureFactory audio_capture;  // host
    AudioPlayerFactory audio_player;    // viewer
    ClipboardMonitorFactory clipboard;  // both
};

struct HostSideChannelInputs {
    network::quic::Connection connection;
    // Routes the viewer's streams to the tasks by type; made from `connection` when empty.
    std::shared_ptr<StreamRouter> streams;
    std::unique_ptr<input::InputSimulator> injector;  // does nothing for a "viewonly" peer
    std::optional<crypto::Decryptor> input_decryptor;
    std::optional<crypto::SecureTransport> clipboard;
    std::optional<crypto::SecureTransport> audio;
    std::optional<crypto::SecureTransport> cursor;
    std::optional<crypto::SecureTransport> control;
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    std::shared_ptr<std::atomic<bool>> audio_available;  // set false when capture cannot run
    std::shared_ptr<std::atomic<uint64_t>> rtt_us;
    std::shared_ptr<std::atomic<uint8_t>> quality;
    // The person's choice of quality (automatic when empty): the ceiling of automatic quality.
    std::shared_ptr<std::atomic<uint8_t>> quality_choice;
    std::shared_ptr<PipelineMetrics> metrics;
    // Events for the user interface ("quality-changed" when automatic quality moves the preset).
    std::function<void(std::string_view, const json::Json&)> emit;

    // The session's end: every thread and task of the side channels ends with it.
    SessionStopSignal stop;
    // Where the shared display or window lies, asked per input event.
    InputAreaSource input_area;
    // False for a "viewonly" peer: no clipboard is synchronised with it.
    bool clipboard_allowed = true;
    // Called when the viewer stops answering the heartbeat; ends the session.
    std::function<void()> on_heartbeat_timeout;
    // Called when the input stream fails (its error); ends the session with that reason.
    std::function<void(std::string_view)> on_stream_failed;
    HeartbeatTimings heartbeat;
    SideChannelDevices devices;
    // Where the tasks run; the shared runtime when empty.
    async::asio::any_io_executor executor;
};

// Starts the input receiver, then clipboard, audio, cursor, heartbeat and automatic quality.
// None of them can make the start fail; a piece that cannot start ends by itself. The OS threads
// join `threads`, whose owner ends them with `stop` and joins them.
VZ_SPAWNS void start_host_side_channels(HostSideChannelInputs inputs, SessionThreads& threads);

}  // namespace vz::core
