/*
 * Builds the list of commands that the Dispatcher looks up by name. An entry pairs the exact name
 * the frontend sends with the argument specs, decoded in the listed order before the body runs,
 * and with the body itself. The helper used for an entry decides how it runs: at_once on the
 * calling thread, task as a detached task, in_order as a task that first waits for the turns of
 * the in-order commands written before it. The bodies come from the command headers, and two
 * ready-made tables are appended at the end.
 */
#include "desktop/commands/connect_commands.hpp"
#include "desktop/commands/control_commands.hpp"
#include "desktop/commands/device_commands.hpp"
#include "desktop/commands/host_commands.hpp"
#include "desktop/commands/record_commands.hpp"
#include "desktop/commands/rendezvous_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/store_commands.hpp"
#include "desktop/commands/support_commands.hpp"
#include "desktop/commands/transfer_commands.hpp"
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::ipc {

namespace {

// Pointers to the builder functions, so that each row below reads as its kind, name, arguments and
// body.
constexpr auto task = task_command;
constexpr auto in_order = in_order_command;
// Filling at_once is what makes Dispatcher::invoke answer before it returns. The argument list
// stays empty, so such a body gets no decoded values.
Command at_once(std::string name, SyncBody body) {
    return Command{std::move(name), {}, std::move(body), nullptr};
}

using T = ArgType;

}  // namespace

std::vector<Command> command_table() {
    namespace c = commands;
    // The order of the rows does not decide when a command runs: the Dispatcher moves them into a
    // map keyed by name.
    std::vector<Command> t;
    t.push_back(at_once("get_system_info", c::get_system_info));
    t.push_back(task("get_device_info", {}, c::get_device_info));
    t.push_back(task("get_connection_status", {}, c::get_connection_status));
    // In order because these commands depend on each other: a stop_host written after start_host
    // begins only once start_host has given up its turn.
    t.push_back(in_order("start_host", {{"quality", T::Text}, {"port", T::U16},
                                        {"displayIndex", T::OptU32}, {"windowHandle", T::OptI64}},
                         c::start_host));
    t.push_back(in_order("stop_host", {}, c::stop_host));
    t.push_back(in_order("connect_to_peer", {{"addr", T::Text}}, c::connect_to_peer));
    t.push_back(in_order("disconnect", {}, c::disconnect));
    // A plain task has no turn, so the dispatcher starts it without waiting for earlier commands.
    t.push_back(task("send_input", {{"params", T::InputParams}}, c::send_input));
    t.push_back(in_order("confirm_fingerprint", {{"accepted", T::Bool}}, c::confirm_fingerprint));
    t.push_back(in_order("confirm_host_fingerprint", {{"accepted", T::Bool}}, c::confirm_host_fingerprint));
    t.push_back(task("get_pipeline_metrics", {}, c::get_pipeline_metrics));
    t.push_back(task("toggle_clipboard_sync", {{"enabled", T::Bool}}, c::toggle_clipboard_sync));
    t.push_back(task("get_clipboard_sync_enabled", {}, c::get_clipboard_sync_enabled));
    t.push_back(task("switch_display", {{"displayIndex", T::U32}}, c::switch_display));
    t.push_back(task("set_quality", {{"quality", T::Text}}, c::set_quality));
    t.push_back(task("get_quality", {}, c::get_quality));
    t.push_back(task("get_quality_state", {}, c::get_quality_state));
    t.push_back(task("send_chat_message", {{"content", T::Text}}, c::send_chat_message));
    t.push_back(task("get_chat_messages", {}, c::get_chat_messages));
    t.push_back(task("toggle_audio", {{"enabled", T::Bool}}, c::toggle_audio));
    t.push_back(task("get_audio_enabled", {}, c::get_audio_enabled));
    t.push_back(task("get_audio_available", {}, c::get_audio_available));
    t.push_back(task("pause_session", {}, c::pause_session));
    t.push_back(task("resume_session", {}, c::resume_session));
    t.push_back(task("list_active_sessions", {}, c::list_active_sessions));
    t.push_back(task("get_active_session_id", {}, c::get_active_session_id));
    t.push_back(task("switch_active_session", {{"id", T::Text}}, c::switch_active_session));
    t.push_back(task("disconnect_session", {{"id", T::Text}}, c::disconnect_session));
    t.push_back(task("kick_viewer", {{"viewerId", T::Text}}, c::kick_viewer));
    // Runs inside invoke, so the caller is held until the answer is made.
    t.push_back(at_once("list_displays", c::list_displays));
    t.push_back(at_once("list_windows", c::list_windows));
    t.push_back(task("register_with_server", {{"serverAddr", T::OptText}}, c::register_with_server));
    t.push_back(in_order("connect_via_id", {{"connectionId", T::Text}, {"serverAddr", T::OptText}},
                         c::connect_via_id));
    t.push_back(in_order("connect_support_session",
                         {{"connectionId", T::Text}, {"serverAddr", T::OptText}},
                         c::connect_support_session));
    t.push_back(task("wake_on_lan", {{"mac", T::Text}, {"broadcast", T::OptText}}, c::wake_on_lan));
    t.push_back(task("generate_invite_link", {}, c::generate_invite_link));
    t.push_back(task("send_file", {{"path", T::Text}}, c::send_file));
    t.push_back(task("respond_file_transfer", {{"transferId", T::Text}, {"accepted", T::Bool}},
                     c::respond_file_transfer));
    t.push_back(task("cancel_file_transfer", {{"transferId", T::Text}}, c::cancel_file_transfer));
    t.push_back(task("get_transfer_progress", {}, c::get_transfer_progress));
    // These rows share one set of names with the rows above: for a repeated name the Dispatcher's
    // emplace keeps the row that came first.
    for (auto& c : commands::store_command_table()) t.push_back(std::move(c));
    for (auto& c : commands::record_command_table()) t.push_back(std::move(c));
    return t;
}

}  // namespace vz::desktop::ipc
