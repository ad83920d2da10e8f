/*
 * Session commands share one application state, reached through an asynchronous lock. A body
 * either finishes under that lock or copies out what it needs, releases it, and then builds its
 * JSON or waits. Ending a session takes two steps: stop_host and disconnect tear the state down
 * under the lock, then await_release waits, unlocked, for the session and the signaling client to
 * let go. The chat log is separate shared data, so a body that holds both takes the state's lock
 * first. Refusals come back as error texts, and a command with nothing to report answers null.
 */
#include "desktop/commands/session_commands.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/host_session.hpp"
#include "crypto/identity.hpp"
#include "desktop/chat.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {

namespace {
using json::Json;
}  // namespace

CommandResult get_system_info(CommandContext&, Args&) {
    Json j = Json::object();
    j["hostname"] = device_hostname();
    j["os"] = os_name();
    j["version"] = kVersion;
    return j;
}

// The guard lives until the coroutine returns, so the identity cannot change while its fingerprint
// is computed.
async::Task<CommandResult> get_device_info(CommandContext& ctx, Args&) {
    Json j = Json::object();
    auto state = co_await ctx.state->lock();
    j["fingerprint"] = crypto::compute_fingerprint(state->identity.public_key);
    j["hostname"] = device_hostname();
    j["os"] = os_name();
    j["version"] = kVersion;
    co_return j;
}

async::Task<CommandResult> get_connection_status(CommandContext& ctx, Args&) {
    ConnectionStatus copy;
    {
        // The inner block ends the lock before the JSON is built; the copy is what the answer
        // describes, even if the status changes right after.
        auto state = co_await ctx.state->lock();
        copy = state->connection_status;
    }
    co_return copy.to_json();
}

namespace {

// The signaling client notices its stop at once; it is given this long to close its connection.
constexpr auto kSignalingEndLimit = std::chrono::seconds(2);
// An ended session gives back its port and threads within a frame or two; a command that waits
// for that answers after this long at most, whatever the session does.
constexpr auto kSessionReleaseLimit = std::chrono::seconds(5);

// Runs on its own: a release that takes too long still completes after the command answered.
async::Task<> release_session(std::shared_ptr<core::Session> ended,
                              async::Sender<std::monostate> done) {
    // The parameter keeps a reference to the session in this coroutine's frame, so the session
    // outlives the wait even when the caller has given up.
    auto release = ended->released();
    co_await std::move(release);
    // The result is ignored because the waiting command may have timed out and dropped its
    // receiver by now.
    done.try_send(std::monostate{});
}

}  // namespace

// The two waits run one after the other, so an answer can take about 5 + 2 = 7 seconds at worst.
// With no session and no receiver it succeeds at once. Call it without the state's lock, or every
// command that needs the state stalls for as long as the wait lasts.
async::Task<std::expected<void, std::string>> await_release(
    std::shared_ptr<core::Session> ended, async::Receiver<std::monostate> signaling_ended) {
    bool let_go = true;
    if (ended) {
        // Room for one value lets the release task leave its signal without waiting for a reader,
        // whichever side gets there first.
        auto [done_tx, done_rx] = async::make_channel<std::monostate>(1);
        auto ex = co_await boost::asio::this_coro::executor;
        async::spawn_detached(ex, release_session(std::move(ended), std::move(done_tx)));
        bool timed_out = false;
        auto released = done_rx.recv_for(kSessionReleaseLimit, &timed_out);
        auto done = co_await std::move(released);
        // The release task only ends by sending: a closed channel without a value means it
        // did not finish either.
        let_go = !timed_out && done.has_value();
        if (!let_go)
            log::warn(kCommandsTarget, "the ended session is still letting go of its resources");
    }
    // This wait also runs after the session's has timed out. Its outcome is dropped: a signaling
    // client slower than its limit does not turn the answer into an error.
    if (signaling_ended) {
        auto end = signaling_ended.recv_for(kSignalingEndLimit);
        co_await std::move(end);
    }
    // The error is held back until here so that the signaling client gets its time first; the
    // state was already torn down by the caller, so the text says the session has ended.
    if (!let_go)
        co_return std::unexpected(fmt::format(
            "Session ended, but it had not let go of its port and connections after {}s",
            kSessionReleaseLimit.count()));
    co_return std::expected<void, std::string>{};
}

