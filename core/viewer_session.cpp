#include "base/lock.hpp"
#include "core/viewer_session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "audit/chain.hpp"
#include "base/log.hpp"
#include "core/liveness.hpp"
#include "network/client.hpp"
#include "network/server.hpp"

namespace vz::core {

namespace quic = network::quic;

namespace {
constexpr std::string_view kCancelled = "Connection failed: connection attempt cancelled";

// A host that is busy with another viewer refuses this one as soon as it has read the
// handshake's last message: it is given that round trip, and some, before the user is asked.
std::chrono::milliseconds refusal_grace(const quic::Connection& connection) {
    const auto rtt =
        std::chrono::milliseconds(static_cast<int64_t>(connection.stats().smoothed_rtt_ms));
    return std::clamp(3 * rtt + std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                      std::chrono::milliseconds(600));
}

const char* phase_name(ViewerSession::Phase phase) {
    switch (phase) {
        case ViewerSession::Phase::Handshake:
            return "handshake";
        case ViewerSession::Phase::Prompt:
            return "prompt";
        case ViewerSession::Phase::Accepted:
            return "accepted";
        case ViewerSession::Phase::Serving:
            return "serving";
        case ViewerSession::Phase::Ending:
            return "ending";
    }
    return "?";
}
}  // namespace

ViewerSession::ViewerSession(ViewerSessionOptions options, std::shared_ptr<SessionEvents> events,
                             std::shared_ptr<PeerBook> book)
    : options_(std::move(options)), events_(std::move(events)), book_(std::move(book)) {
    auto [tx, rx] = async::make_channel<std::monostate>(1);
    steps_ = std::move(tx);
    steps_done_ = std::move(rx);
}

async::Sender<std::monostate> ViewerSession::step() {
    vz::Lock lock(mutex_);
    if (closed_) return {};
    return steps_;
}

void ViewerSession::enter(Phase phase) {
    {
        vz::Lock lock(mutex_);
        if (closed_) return;
        phase_ = phase;
    }
    if (phase == Phase::Serving) watch_stop_.request_stop();
    log::debug(kSessionCommandsTarget, "viewer attempt phase", {{"phase", phase_name(phase)}});
}

std::shared_ptr<ViewerSession> ViewerSession::create(ViewerSessionOptions options,
                                                     std::shared_ptr<SessionEvents> events,
                                                     std::shared_ptr<PeerBook> book) {
    options.config.role = SessionRole::Viewer;
    return std::shared_ptr<ViewerSession>(
        new ViewerSession(std::move(options), std::move(events), std::move(book)));
}

std::shared_ptr<PipelineControls> ViewerSession::controls() const {
    vz::Lock lock(mutex_);
    return controls_;
}

InputSender ViewerSession::input() const {
    vz::Lock lock(mutex_);
    return input_;
}

void ViewerSession::drop_input(const InputSender& failed) {
    vz::Lock lock(mutex_);
    if (input_ == failed) input_.reset();
}

bool ViewerSession::is_closed() const {
    vz::Lock lock(mutex_);
    return closed_;
}

void ViewerSession::close() {
    std::optional<quic::Connection> live;
    std::shared_ptr<PipelineControls> controls;
    std::optional<quic::Endpoint> endpoint;
    async::Sender<std::monostate> steps;  // let go of outside the lock
    {
        vz::Lock lock(mutex_);
        closed_ = true;
        phase_ = Phase::Ending;
        endpoint = std::exchange(endpoint_, std::nullopt);
        steps = std::move(steps_);
        pending_.reset();
        live = std::exchange(live_, std::nullopt);
        if (live && *live) closing_ = *live;
        controls = std::exchange(controls_, nullptr);
        if (controls) closed_pipeline_ = controls;
        input_.reset();
    }
    watch_stop_.request_stop();
    if (controls) controls->request_stop();
    if (live && *live) network::close_connection(*live);
    // Still in the QUIC connect: closing its endpoint ends it at once.
    if (endpoint && !(live && *live)) endpoint->close(0, "connection attempt cancelled");
}

async::Task<> ViewerSession::released() {
    std::shared_ptr<PipelineControls> ended;
    std::optional<network::quic::Connection> closing;
    async::Receiver<std::monostate> steps_done;
    {
        vz::Lock lock(mutex_);
        ended = closed_pipeline_;
        closing = closing_;
        steps_done = std::move(steps_done_);
    }
    // Every step of the attempt has returned (none is left to bring a session up).
    if (steps_done) (void)co_await steps_done.recv();
    {
        vz::Lock lock(mutex_);
        if (!ended) ended = closed_pipeline_;
        if (!closing) closing = closing_;
    }
    if (ended) {
        auto joined = ended->join_threads();
        co_await std::move(joined);
    }
    // The close goes out on the network's own thread; until it has, the host would learn of the
    // end only at its connection's time-out (a program that ends right after closing, at the
    // fingerprint check for example, would take it along unsent).
    if (closing) {
        auto gone = closing->closed();
        (void)co_await std::move(gone);
    }
}

async::Task<std::expected<HostFingerprintInfo, std::string>> ViewerSession::connect(
    quic::UdpAddress address, std::string target) {
    auto self = shared_from_this();
    auto running = step();
    if (!running) co_return std::unexpected(std::string(kCancelled));
    auto endpoint = network::create_client_endpoint(options_.config.network);
    if (!endpoint)
        co_return std::unexpected(fmt::format("Client error: {}", endpoint.error().text()));
    {
        vz::Lock lock(mutex_);
        if (!closed_) endpoint_ = *endpoint;
    }
    if (is_closed()) {
        endpoint->close(0, "connection attempt cancelled");
        co_return std::unexpected(std::string(kCancelled));
    }
    // A host that never answers ends the attempt after the same deadline a host gives a viewer.
    auto connect = network::connect_to_server(*endpoint, address);
    auto bounded = async::with_timeout(std::move(connect), network::kAcceptHandshakeTimeout);
    auto finished = co_await std::move(bounded);
    {
        vz::Lock lock(mutex_);
        endpoint_.reset();
    }
    if (is_closed()) {
        if (finished && *finished) network::close_connection((*finished)->connection);
        co_return std::unexpected(std::string(kCancelled));
    }
    if (!finished)
        co_return std::unexpected(
            fmt::format("Connection failed: connect failed: QUIC handshake timed out ({}s)",
                        network::kAcceptHandshakeTimeout.count()));
    auto connected = std::move(*finished);
    if (!connected)
        co_return std::unexpected(fmt::format("Connection failed: {}", connected.error().text()));
    log::info(kSessionCommandsTarget, "QUIC connected, starting Noise handshake as initiator");
    auto secure = connect_over(connected->connection, std::move(target), std::nullopt);
    co_return co_await std::move(secure);
}

async::Task<std::expected<HostFingerprintInfo, std::string>> ViewerSession::connect_over(
    quic::Connection connection, std::string target,
    std::optional<std::string> expected_fingerprint) {
    auto self = shared_from_this();
    auto running = step();
    bool closed = !running;
    {
        vz::Lock lock(mutex_);
        closed = closed || closed_;
        if (!closed) live_ = connection;
    }
    if (closed) {
        // A disconnect came first: the attempt ends before its handshake.
        network::close_connection(connection);
        co_return std::unexpected(std::string(kCancelled));
    }
    enter(Phase::Handshake);
    auto handshake =
        establish_secure_link(connection, options_.identity, crypto::HandshakeRole::Initiator);
    auto linked = co_await std::move(handshake);
    if (is_closed()) co_return std::unexpected(std::string(kCancelled));
    if (!linked) co_return std::unexpected(fmt::format("Handshake failed: {}", linked.error()));
    // From here until the session serves, a host that goes silent is taken for gone.
    {
        auto ex = co_await boost::asio::this_coro::executor;
        spawn_liveness_watch(ex, LivenessWatch{connection, watch_stop_.token(), nullptr});
    }
    {
        auto wait = async::with_timeout(connection.closed(), refusal_grace(connection));
        auto refused = co_await std::move(wait);
        if (refused && !is_closed()) {
            const std::string why = refused->reason.empty() ? refused->message : refused->reason;
            log::info(kSessionCommandsTarget, "host closed the connection after the handshake",
                      {{"reason", why}});
            co_return std::unexpected(fmt::format("Connection failed: {}", why));
        }
    }
    linked->remote_addr = target;
    const std::string fingerprint = linked->secure.remote_fingerprint;
    log::info(kSessionCommandsTarget, "Noise handshake complete (viewer side)",
              {{"fingerprint", fingerprint}});
    if (expected_fingerprint && *expected_fingerprint != fingerprint) {
        // Whoever answered is not the device registered under the connection ID.
        network::close_connection(linked->connection);
        log::warn(kSessionCommandsTarget, "host key differs from the registered key",
                  {{"fingerprint", fingerprint}, {"registered", *expected_fingerprint}});
        co_return std::unexpected(fmt::format(
            "Host identity mismatch: the host's key ({}) is not the key registered under this "
            "connection ID ({})",
            fingerprint, *expected_fingerprint));
    }

    auto look_up = book_->standing(fingerprint);
    auto standing = co_await std::move(look_up);
    HostFingerprintInfo info{fingerprint, standing.trusted, standing.name, std::nullopt};
    if (is_closed()) {
        // A disconnect came while the attempt was on its way: it ends here.
        network::close_connection(linked->connection);
        co_return std::unexpected(std::string("Connection failed: connection attempt cancelled"));
    }
    auto device = DeviceContext::create(options_.config);
    if (!device) {
        network::close_connection(linked->connection);
        co_return std::unexpected(fmt::format("Session error: {}", device.error().text()));
    }
    {
        vz::Lock lock(mutex_);
        device_ = std::move(*device);
        target_ = target;
        fingerprint_ = fingerprint;
        pending_ = std::move(*linked);
    }
    enter(Phase::Prompt);
    auto report = events_->status(ConnectionStatus::verifying(target, fingerprint));
    co_await std::move(report);
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn_detached(ex, watch_pending(connection));
    co_return info;
}

// Records the user's decision on the host (nothing before the handshake made a device context).
async::Task<> ViewerSession::audit_attempt(bool accepted) {
    std::shared_ptr<DeviceContext> device;
    std::string fingerprint;
    {
        vz::Lock lock(mutex_);
        device = device_;
        fingerprint = fingerprint_;
    }
    if (!device) co_return;
    audit::AuditEvent event = audit::AuthAttempt{fingerprint, accepted};
    auto write = persist_session_audit(*device, std::move(event));
    (void)co_await std::move(write);
}

async::Task<> ViewerSession::reject() {
    auto self = shared_from_this();
    co_await audit_attempt(false);
    close();
    log::info(kSessionCommandsTarget, "viewer rejected host fingerprint");
}

async::Task<std::expected<void, std::string>> ViewerSession::accept() {
    auto self = shared_from_this();
    auto running = step();
    if (!running) co_return std::unexpected(std::string("No pending connection"));
    enter(Phase::Accepted);
    co_await audit_attempt(true);
    std::shared_ptr<DeviceContext> device;
    std::string fingerprint;
    std::string target;
    {
        vz::Lock lock(mutex_);
        device = device_;
        fingerprint = fingerprint_;
        target = target_;
    }
    auto record = book_->remember(fingerprint, target);
    (void)co_await std::move(record);
    std::optional<SecureLink> link;
    {
        vz::Lock lock(mutex_);
        link = std::exchange(pending_, std::nullopt);
    }
    if (!link) co_return std::unexpected(std::string("No pending connection"));
    if (!device) co_return std::unexpected(std::string("No session"));
    log::info(kSessionCommandsTarget, "viewer accepted host fingerprint");

    // The start waits until the host's user (or unattended access) has admitted this viewer and
    // opened the video stream; a close meanwhile closes the connection, and the start fails.
    auto connection = link->connection;
    auto events = events_;
    auto start = start_viewer_pipeline(
        *device, std::move(*link),
        [events](const codec::DecodedFrame& frame) { return events->frame(frame); },
        options_.clipboard_sync_flag, options_.audio_flag,
        [events](std::string_view name, const json::Json& payload) {
            events->emit(name, payload);
        },
        events->picture_format());
    auto started = co_await std::move(start);
    if (!started)
        co_return std::unexpected(
            fmt::format("Viewer pipeline failed: {}", started.error().text()));
    auto controls = started->controls;
    {
        vz::Lock lock(mutex_);
        if (!closed_) {
            controls_ = controls;
            input_ = started->input;
        }
    }
    if (is_closed()) {
        // Ended meanwhile (disconnect): leave no pipeline behind.
        controls->request_stop();
        auto joined = controls->join_threads();
        co_await std::move(joined);
        co_return std::unexpected(std::string("Viewer pipeline failed: session ended"));
    }
    enter(Phase::Serving);
    log::info(kSessionCommandsTarget, "viewer pipeline started (encrypted)", {{"remote", target}});
    auto find_recording = book_->running_recording();
    if (auto recorder = co_await std::move(find_recording)) {
        vz::Lock lock(controls->recording->mutex);
        controls->recording->attach(std::move(*recorder));
    }
    log::info(kSessionCommandsTarget,
              "input_sender initialized — mouse/keyboard forwarding active");
    const bool relayed = target.find("[relay]") != std::string::npos;
    auto report = events_->status(ConnectionStatus::connected(target, "viewer", relayed));
    co_await std::move(report);
    auto join = events_->joined(target);
    co_await std::move(join);
    // The file-transfer listener of the session starts here.
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn_detached(ex, watch(connection, controls, target));
    co_return std::expected<void, std::string>{};
}

// A host that closes the connection before the pipeline runs (it refused us, or could not admit
// us) ends the attempt here at once: a start that waits fails, and the state goes back to idle.
async::Task<> ViewerSession::watch_pending(quic::Connection connection) {
    auto self = shared_from_this();
    auto why = co_await connection.closed();
    bool ours = false;
    {
        vz::Lock lock(mutex_);
        ours = !closed_ && !controls_;
    }
    if (!ours) co_return;
    log::info(kSessionCommandsTarget, "host closed the connection before the session started",
              {{"reason", why.reason}});
    close();
    auto leave = events_->left(target_, session_end_of(why, std::nullopt));
    co_await std::move(leave);
}

// Ends the viewer's side when the host ends the session (or the connection is lost).
async::Task<> ViewerSession::watch(quic::Connection connection,
                                   std::shared_ptr<PipelineControls> controls, std::string target) {
    auto self = shared_from_this();
    auto why = co_await connection.closed();
    bool ours = false;
    {
        vz::Lock lock(mutex_);
        ours = controls_ == controls;
    }
    const SessionEnd end = session_end_of(why, controls->ended_with());
    if (ours) {
        if (why.closed_by_peer())
            log::info(kSessionCommandsTarget, "host ended the session",
                      {{"reason", why.reason}, {"code", why.code}});
        else if (end.reason == "stream_failed")
            log::info(kSessionCommandsTarget, "session ended: a stream failed",
                      {{"reason", end.detail}});
        else
            log::info(kSessionCommandsTarget, "connection to the host lost",
                      {{"reason", why.message}});
        close();
    }
    // The session has left once the pipeline's threads are gone.
    auto joined = controls->join_threads();
    co_await std::move(joined);
    auto leave = events_->left(target, end);
    co_await std::move(leave);
}

}  // namespace vz::core
