#include "desktop/commands/connect_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "audit/chain.hpp"
#include "base/log.hpp"
#include "core/session.hpp"
#include "core/session_link.hpp"
#include "core/viewer_pipeline.hpp"
#include "desktop/frame_delivery.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/signaling.hpp"

namespace vz::desktop::commands {

namespace quic = network::quic;
using ipc::CommandResult;
using json::Json;

namespace {

constexpr const char* kTarget = "vuzeruduze_desktop::commands";

// Hands decoded pictures to the frame delivery thread; destroying it closes the channel.
class FrameWatchSink final : public core::DecodedFrameSink {
  public:
    explicit FrameWatchSink(FrameWatch::Writer w) : writer_(std::move(w)) {}
    bool publish(const codec::DecodedFrame& frame) override {
        if (!writer_.has_readers()) return false;
        DeliveryFrame d;
        d.data = std::make_shared<const std::vector<uint8_t>>(
            frame.data.data(), frame.data.data() + frame.data.size());
        d.width = frame.width;
        d.height = frame.height;
        writer_.write(std::move(d));
        return true;
    }

  private:
    FrameWatch::Writer writer_;
};

// The connection of a viewer start that waits for the host: a disconnect meanwhile closes it, so
// the start fails and leaves no session behind.
class StartingLink final : public PendingConnectionHandle {
  public:
    StartingLink(quic::Connection c, std::string fingerprint)
        : connection_(std::move(c)), fingerprint_(std::move(fingerprint)) {}
    std::string remote_fingerprint() const override { return fingerprint_; }
    void close() override { network::close_connection(connection_); }

