#pragma once
// Bodies of the recording IPC commands. The caller holds the application state's lock for the
// whole call and hands in the recording slot and whether the connection status is `Connected`.
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/recording.hpp"

namespace vz::desktop::commands {

// Receives a web-view event (name, payload).
using RecordingEventSink =
    std::function<void(std::string_view event, const vz::json::Json& payload)>;

struct RecordingCommandOptions {
    core::RecorderOptions recorder;
    // The running pipeline's frame-recorder slot: filled by start_recording, emptied by
    // stop_recording, so encoded pictures reach the recording between its two markers.
    core::FrameRecorderSlot frame_slot;
    // When set: "session_recording_started" (payload: the path) after a start and
    // "session_recording_stopped" (payload: the RecordingInfo) after a stop.
    RecordingEventSink emit;
    // When set: "session_recording_failed" (payload: the RecordingInfo, with its error) when a
    // write fails and so ends the recording; from the writer's thread.
    RecordingEventSink emit_failure;
};

// start_recording: the file's path as a JSON string, or "Recording already in progress",
// "No active session to record", "Failed to start recording: {}".
Result<vz::json::Json> start_recording(core::RecordingSlot& slot, bool session_connected,
                                       const RecordingCommandOptions& options = {});

// stop_recording: the final RecordingInfo, or null when nothing records. Never fails. Waits for the
// writer to write what was queued, so the answer tells what the file holds. A recording whose
// writer failed stays in the slot, shown stopped with its error, until stop_recording takes it
// (or start_recording replaces it).
vz::json::Json stop_recording(core::RecordingSlot& slot,
                              const RecordingCommandOptions& options = {});

// get_recording_status: the RecordingInfo of the running recording, or null. Never fails.
vz::json::Json get_recording_status(const core::RecordingSlot& slot);

}  // namespace vz::desktop::commands
