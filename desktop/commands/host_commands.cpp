#include "desktop/commands/host_commands.hpp"

#include <fmt/format.h>

#include <cctype>

#include "audit/chain.hpp"
#include "base/log.hpp"
#include "capture/capture.hpp"
#include "core/host_pipeline.hpp"
#include "core/session.hpp"
#include "core/session_link.hpp"
#include "core/unattended.hpp"
#include "input/injector.hpp"
#include "network/server.hpp"

// GCC 12 misreads the frame allocation of large coroutines (asio's awaitable frames bring their own
// operator new and delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::desktop::commands {

namespace quic = network::quic;
using ipc::CommandResult;
using json::Json;

namespace {

constexpr const char* kTarget = "vuzeruduze_desktop::commands";

std::expected<codec::QualityPreset, std::string> quality_from_name(const std::string& name) {
    std::string lower;
    for (unsigned char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
    if (lower == "ultra") return codec::QualityPreset::Ultra;
    if (lower == "high") return codec::QualityPreset::High;
    if (lower == "medium") return codec::QualityPreset::Medium;
    if (lower == "low") return codec::QualityPreset::Low;
    if (lower == "emergency") return codec::QualityPreset::Emergency;
    return std::unexpected(fmt::format("Unknown quality preset: {}", name));
}

void emit(const std::shared_ptr<ipc::EventSink>& events, std::string_view name,
          const Json& payload) {
    if (events) events->emit(name, payload);
}

// The status a host returns to once a viewer is gone or refused: listening while its server is
// bound, otherwise whatever the command that closed the server wrote.
void back_to_listening(AppState& s) {
    if (s.host_server)
        s.connection_status = ConnectionStatus::listening(s.host_server->local_addr());
}

// A viewer that gives up while the host's user is still asked about it takes the prompt with it:
// the waiting admission sees its answer channel closed and goes back to listening.
async::Task<> drop_prompt_when_gone(AppStateHandle state, quic::Connection connection,
                                    std::shared_ptr<PendingConnectionHandle> pending) {
    (void)co_await connection.closed();
    auto s = co_await state->lock();
    if (s->pending_connection == pending) s->pending_host_confirmation.reset();
}

struct AdmissionContext {
    AppStateHandle state;
    std::shared_ptr<ipc::EventSink> events;
    quic::Connection connection;
    std::string remote;
    std::optional<uint32_t> display_index;
    std::optional<int64_t> window_handle;
};

// Takes one viewer through the handshake, the fingerprint decision and its session, until the
// session ends. Returns when the host is free for the next viewer.
async::Task<> admit_and_serve(AdmissionContext ctx) {
    auto& state = ctx.state;
    crypto::DeviceIdentity identity;
    {
        auto s = co_await state->lock();
        identity = s->identity;
    }
    auto handshake = core::establish_session_link(ctx.connection, std::move(identity),
                                                  crypto::HandshakeRole::Responder);
    auto linked = co_await std::move(handshake);
    if (!linked) {
        log::error(kTarget, fmt::format("Noise handshake failed: {}", linked.error()));
        auto s = co_await state->lock();
        if (s->host_server)
            s->connection_status =
                ConnectionStatus::error(fmt::format("Handshake failed: {}", linked.error()));
        co_return;
    }
    const std::string fingerprint = linked->secure.remote_fingerprint;
    log::info(kTarget, "Noise handshake complete (host side)", {{"fingerprint", fingerprint}});

    bool is_trusted = false;
    std::optional<std::string> peer_name;
    bool auto_accept = false;
    {
        auto s = co_await state->lock();
        is_trusted = s->trusted_peers.is_trusted(fingerprint);
        if (const auto* p = s->trusted_peers.find(fingerprint)) peer_name = p->name;
        auto_accept = core::auto_accepts(s->unattended, is_trusted);
    }

    bool accepted = false;
    if (auto_accept) {
        log::info(kTarget, "unattended auto-accept for trusted peer",
                  {{"fingerprint", fingerprint}});
        auto s = co_await state->lock();
        s->pending_connection = std::make_shared<PendingLink>(std::move(*linked));
        accepted = true;
    } else {
        auto [answer_tx, answer_rx] = async::make_oneshot<bool>();
        {
            auto s = co_await state->lock();
            if (!s->host_server) co_return;  // hosting stopped meanwhile
            std::shared_ptr<PendingConnectionHandle> pending =
                std::make_shared<PendingLink>(std::move(*linked));
            s->pending_connection = pending;
            auto ex = co_await boost::asio::this_coro::executor;
            async::spawn_detached(ex, drop_prompt_when_gone(state, ctx.connection, pending));
            s->pending_host_confirmation = std::move(answer_tx);
            s->connection_status = ConnectionStatus::verifying(ctx.remote, fingerprint);
        }
        emit(ctx.events, "viewer-fingerprint",
             HostFingerprintInfo{fingerprint, is_trusted, peer_name}.to_json());
        auto answer = co_await answer_rx.recv();
        if (!answer) log::warn(kTarget, "host fingerprint confirmation channel dropped");
        accepted = answer.value_or(false);
    }

    std::optional<core::SessionLink> link;
    PeerRole role = PeerRole::Operator;
    if (!accepted) {
        log::info(kTarget, "host rejected viewer fingerprint");
        auto s = co_await state->lock();
        if (s->session) {
            auto session = s->session;
            audit::AuditEvent event = audit::AuthAttempt{fingerprint, false};
            auto write = core::persist_session_audit(*session, std::move(event));
            (void)co_await std::move(write);
        }
        if (auto pending = std::exchange(s->pending_connection, nullptr)) pending->close();
        s->pending_host_confirmation.reset();
        back_to_listening(*s);
        co_return;
    }

    log::info(kTarget, "host accepted viewer fingerprint");
    {
        auto s = co_await state->lock();
        if (s->session) {
            auto session = s->session;
            audit::AuditEvent event = audit::AuthAttempt{fingerprint, true};
            auto write = core::persist_session_audit(*session, std::move(event));
            (void)co_await std::move(write);
        }
        upsert_trusted_peer(s->trusted_peers, fingerprint, ctx.remote);
        (void)save_trusted_peers(s->trusted_peers, s->trusted_peers_path);
        role = s->trusted_peers.role_of(fingerprint).value_or(PeerRole::Operator);
        auto pending =
            std::dynamic_pointer_cast<PendingLink>(std::exchange(s->pending_connection, nullptr));
        if (pending) link = pending->take();
        if (!link) {
            log::error(kTarget, "pending connection was already taken");
            back_to_listening(*s);
            co_return;
        }
    }

    // Capture source: a window wins over a display; the display found at the index is handed to
    // the window capturer too.
    std::optional<capture::DisplayInfo> display;
    if (ctx.display_index) {
        auto displays = capture::enumerate_displays();
        if (!displays)
            log::warn(kTarget, fmt::format("display enumeration failed: {}, using primary",
                                           displays.error().text()));
        else if (*ctx.display_index < displays->size())
            display = (*displays)[*ctx.display_index];
    }
    std::unique_ptr<capture::ScreenCapturer> capturer;
    if (ctx.window_handle) {
        auto c = capture::create_window_capturer(*ctx.window_handle, display);
        if (!c) {
            log::error(kTarget, fmt::format("window capture init failed: {}", c.error().text()));
            auto s = co_await state->lock();
            s->connection_status = ConnectionStatus::error(
                fmt::format("Window capture init failed: {}", c.error().text()));
            co_return;
        }
        capturer = std::move(*c);
    } else {
        auto c = capture::create_display_capturer(display);
        if (!c) {
            log::error(kTarget, fmt::format("capture init failed: {}", c.error().text()));
            auto s = co_await state->lock();
            s->connection_status =
                ConnectionStatus::error(fmt::format("Capture init failed: {}", c.error().text()));
            co_return;
        }
        capturer = std::move(*c);
    }

    // One admission decision per viewer: a view-only peer gets an injector that does nothing and
    // a clipboard switch of its own that stays off.
    const bool view_only = role == PeerRole::ViewOnly;
    std::unique_ptr<input::InputSimulator> injector;
    if (view_only) {
        injector = std::make_unique<input::NoopInputSimulator>();
    } else {
        auto made = input::create_injector();
        if (!made) {
            log::error(kTarget,
                       fmt::format("input simulator init failed: {}", made.error().text()));
            auto s = co_await state->lock();
            s->connection_status =
                ConnectionStatus::error(fmt::format("Input init failed: {}", made.error().text()));
            co_return;
        }
        injector = std::move(*made);
    }

    std::shared_ptr<core::SessionHandles> handles;
    std::shared_ptr<PipelineHandle> pipeline;
    {
        auto s = co_await state->lock();
        if (!s->session) co_return;  // hosting stopped meanwhile
        auto session = s->session;
        auto clipboard =
            view_only ? std::make_shared<std::atomic<bool>>(false) : s->clipboard_sync_flag;
        auto audio = s->audio_flag;
        auto start = core::start_host_pipeline(*session, std::move(*link), std::move(capturer),
                                               std::move(injector), clipboard, audio);
        auto started = co_await std::move(start);
        if (!started) {
            log::error(kTarget,
                       fmt::format("host pipeline start failed: {}", started.error().text()));
            back_to_listening(*s);
            co_return;
        }
        handles = *started;
        if (s->recording && s->recording->active()) {
            std::lock_guard lock(handles->recording->mutex);
            handles->recording->recorder = s->recording->frame_recorder();
        }
        pipeline = std::make_shared<SessionPipeline>(handles);
        s->pipeline_metrics = handles->metrics;
        s->current_session = pipeline;
        s->connection_status = ConnectionStatus::connected(ctx.remote, "host", false);
    }
    // The file-transfer listener of the session starts here (view-only peers get every offer
    // refused).
    emit(ctx.events, "connection-accepted", Json(ctx.remote));
    Json joined = Json::object();
    joined["id"] = ctx.remote;
    emit(ctx.events, "viewer-joined", joined);

    // The session runs until its connection closes: the viewer left or lost the connection, or a
    // command here ended the session (which closes the connection too).
    auto conn = handles->connection;
    (void)co_await conn.closed();
    {
        auto s = co_await state->lock();
        if (s->current_session == pipeline) {
            // The viewer's side ended it: end ours and wait for the next viewer.
            s->current_session.reset();
            pipeline->request_stop();
            s->pipeline_metrics.reset();
            back_to_listening(*s);
        }
    }
    handles.reset();
    pipeline.reset();
    log::info(kTarget, "viewer left", {{"remote", ctx.remote}});
    Json left = Json::object();
    left["id"] = ctx.remote;
    emit(ctx.events, "viewer-left", left);
}

async::Task<> admission_task(AdmissionContext ctx, std::shared_ptr<std::atomic<bool>> busy) {
    auto serve = admit_and_serve(std::move(ctx));
    co_await std::move(serve);
    busy->store(false);
}

}  // namespace

void QuicHostServer::close() {
    network::close_server(endpoint_);
}

async::Task<CommandResult> start_host(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string quality = args.get_text("quality");
    const auto port = static_cast<uint16_t>(args.get_int("port"));
    std::optional<uint32_t> display_index;
    if (auto d = args.get_opt_int("displayIndex")) display_index = static_cast<uint32_t>(*d);
    std::optional<int64_t> window_handle = args.get_opt_int("windowHandle");

    quic::Endpoint endpoint;
    std::string addr;
    {
        auto s = co_await ctx.state->lock();
        if (!s->connection_status.is(ConnectionStatus::Kind::Disconnected))
            co_return std::unexpected(std::string("Already in a session. Disconnect first."));
        auto preset = quality_from_name(quality);
        if (!preset) co_return std::unexpected(preset.error());
        network::NetworkConfig net;
        net.bind_addr = quic::UdpAddress(boost::asio::ip::address_v4::any(), port);
        auto server = co_await network::create_server_endpoint(net);
        if (!server)
            co_return std::unexpected(
                fmt::format("Failed to start server: {}", server.error().text()));
        endpoint = server->endpoint;
        addr = quic::to_string(server->local_addr);
        log::info(kTarget, "host session started, waiting for viewer", {{"addr", addr}});

        core::SessionConfig config = core::SessionConfig::defaults();
        config.identity_path = s->data_dir / "identity.json";
        config.audit_log_path = s->data_dir / "audit" / audit::audit_session_log_path().filename();
        config.network = net;
        config.role = core::SessionRole::Host;
        config.quality = *preset;
        auto session = core::Session::create(std::move(config));
        if (!session) {
            network::close_server(endpoint);
            co_return std::unexpected(fmt::format("Session error: {}", session.error().text()));
        }
        s->session = std::move(*session);
        s->host_server = std::make_shared<QuicHostServer>(endpoint, addr);
        s->capture_display = display_index;
        s->capture_window = window_handle;
        s->connection_status = ConnectionStatus::listening(addr);
    }
    async::spawn_detached(ctx.executor, run_host_accept_loop(ctx.state, ctx.events, endpoint,
                                                             display_index, window_handle));
    co_return Json(addr);
}

async::Task<> run_host_accept_loop(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                                   quic::Endpoint endpoint, std::optional<uint32_t> display_index,
                                   std::optional<int64_t> window_handle) {
    auto busy = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto accept = network::accept_connection(endpoint);
        auto accepted = co_await std::move(accept);
        if (!accepted) {
            log::error(kTarget, fmt::format("accept failed: {}", accepted.error().text()));
            if (busy->load()) continue;  // the running session goes on
            auto s = co_await state->lock();
            if (s->host_server)
                s->connection_status = ConnectionStatus::error(
                    fmt::format("Accept failed: {}", accepted.error().text()));
            co_return;
        }
        if (!*accepted) {
            log::error(kTarget, "server endpoint closed before accepting");
            co_return;
        }
        auto peer = std::move(**accepted);
        std::string remote = quic::to_string(peer.remote_addr);
        bool refuse = busy->load();
        if (!refuse) {
            auto s = co_await state->lock();
            // Another path (the relay host) may be asking about or serving a viewer too.
            refuse = s->pending_host_confirmation.has_value() || s->current_session != nullptr ||
                     !s->host_server;
        }
        if (refuse) {
            log::warn(kTarget, "viewer refused: the host is busy with another viewer",
                      {{"remote", remote}});
            peer.connection.close(0, "host busy");
            continue;
        }
        busy->store(true);
        log::info(kTarget, "viewer QUIC connected, starting Noise handshake", {{"remote", remote}});
        async::spawn_detached(
            ex, admission_task(AdmissionContext{state, events, peer.connection, remote,
                                                display_index, window_handle},
                               busy));
    }
}

}  // namespace vz::desktop::commands
