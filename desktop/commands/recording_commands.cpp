/*
 * Moves a recording into and out of its slot. A start creates the recorder, writes the start
 * marker, attaches it to the pipeline and only then fills the slot; a stop empties the slot first,
 * then marks, stops, detaches and waits for the writer before it reports. An occupied slot is what
 * makes a second start fail, unless the recording in it has failed.
 */
#include "base/lock.hpp"
#include "desktop/commands/recording_commands.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {
// How long a stop waits for the writer to put what was queued into the file.
constexpr std::chrono::milliseconds kWriterFinishLimit{10'000};
}  // namespace

Result<Json> start_recording(core::RecordingSlot& slot, bool session_connected,
                             const RecordingCommandOptions& options) {
    // A recording that its writer ended (the disk filled) is over: a new one may start.
    if (slot && slot->failed()) slot.reset();
    if (slot) return vz::fail("Recording already in progress");
    if (!session_connected) return vz::fail("No active session to record");

    // A copy, because the caller's options are const and the failure callback may have to be
    // added.
    core::RecorderOptions recorder_options = options.recorder;
    // A callback the caller has already set is kept. The lambda copies the emitter, because it can
    // run after `options` is gone.
    if (options.emit_failure && !recorder_options.on_failure)
        recorder_options.on_failure = [emit = options.emit_failure](const core::RecordingInfo& i) {
            vz::log::warn(kCommandsTarget, "session recording stopped: " + i.error,
                          {{"path", i.path}, {"frames", i.frame_count}});
            emit("session_recording_failed", i.to_json());
        };
    auto recorder = core::Recorder::start(recorder_options);
    if (!recorder) return vz::fail("Failed to start recording: " + recorder.error().message);
    // Written before the recorder is attached, so that no picture can come ahead of the start
    // marker.
    recorder->write_marker(core::kRecordingStartMarker);
    // Read now, because the recorder is moved into the slot below; the log, the event and the
    // answer share this text.
    std::string path = vz::utf8::lossy(recorder->path().native());
    if (options.frame_slot) {
        vz::Lock lock(options.frame_slot->mutex);
        options.frame_slot->attach(recorder->frame_recorder());
    }
    slot.emplace(std::move(*recorder));

    vz::log::info(kCommandsTarget, "session recording started", {{"path", path}});
    if (options.emit) options.emit("session_recording_started", Json(path));
    return Json(path);
}

Json stop_recording(core::RecordingSlot& slot, const RecordingCommandOptions& options) {
    // A second stop finds the slot empty and answers null, with no log line and no event.
    if (!slot) return Json(nullptr);
    core::Recorder recorder = std::move(*slot);
    // Moving the recorder out leaves the optional engaged, so without this reset the next start
    // would still find the slot taken.
    slot.reset();

    recorder.write_marker(core::kRecordingStopMarker);
    recorder.stop();
    if (options.frame_slot) {
        // The pipeline shares this slot, so the recorder is attached and detached only under the
        // slot's own mutex.
        vz::Lock lock(options.frame_slot->mutex);
        options.frame_slot->recorder.reset();
    }
    // The answer tells what the file holds: what was queued is written first.
    if (!recorder.finish(kWriterFinishLimit))
        vz::log::warn(kCommandsTarget, "recording writer still busy at stop",
                      {{"path", vz::utf8::lossy(recorder.path().native())}});
    // Taken after the wait, so the figures include what the writer finished meanwhile. If the 10
    // seconds ran out, the answer is still sent, with the figures as they stand.
    core::RecordingInfo info = recorder.info();
    vz::log::info(kCommandsTarget, "session recording stopped",
                  {{"path", info.path}, {"frames", info.frame_count}});
    Json result = info.to_json();
    if (options.emit) options.emit("session_recording_stopped", result);
    return result;
}

Json get_recording_status(const core::RecordingSlot& slot) {
    if (!slot) return Json(nullptr);
    return slot->info().to_json();
}

}  // namespace vz::desktop::commands
