#include "base/lock.hpp"
#include "desktop/commands/recording_commands.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {}

Result<Json> start_recording(core::RecordingSlot& slot, bool session_connected,
                             const RecordingCommandOptions& options) {
    if (slot) return vz::fail("Recording already in progress");
    if (!session_connected) return vz::fail("No active session to record");

    auto recorder = core::Recorder::start(options.recorder);
    if (!recorder) return vz::fail("Failed to start recording: " + recorder.error().message);
    recorder->write_marker(core::kRecordingStartMarker);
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
    if (!slot) return Json(nullptr);
    core::Recorder recorder = std::move(*slot);
    slot.reset();

    recorder.write_marker(core::kRecordingStopMarker);
    core::RecordingInfo info = recorder.info();
    recorder.stop();
    if (options.frame_slot) {
        vz::Lock lock(options.frame_slot->mutex);
        options.frame_slot->recorder.reset();
    }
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
