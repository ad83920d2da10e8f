#pragma once
// Bodies of the session-control commands that need no running transport: status, disconnect,
// chat log, active sessions, switches and system information.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

using ipc::Args;
using ipc::CommandContext;
using ipc::CommandResult;

CommandResult get_system_info(CommandContext&, Args&);
async::Task<CommandResult> get_device_info(CommandContext&, Args&);
async::Task<CommandResult> get_connection_status(CommandContext&, Args&);
async::Task<CommandResult> stop_host(CommandContext&, Args&);
async::Task<CommandResult> disconnect(CommandContext&, Args&);
async::Task<CommandResult> send_chat_message(CommandContext&, Args&);
async::Task<CommandResult> get_chat_messages(CommandContext&, Args&);
async::Task<CommandResult> list_active_sessions(CommandContext&, Args&);
async::Task<CommandResult> get_active_session_id(CommandContext&, Args&);
async::Task<CommandResult> switch_active_session(CommandContext&, Args&);
async::Task<CommandResult> disconnect_session(CommandContext&, Args&);
async::Task<CommandResult> kick_viewer(CommandContext&, Args&);
async::Task<CommandResult> toggle_clipboard_sync(CommandContext&, Args&);
async::Task<CommandResult> get_clipboard_sync_enabled(CommandContext&, Args&);
async::Task<CommandResult> toggle_audio(CommandContext&, Args&);
async::Task<CommandResult> get_audio_enabled(CommandContext&, Args&);
// False while a session runs whose host could not start its audio capture (or lost its device).
async::Task<CommandResult> get_audio_available(CommandContext&, Args&);
async::Task<CommandResult> get_pipeline_metrics(CommandContext&, Args&);
async::Task<CommandResult> confirm_host_fingerprint(CommandContext&, Args&);

// Waits until what an ended session and registration held is given back: every step of its
// attempt has returned, the host's port is free and the rendezvous server has seen the
// registration's connection close. Each wait is bounded: a session that does not let go in
// time is left to finish on its own, and the answer is an error that says so.
async::Task<std::expected<void, std::string>> await_release(
    std::shared_ptr<core::Session> ended, async::Receiver<std::monostate> signaling_ended);

}  // namespace vz::desktop::commands
