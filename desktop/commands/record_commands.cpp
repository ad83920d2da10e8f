/*
 * Connects the recording and audit command names to the functions that do the work, turning IPC
 * arguments into plain values and results into answers. The recording bodies hold the application
 * state's lock for their whole run, because the recording slot lives in that state. The audit
 * bodies take no lock and leave the state alone. Callers reach all of this through the table at
 * the end.
 */
#include "desktop/commands/record_commands.hpp"

#include "desktop/commands/audit_commands.hpp"
#include "desktop/commands/recording_commands.hpp"

namespace vz::desktop::commands {

namespace {
using async::Task;
using ipc::Args;
using ipc::ArgSpec;
using ipc::ArgType;
using ipc::CommandContext;
using ipc::CommandResult;
using json::Json;

using ipc::task_command;
using ipc::to_answer;

// Gathers what a recording needs from the locked state. Without a session, or while the session
// has no controls, frame_slot stays empty and no pictures are attached. `emit` is left unset, so
// start and stop are told by their answers alone.
RecordingCommandOptions recording_options(const AppState& s,
                                          std::shared_ptr<ipc::EventSink> events = {}) {
    RecordingCommandOptions o;
    // A recording that its disk ends tells the page why.
    if (events)
        o.emit_failure = [events](std::string_view name, const Json& payload) {
            // The sink is captured by value, which keeps it alive for a failure that comes long
            // after the start command has returned.
            events->emit(name, payload);
        };
    o.recorder.recordings_dir = s.data_dir / "recordings";
    // A recording holds the running session's video (host or viewer).
    if (s.session)
        if (auto controls = s.session->controls()) o.frame_slot = controls->recording;
    return o;
}

Task<CommandResult> start_recording_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    // Listening does not count as connected: a host still waiting for its viewer has nothing to
    // record.
    bool connected = state->connection_status.is(ConnectionStatus::Kind::Connected);
    co_return to_answer(
        start_recording(state->recording, connected, recording_options(*state, ctx.events)));
}

Task<CommandResult> stop_recording_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    // No event sink is passed, since the recorder got its failure callback when it started. The
    // lock stays held while stop_recording waits for the writer.
    co_return stop_recording(state->recording, recording_options(*state));
}

Task<CommandResult> get_recording_status_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return get_recording_status(state->recording);
}

Task<CommandResult> get_audit_events_body(CommandContext&, Args& args) {
    auto limit = args.get_opt_int("limit");
    // A missing limit stays empty instead of becoming 0, so get_audit_events can tell "no limit
    // given" from a limit of 0.
    std::optional<uint64_t> max;
    if (limit) max = static_cast<uint64_t>(*limit);
    co_return to_answer(get_audit_events(max, args.get_opt_text("eventTypeFilter")));
}

Task<CommandResult> export_audit_csv_body(CommandContext&, Args& args) {
    co_return to_answer(export_audit_csv(args.get_text("outputPath")));
}

Task<CommandResult> clear_audit_log_body(CommandContext&, Args&) {
    co_return to_answer(clear_audit_log());
}

}  // namespace

// The argument names listed here must be the ones the bodies read, such as "outputPath" in
// export_audit_csv_body; renaming one means changing both places.
std::vector<ipc::Command> record_command_table() {
    using T = ArgType;
    std::vector<ipc::Command> t;
    t.push_back(task_command("start_recording", {}, start_recording_body));
    t.push_back(task_command("stop_recording", {}, stop_recording_body));
    t.push_back(task_command("get_recording_status", {}, get_recording_status_body));
    t.push_back(task_command("get_audit_events",
                             {{"limit", T::OptU32}, {"eventTypeFilter", T::OptText}},
                             get_audit_events_body));
    t.push_back(task_command("export_audit_csv", {{"outputPath", T::Text}}, export_audit_csv_body));
    t.push_back(task_command("clear_audit_log", {}, clear_audit_log_body));
    return t;
}

}  // namespace vz::desktop::commands
