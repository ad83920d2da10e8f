/*
 * Takes a viewer from an address to a running session in two commands. The first installs a new
 * session under the state lock, then connects with the lock released; the second accepts or
 * refuses the host's fingerprint. The shared state's current session and connection status tie
 * them together, so both are checked and changed under that lock, while long waits happen outside
 * it. A refusal also tears down whatever else is running.
 */
#include "desktop/commands/connect_commands.hpp"
#include "desktop/commands/session_commands.hpp"

#include <fmt/format.h>

#include "audit/chain.hpp"
#include "core/viewer_session.hpp"
#include "desktop/session_bridge.hpp"
#include "network/signaling.hpp"

namespace vz::desktop::commands {

using ipc::CommandResult;
using json::Json;

namespace {

// Null both when there is no session and when the current one is not a viewer.
std::shared_ptr<core::ViewerSession> viewer_of(const AppState& s) {
    return std::dynamic_pointer_cast<core::ViewerSession>(s.session);
}

}  // namespace

std::shared_ptr<core::ViewerSession> begin_viewer_session(AppState& s, ipc::CommandContext& ctx,
                                                          const std::string& target) {
    core::ViewerSessionOptions options;
    options.config.identity_path = s.data_dir / "identity.json";
    options.config.audit_log_path =
        s.data_dir / "audit" / audit::audit_session_log_path().filename();
    options.identity = s.identity;
    options.clipboard_sync_flag = s.clipboard_sync_flag;
    options.audio_flag = s.audio_flag;
    auto bridge = std::make_shared<SessionBridge>(ctx.state, ctx.events, core::SessionRole::Viewer);
    auto viewer = core::ViewerSession::create(std::move(options), bridge, bridge);
    // The bridge has to exist before the session that reports to it, so it learns of the session
    // only afterwards.
    bridge->bind(viewer);
    // The new session is already current when the old one is closed, so the state never points at
    // a closed session.
    if (auto old = std::exchange(s.session, viewer)) old->close();
    s.connection_status = ConnectionStatus::connecting(target);
    return viewer;
}

async::Task<> forget_failed_attempt(ipc::CommandContext& ctx,
                                    std::shared_ptr<core::ViewerSession> viewer) {
    viewer->close();
    auto s = co_await ctx.state->lock();
    // The lock was free while the attempt ran, so a disconnect or a newer attempt may have changed
    // the current session. Without this comparison, a late failure would wipe out its successor.
    if (s->session == viewer) {
        s->session.reset();
        s->connection_status = ConnectionStatus::disconnected();
    }
}

async::Task<CommandResult> connect_to_peer(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string target = args.get_text("addr");
    std::shared_ptr<core::ViewerSession> viewer;
    network::quic::UdpAddress address;
    {
        auto s = co_await ctx.state->lock();
        // This check and the installation below share one lock, so of two simultaneous connects
        // only one gets through; the other finds the status no longer Disconnected. A bad address
        // returns before anything in the state has changed.
        if (!s->connection_status.is(ConnectionStatus::Kind::Disconnected))
            co_return std::unexpected(std::string("Already in a session. Disconnect first."));
        auto parsed = network::parse_socket_address(target);
        if (!parsed)
            co_return std::unexpected(
                std::string("Invalid address: invalid socket address syntax"));
        address = *parsed;
        viewer = begin_viewer_session(*s, ctx, target);
    }
    // The attempt is in place: a disconnect written after this command can end it now.
    ipc::pass_turn(ctx);
    auto connect = viewer->connect(address, target);
    auto connected = co_await std::move(connect);
    if (!connected) {
        auto forget = forget_failed_attempt(ctx, viewer);
        co_await std::move(forget);
        co_return std::unexpected(connected.error());
    }
    co_return connected->to_json();
}

async::Task<CommandResult> confirm_fingerprint(ipc::CommandContext& ctx, ipc::Args& args) {
    const bool accepted = args.get_bool("accepted");
    if (!accepted) {
        // A refusal ends whatever runs, like disconnect: the attempt waiting for this answer, a
        // running session of either role, a listening server. It answers once the host's port
        // is free again.
        std::shared_ptr<core::Session> ended;
        async::Receiver<std::monostate> signaling_ended;
        {
            auto s = co_await ctx.state->lock();
            ended = s->session;
            // Taken out of the state so that the wait for the release can go on after the lock is
            // gone.
            signaling_ended = std::move(s->signaling_ended);
            if (auto viewer = viewer_of(*s)) {
                // Only the state's reference is dropped; `ended` and `viewer` keep the session
                // alive through the rejection and the wait below.
                s->session.reset();
                co_await viewer->reject();
            }
            teardown_session_state(*s);
        }
        auto release = await_release(std::move(ended), std::move(signaling_ended));
        auto released = co_await std::move(release);
        if (!released) co_return std::unexpected(released.error());
        co_return Json(nullptr);
    }

    std::shared_ptr<core::ViewerSession> viewer;
    {
        auto s = co_await ctx.state->lock();
        // Refuses an acceptance that comes too early, twice after the status has moved on, or
        // after a disconnect.
        if (!s->connection_status.is(ConnectionStatus::Kind::VerifyingFingerprint))
            co_return std::unexpected(std::string("Not in fingerprint verification state"));
        viewer = viewer_of(*s);
    }
    if (!viewer) co_return std::unexpected(std::string("No pending connection"));
    // The wait for the host's admission can be long: a disconnect must be able to end it.
    ipc::pass_turn(ctx);
    auto accept = viewer->accept();
    auto started = co_await std::move(accept);
    if (!started) co_return std::unexpected(started.error());
    co_return Json(nullptr);
}

}  // namespace vz::desktop::commands