  private:
    quic::Connection connection_;
    std::string fingerprint_;
};

// Ends the viewer's side when the host ends the session (or the connection is lost).
async::Task<> watch_viewer_session(AppStateHandle state, quic::Connection connection,
                                   std::shared_ptr<PipelineHandle> pipeline) {
    (void)co_await connection.closed();
    auto s = co_await state->lock();
    if (s->current_session != pipeline) co_return;  // a command here ended it already
    log::info(kTarget, "host ended the session");
    teardown_session_state(*s);
}

}  // namespace

async::Task<> reset_status_task(AppStateHandle state) {
    auto s = co_await state->lock();
    s->connection_status = ConnectionStatus::disconnected();
}

async::Task<CommandResult> connect_to_peer(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string target = args.get_text("addr");
    crypto::DeviceIdentity identity;
    quic::UdpAddress address;
    {
        auto s = co_await ctx.state->lock();
        if (!s->connection_status.is(ConnectionStatus::Kind::Disconnected))
            co_return std::unexpected(std::string("Already in a session. Disconnect first."));
        auto parsed = network::parse_socket_address(target);
        if (!parsed)
            co_return std::unexpected(
                std::string("Invalid address: invalid socket address syntax"));
        address = *parsed;
        s->connection_status = ConnectionStatus::connecting(target);
        identity = s->identity;
    }
    auto fail = [&](std::string text) -> CommandResult {
        async::spawn_detached(ctx.executor, reset_status_task(ctx.state));
        return std::unexpected(std::move(text));
    };

    network::NetworkConfig net;
    auto endpoint = network::create_client_endpoint(net);
    if (!endpoint) co_return fail(fmt::format("Client error: {}", endpoint.error().text()));
    auto connect = network::connect_to_server(*endpoint, address);
    auto connected = co_await std::move(connect);
    if (!connected) co_return fail(fmt::format("Connection failed: {}", connected.error().text()));
    log::info(kTarget, "QUIC connected, starting Noise handshake as initiator");
    auto handshake = core::establish_session_link(connected->connection, std::move(identity),
                                                  crypto::HandshakeRole::Initiator);
    auto linked = co_await std::move(handshake);
    if (!linked) co_return fail(fmt::format("Handshake failed: {}", linked.error()));
    linked->remote_addr = target;
    const std::string fingerprint = linked->secure.remote_fingerprint;
    log::info(kTarget, "Noise handshake complete (viewer side)", {{"fingerprint", fingerprint}});

    HostFingerprintInfo info;
    info.fingerprint = fingerprint;
    {
        auto s = co_await ctx.state->lock();
        info.is_trusted = s->trusted_peers.is_trusted(fingerprint);
        if (const auto* p = s->trusted_peers.find(fingerprint)) info.peer_name = p->name;

        if (!s->connection_status.is(ConnectionStatus::Kind::Connecting) ||
            s->connection_status.target != target) {
            // A disconnect came while the attempt was on its way: it ends here.
            network::close_connection(linked->connection);
            co_return std::unexpected(
                std::string("Connection failed: connection attempt cancelled"));
        }
        core::SessionConfig config = core::SessionConfig::defaults();
        config.identity_path = s->data_dir / "identity.json";
        config.audit_log_path = s->data_dir / "audit" / audit::audit_session_log_path().filename();
        config.network = net;
        config.role = core::SessionRole::Viewer;
        auto session = core::Session::create(std::move(config));
        if (!session) {
            network::close_connection(linked->connection);
            s->connection_status = ConnectionStatus::disconnected();
            co_return std::unexpected(fmt::format("Session error: {}", session.error().text()));
        }
        s->session = std::move(*session);
        if (auto old = std::exchange(s->pending_connection, nullptr)) old->close();
        s->pending_connection = std::make_shared<PendingLink>(std::move(*linked));
        s->connection_status = ConnectionStatus::verifying(target, fingerprint);
    }
    co_return info.to_json();
}

async::Task<CommandResult> confirm_fingerprint(ipc::CommandContext& ctx, ipc::Args& args) {
    const bool accepted = args.get_bool("accepted");
    if (!accepted) {
        auto s = co_await ctx.state->lock();
        std::string fingerprint;
        if (s->connection_status.is(ConnectionStatus::Kind::VerifyingFingerprint))
            fingerprint = s->connection_status.fingerprint;
        if (s->session) {
            auto session = s->session;
            audit::AuditEvent event = audit::AuthAttempt{fingerprint, false};
            auto write = core::persist_session_audit(*session, std::move(event));
            (void)co_await std::move(write);
        }
        if (auto pending = std::exchange(s->pending_connection, nullptr)) pending->close();
        s->session.reset();
        s->connection_status = ConnectionStatus::disconnected();
        log::info(kTarget, "viewer rejected host fingerprint");
        co_return Json(nullptr);
    }

    std::string target;
    std::string fingerprint;
    {
        auto s = co_await ctx.state->lock();
        if (!s->connection_status.is(ConnectionStatus::Kind::VerifyingFingerprint))
            co_return std::unexpected(std::string("Not in fingerprint verification state"));
        target = s->connection_status.target;
        fingerprint = s->connection_status.fingerprint;
    }
    {
        auto s = co_await ctx.state->lock();
        if (s->session) {
            auto session = s->session;
            audit::AuditEvent event = audit::AuthAttempt{fingerprint, true};
            auto write = core::persist_session_audit(*session, std::move(event));
            (void)co_await std::move(write);
        }
        upsert_trusted_peer(s->trusted_peers, fingerprint, target);
        (void)save_trusted_peers(s->trusted_peers, s->trusted_peers_path);
    }
    std::optional<core::SessionLink> link;
    std::shared_ptr<core::Session> session;
    std::shared_ptr<std::atomic<bool>> clipboard;
    std::shared_ptr<std::atomic<bool>> audio;
    std::shared_ptr<PendingConnectionHandle> starting;
    {
        auto s = co_await ctx.state->lock();
        auto pending = std::dynamic_pointer_cast<PendingLink>(s->pending_connection);
        if (pending) link = pending->take();
        if (!link) co_return std::unexpected(std::string("No pending connection"));
        s->pending_connection.reset();
        if (!s->session) co_return std::unexpected(std::string("No session"));
        session = s->session;
        clipboard = s->clipboard_sync_flag;
        audio = s->audio_flag;
        starting = std::make_shared<StartingLink>(link->connection, fingerprint);
        s->pending_connection = starting;
    }

    // The start waits until the host's user (or unattended access) has admitted this viewer and
    // opened the video stream; the state stays unlocked meanwhile, so a disconnect can end the
    // attempt (it closes the connection, and the start fails).
    auto connection = link->connection;
    auto [frame_writer, frame_reader] = FrameWatch::create();
    std::unique_ptr<core::DecodedFrameSink> sink =
        std::make_unique<FrameWatchSink>(std::move(frame_writer));
    auto start =
        core::start_viewer_pipeline(*session, std::move(*link), std::move(sink), clipboard, audio);
    auto started = co_await std::move(start);
    if (!started) {
        auto s = co_await ctx.state->lock();
        if (s->pending_connection == starting) s->pending_connection.reset();
        co_return std::unexpected(
            fmt::format("Viewer pipeline failed: {}", started.error().text()));
    }
    auto handles = started->handles;

    std::shared_ptr<PipelineHandle> pipeline = std::make_shared<SessionPipeline>(handles);
    {
        auto s = co_await ctx.state->lock();
        const bool still_ours = s->pending_connection == starting;
        if (still_ours) s->pending_connection.reset();
        if (!still_ours || s->session != session ||
            !s->connection_status.is(ConnectionStatus::Kind::VerifyingFingerprint)) {
            // Ended meanwhile (disconnect): leave no session behind.
            handles->request_stop();
            co_return std::unexpected(std::string("Viewer pipeline failed: session ended"));
        }
        spawn_jpeg_delivery_thread(std::move(frame_reader), ctx.events, handles->metrics);
        log::info(kTarget, "viewer pipeline started (encrypted)", {{"remote", target}});
        if (s->recording && s->recording->active()) {
            std::lock_guard lock(handles->recording->mutex);
            handles->recording->recorder = s->recording->frame_recorder();
        }
        s->pipeline_metrics = handles->metrics;
        s->current_session = pipeline;
        s->input_sender = std::make_shared<InputPath>(started->input);
        log::info(kTarget, "input_sender initialized — mouse/keyboard forwarding active");
        bool relayed = target.find("[relay]") != std::string::npos;
        s->connection_status = ConnectionStatus::connected(target, "viewer", relayed);
    }
    // The file-transfer listener of the session starts here.
    async::spawn_detached(ctx.executor, watch_viewer_session(ctx.state, connection, pipeline));
    co_return Json(nullptr);
}

}  // namespace vz::desktop::commands
