/*
 * Connects the store commands to the application state and lists them in a table with their
 * argument types. A body reads its arguments, refuses bad ones, then takes the state's lock and
 * hands the guarded record and its file path to the store's own function. That lock is held until
 * the answer is made, so two commands cannot interleave on one record. The history bodies differ:
 * they work from a file path alone and take no lock here.
 */
#include "desktop/commands/store_commands.hpp"

#include <optional>

#include "desktop/commands/history_commands.hpp"
#include "desktop/commands/settings_commands.hpp"
#include "desktop/commands/trusted_peers_commands.hpp"
#include "desktop/commands/unattended_commands.hpp"
#include "desktop/history.hpp"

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

Task<CommandResult> get_settings_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return get_settings(state->settings);
}

// Decodes first, then saves and applies under the lock, and emits after it. A record that does not
// decode is refused before the state is touched.
Task<CommandResult> update_settings_body(CommandContext& ctx, Args& args) {
    auto next = settings_from_json(args.get_object("settings"));
    if (!next) co_return std::unexpected(next.error().message);
    std::optional<json::Json> switches;
    // Starts as null only so that it can outlive the locked block, which overwrites it.
    Result<json::Json> saved = json::Json(nullptr);
    {
        auto state = co_await ctx.state->lock();
        // The copy is needed because a successful save replaces the record in place, and
        // apply_saved_switches is given the earlier one as well.
        const AppSettings before = state->settings;
        saved = update_settings(state->settings, state->settings_path, std::move(*next));
        // A failed save stops here: the running switches stay as they are and no event goes out.
        // The switches are turned into JSON while the lock still guards them, so the event matches
        // this save.
        if (saved && apply_saved_switches(*state, &before)) switches = switches_json(*state);
    }
    // The session's switches on the page show what the save made of them.
    if (switches && ctx.events) ctx.events->emit(kSwitchesChangedEvent, *switches);
    co_return to_answer(std::move(saved));
}

Task<CommandResult> get_trusted_peers_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return get_trusted_peers(state->trusted_peers);
}

Task<CommandResult> remove_trusted_peer_body(CommandContext& ctx, Args& args) {
    auto fingerprint = args.get_text("fingerprint");
    auto state = co_await ctx.state->lock();
    co_return remove_trusted_peer(state->trusted_peers, state->trusted_peers_path, fingerprint);
}

Task<CommandResult> set_peer_role_body(CommandContext& ctx, Args& args) {
    auto fingerprint = args.get_text("fingerprint");
    // The role is parsed before the lock is taken, so a bad one is refused without waiting for the
    // state.
    auto role = parse_role_argument(args.get_text("role"));
    if (!role) co_return std::unexpected(role.error().message);
    auto state = co_await ctx.state->lock();
    co_return to_answer(
        set_peer_role(state->trusted_peers, state->trusted_peers_path, fingerprint, *role));
}

Task<CommandResult> get_unattended_status_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return get_unattended_status(state->unattended);
}

Task<CommandResult> set_unattended_password_body(CommandContext& ctx, Args& args) {
    // The password is never logged.
    auto password = args.get_text("password");
    // A password that fails the check is refused before the lock, so the stored record and its
    // file stay as they were.
    if (auto ok = check_unattended_password(password); !ok) co_return std::unexpected(ok.error().message);
    auto state = co_await ctx.state->lock();
    co_return to_answer(
        set_unattended_password(state->unattended, state->unattended_path, password));
}

Task<CommandResult> disable_unattended_body(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return to_answer(disable_unattended(state->unattended, state->unattended_path));
}

Task<CommandResult> set_auto_accept_body(CommandContext& ctx, Args& args) {
    bool enabled = args.get_bool("enabled");
    auto state = co_await ctx.state->lock();
    co_return to_answer(
        set_unattended_auto_accept_trusted(state->unattended, state->unattended_path, enabled));
}

Task<CommandResult> add_history_body(CommandContext&, Args& args) {
    // These fields are filled by position and all come from text, so a swapped pair would still
    // compile. Keep the order address, label, mode, fingerprint.
    AddConnectionHistoryArgs entry{args.get_text("address"), args.get_text("label"),
                                   args.get_text("mode"), args.get_text("fingerprint")};
    co_return to_answer(add_connection_history(connection_history_path(), entry));
}

Task<CommandResult> remove_history_body(CommandContext&, Args& args) {
    co_return to_answer(
        remove_connection_history(connection_history_path(), args.get_text("address")));
}

Task<CommandResult> get_history_body(CommandContext&, Args&) {
    co_return get_connection_history(connection_history_path());
}

Task<CommandResult> clear_history_body(CommandContext&, Args&) {
    co_return to_answer(clear_connection_history(connection_history_path()));
}

}  // namespace

// The argument names here must match those the bodies read: remove_history_body asks for
// "address", and its entry declares "address". An empty list declares a command without arguments.
std::vector<ipc::Command> store_command_table() {
    using T = ArgType;
    // The type alone says only that the value is an object, so this entry adds a check of its
    // contents.
    const ArgSpec settings_arg{"settings", T::Object,
                               [](const Json& v) -> std::optional<std::string> {
                                   // The decoded record is thrown away here, since the check
                                   // returns only an error text or nothing; update_settings_body
                                   // decodes again for the record it saves. Both use the same
                                   // decoder, so they agree on what is valid.
                                   auto s = settings_from_json(v);
                                   if (!s) return s.error().message;
                                   return std::nullopt;
                               }};
    std::vector<ipc::Command> t;
    t.push_back(task_command("get_trusted_peers", {}, get_trusted_peers_body));
    t.push_back(
        task_command("remove_trusted_peer", {{"fingerprint", T::Text}}, remove_trusted_peer_body));
    t.push_back(task_command("set_peer_role", {{"fingerprint", T::Text}, {"role", T::Text}},
                             set_peer_role_body));
    t.push_back(task_command("get_unattended_status", {}, get_unattended_status_body));
    t.push_back(task_command("set_unattended_password", {{"password", T::Text}},
                             set_unattended_password_body));
    t.push_back(task_command("disable_unattended", {}, disable_unattended_body));
    t.push_back(task_command("set_unattended_auto_accept_trusted", {{"enabled", T::Bool}},
                             set_auto_accept_body));
    t.push_back(task_command("get_settings", {}, get_settings_body));
    t.push_back(task_command("update_settings", {settings_arg}, update_settings_body));
    t.push_back(task_command(
        "add_connection_history",
        {{"address", T::Text}, {"label", T::Text}, {"mode", T::Text}, {"fingerprint", T::Text}},
        add_history_body));
    t.push_back(
        task_command("remove_connection_history", {{"address", T::Text}}, remove_history_body));
    t.push_back(task_command("get_connection_history", {}, get_history_body));
    t.push_back(task_command("clear_connection_history", {}, clear_history_body));
    return t;
}

}  // namespace vz::desktop::commands