// Both answer once what the ended session held is given back (a host's port is free again, the
// registration's connection closed).
async::Task<CommandResult> stop_host(CommandContext& ctx, Args&) {
    std::shared_ptr<core::Session> ended;
    async::Receiver<std::monostate> signaling_ended;
    {
        auto state = co_await ctx.state->lock();
        // The session is copied before the teardown, so the wait below has its own reference
        // whatever the teardown does with the state's. The receiver is moved instead, which leaves
        // this command as the one that waits on it.
        ended = state->session;
        signaling_ended = std::move(state->signaling_ended);
        if (teardown_session_state(*state)) log::info(kCommandsTarget, "host server stopped");
    }
    auto release = await_release(std::move(ended), std::move(signaling_ended));
    auto released = co_await std::move(release);
    if (!released) co_return std::unexpected(released.error());
    co_return Json(nullptr);
}

// Takes the same path as stop_host, but also empties the chat log and logs its line whether or not
// the teardown found something to end.
async::Task<CommandResult> disconnect(CommandContext& ctx, Args&) {
    std::shared_ptr<core::Session> ended;
    async::Receiver<std::monostate> signaling_ended;
    {
        auto state = co_await ctx.state->lock();
        ended = state->session;
        signaling_ended = std::move(state->signaling_ended);
        teardown_session_state(*state);
        ChatLog::instance().clear();  // lock order: AppState, then the chat log
        log::info(kCommandsTarget, "session disconnected");
    }
    auto release = await_release(std::move(ended), std::move(signaling_ended));
    auto released = co_await std::move(release);
    if (!released) co_return std::unexpected(released.error());
    co_return Json(nullptr);
}

async::Task<CommandResult> send_chat_message(CommandContext& ctx, Args& args) {
    bool connected = false;
    {
        auto state = co_await ctx.state->lock();
        // The status is sampled once and the lock released, so the chat log and the event below
        // are handled without holding the state.
        connected = state->connection_status.is(ConnectionStatus::Kind::Connected);
    }
    if (!connected) co_return std::unexpected(std::string("Not connected"));
    ChatMessage m;
    int64_t now = clock::unix_micros();
    // The clock is signed and the field is not: a time before 1970, such as -1, would wrap to a
    // huge value, so it becomes 0.
    m.timestamp_us = now > 0 ? static_cast<uint64_t>(now) : 0;
    m.sender_name = device_hostname();
    m.content = args.get_text("content");
    m.is_local = true;
    ChatLog::instance().append(m);
    if (ctx.events) ctx.events->emit("chat-message", m.to_json());
    co_return Json(nullptr);
}

async::Task<CommandResult> get_chat_messages(CommandContext&, Args&) {
    Json list = Json::array();
    // The loop walks a copy of the log, so messages appended meanwhile do not disturb it; they
    // show up in the next answer.
    for (const auto& m : ChatLog::instance().copy()) list.push_back(m.to_json());
    co_return list;
}

async::Task<CommandResult> list_active_sessions(CommandContext& ctx, Args&) {
    std::vector<SessionSummary> copy;
    {
        auto state = co_await ctx.state->lock();
        copy = state->active_sessions;
    }
    Json list = Json::array();
    for (const auto& s : copy) list.push_back(s.to_json());
    co_return list;
}

// Null means that no session is active, which is an answer and not an error.
async::Task<CommandResult> get_active_session_id(CommandContext& ctx, Args&) {
    std::optional<std::string> id;
    {
        auto state = co_await ctx.state->lock();
        id = state->active_session_id;
    }
    co_return id ? Json(*id) : Json(nullptr);
}

// The search and the assignment happen under one lock, so the chosen ID is in the list when it
// becomes active. An unknown ID leaves the current choice as it was.
async::Task<CommandResult> switch_active_session(CommandContext& ctx, Args& args) {
    std::string id = args.get_text("id");
    auto state = co_await ctx.state->lock();
    for (const auto& s : state->active_sessions) {
        if (s.id == id) {
            state->active_session_id = id;
            co_return Json(nullptr);
        }
    }
    co_return std::unexpected(fmt::format("Session not found: {}", id));
}

// Removes one entry from the list. Unlike disconnect, it does not wait for a release and leaves
// the chat log alone.
async::Task<CommandResult> disconnect_session(CommandContext& ctx, Args& args) {
    std::string id = args.get_text("id");
    auto state = co_await ctx.state->lock();
    auto& list = state->active_sessions;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
    if (it == list.end()) co_return std::unexpected(fmt::format("Session not found: {}", id));
    list.erase(it);
    // The active ID must name a listed session or be empty. With A, B and C listed and A active,
    // removing A makes B active, while removing C leaves A active.
    if (state->active_session_id == id) {
        if (list.empty())
            state->active_session_id.reset();
        else
            state->active_session_id = list.front().id;
    }
    // Removing the last entry ends the connection itself: the pipeline stops and the status
    // returns to Disconnected. While other entries remain, both are left running.
    if (list.empty()) {
        if (state->session) state->session->end_pipeline();
        state->connection_status = ConnectionStatus::disconnected();
    }
    co_return Json(nullptr);
}

// The lock is held from the checks to the end call, so the session that was checked is the one
// still in the state when the viewer is kicked.
async::Task<CommandResult> kick_viewer(CommandContext& ctx, Args& args) {
    std::string viewer = args.get_text("viewerId");
    auto state = co_await ctx.state->lock();
    if (!state->session || !state->session->controls())
        co_return std::unexpected(std::string("No active session"));
    log::info(kCommandsTarget, "kicking viewer from session", {{"viewer", viewer}});
    // Kicking ends that viewer's session, telling it why; the session's own end path takes the
    // host back to listening. An ID that names no viewer of this host leaves the session alone
    // and says so.
    auto controls = state->session->controls();
    if (state->session->role() != core::SessionRole::Host || controls->peer_id != viewer)
        co_return std::unexpected(fmt::format("Viewer not found: {}", viewer));
    controls->end(core::EndCode::Kicked, core::kKickedReason);
    co_return Json(nullptr);
}

async::Task<CommandResult> toggle_clipboard_sync(CommandContext& ctx, Args& args) {
    bool enabled = args.get_bool("enabled");
    auto state = co_await ctx.state->lock();
    // This changes the live flag only; the stored settings record is not touched, so a toggle here
    // is not a saved preference.
    state->clipboard_sync_flag->store(enabled);
    log::info(kCommandsTarget, "clipboard sync toggled", {{"enabled", enabled}});
    co_return Json(nullptr);
}

async::Task<CommandResult> get_clipboard_sync_enabled(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return Json(state->clipboard_sync_flag->load());
}

async::Task<CommandResult> toggle_audio(CommandContext& ctx, Args& args) {
    bool enabled = args.get_bool("enabled");
    auto state = co_await ctx.state->lock();
    state->audio_flag->store(enabled);
    log::info(kCommandsTarget, "audio toggled", {{"enabled", enabled}});
    co_return Json(nullptr);
}

async::Task<CommandResult> get_audio_enabled(CommandContext& ctx, Args&) {
    auto state = co_await ctx.state->lock();
    co_return Json(state->audio_flag->load());
}

async::Task<CommandResult> get_audio_available(CommandContext& ctx, Args&) {
    std::shared_ptr<core::PipelineControls> controls;
    {
        auto state = co_await ctx.state->lock();
        if (state->session) controls = state->session->controls();
    }
    // False needs a session whose controls carry the flag and whose flag reads false. With no
    // session, no controls or no flag, the answer is true, so nothing is reported as missing
    // before it is known.
    co_return Json(!controls || !controls->audio_available || controls->audio_available->load());
}

async::Task<CommandResult> get_pipeline_metrics(CommandContext& ctx, Args&) {
    std::shared_ptr<core::PipelineControls> controls;
    {
        auto state = co_await ctx.state->lock();
        // The shared pointer keeps the controls alive after the lock is released, so the snapshot
        // below does not hold up other commands.
        if (state->session) controls = state->session->controls();
    }
    // Only the controls and their metrics are tested. Controls that carry metrics must therefore
    // also carry the round-trip and pause values, which are read without a check.
    if (!controls || !controls->metrics) co_return Json(nullptr);
    co_return controls->metrics->snapshot(controls->rtt_us->load(), controls->paused->load());
}

async::Task<CommandResult> confirm_host_fingerprint(CommandContext& ctx, Args& args) {
    bool accepted = args.get_bool("accepted");
    auto state = co_await ctx.state->lock();
    // The cast gives null both when there is no session and when the session is not a host's, so
    // the two cases share one refusal. A host with no question open is left to answer_prompt,
    // whose error is passed on.
    auto host = std::dynamic_pointer_cast<core::HostSession>(state->session);
    if (!host) co_return std::unexpected(std::string("No pending host fingerprint confirmation"));
    auto answered = host->answer_prompt(accepted);
    if (!answered) co_return std::unexpected(answered.error());
    co_return Json(nullptr);
}

}  // namespace vz::desktop::commands
