#include "core/host_session.hpp"

#include <fmt/format.h>

#include "audit/chain.hpp"
#include "base/log.hpp"
#include "capture/capture.hpp"
#include "core/host_pipeline.hpp"
#include "input/injector.hpp"
#include "network/server.hpp"

// GCC 12 misreads the frame allocation of large coroutines (asio's awaitable frames bring their own
// operator new and delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::core {

namespace quic = network::quic;

namespace {

constexpr const char* kTarget = "vuzeruduze_desktop::commands";

}  // namespace

HostSession::HostSession(HostSessionOptions options, std::shared_ptr<DeviceContext> device,
                         quic::Endpoint endpoint, std::string local_addr,
                         std::shared_ptr<SessionEvents> events, std::shared_ptr<PeerBook> book,
                         async::asio::any_io_executor executor)
    : options_(std::move(options)),
      device_(std::move(device)),
      endpoint_(std::move(endpoint)),
      local_addr_(std::move(local_addr)),
      events_(std::move(events)),
      book_(std::move(book)),
      executor_(std::move(executor)) {}

async::Task<std::expected<std::shared_ptr<HostSession>, std::string>> HostSession::start(
    HostSessionOptions options, std::shared_ptr<SessionEvents> events,
    std::shared_ptr<PeerBook> book) {
    auto bind = network::create_server_endpoint(options.config.network);
    auto server = co_await std::move(bind);
    if (!server)
        co_return std::unexpected(fmt::format("Failed to start server: {}", server.error().text()));
    auto endpoint = server->endpoint;
    auto addr = quic::to_string(server->local_addr);
    log::info(kTarget, "host session started, waiting for viewer", {{"addr", addr}});
    options.config.role = SessionRole::Host;
    auto device = DeviceContext::create(options.config);
    if (!device) {
        network::close_server(endpoint);
        co_return std::unexpected(fmt::format("Session error: {}", device.error().text()));
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_return std::shared_ptr<HostSession>(new HostSession(std::move(options), std::move(*device),
                                                           std::move(endpoint), std::move(addr),
                                                           std::move(events), std::move(book), ex));
}

std::shared_ptr<PipelineControls> HostSession::controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

bool HostSession::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void HostSession::close() {
    std::optional<SecureLink> pending;
    std::optional<async::OneShotSender<bool>> answer;
    std::shared_ptr<PipelineControls> controls;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending = std::exchange(pending_, std::nullopt);
        answer = std::exchange(answer_, std::nullopt);
        controls = std::exchange(controls_, nullptr);
    }
    if (controls) controls->request_stop();
    if (pending && pending->connection) network::close_connection(pending->connection);
    answer.reset();  // a waiting admission sees the channel closed
    network::close_server(endpoint_);
}

bool HostSession::answer_prompt(bool accepted) {
    std::optional<async::OneShotSender<bool>> answer;
    {
        std::lock_guard lock(mutex_);
        answer = std::exchange(answer_, std::nullopt);
    }
    if (!answer) return false;
    answer->send(accepted);  // a waiter that is gone just loses the answer
    return true;
}

async::Task<> HostSession::listen() {
    auto self = shared_from_this();
    for (;;) {
        auto accept = network::accept_connection(endpoint_);
        auto accepted = co_await std::move(accept);
        if (!accepted) {
            log::error(kTarget, fmt::format("accept failed: {}", accepted.error().text()));
            bool busy = false;
            {
                std::lock_guard lock(mutex_);
                busy = busy_;
            }
            if (busy) continue;  // the running session goes on
            if (!is_closed()) {
                auto report = events_->status(ConnectionStatus::error(
                    fmt::format("Accept failed: {}", accepted.error().text())));
                co_await std::move(report);
            }
            co_return;
        }
        if (!*accepted) {
            log::error(kTarget, "server endpoint closed before accepting");
            co_return;
        }
        auto peer = std::move(**accepted);
        offer(peer.connection, quic::to_string(peer.remote_addr));
    }
}

bool HostSession::offer(quic::Connection connection, std::string remote) {
    bool refuse = false;
    {
        std::lock_guard lock(mutex_);
        refuse = closed_ || busy_;
        if (!refuse) busy_ = true;
    }
    if (refuse) {
        log::warn(kTarget, "viewer refused: the host is busy with another viewer",
                  {{"remote", remote}});
        connection.close(0, "host busy");
        return false;
    }
    log::info(kTarget, "viewer QUIC connected, starting Noise handshake", {{"remote", remote}});
    async::spawn_detached(executor_, admission_task(std::move(connection), std::move(remote)));
    return true;
}

async::Task<> HostSession::admission_task(quic::Connection connection, std::string remote) {
    auto self = shared_from_this();
    auto serve = admit_and_serve(std::move(connection), std::move(remote));
    co_await std::move(serve);
    std::lock_guard lock(mutex_);
    busy_ = false;
}

// The status a host returns to once a viewer is gone or refused.
async::Task<> HostSession::back_to_listening() {
    if (is_closed()) co_return;
    auto report = events_->status(ConnectionStatus::listening(local_addr_));
    co_await std::move(report);
}

async::Task<> HostSession::audit_attempt(const std::string& fingerprint, bool accepted) {
    // A session that was closed meanwhile records nothing more.
    if (is_closed()) co_return;
    audit::AuditEvent event = audit::AuthAttempt{fingerprint, accepted};
    auto write = persist_session_audit(*device_, std::move(event));
    (void)co_await std::move(write);
}

// A viewer that gives up while the host's user is still asked about it takes the prompt with it:
// the waiting admission sees its answer channel closed and goes back to listening.
async::Task<> HostSession::drop_prompt_when_gone(quic::Connection connection, uint64_t prompt) {
    auto self = shared_from_this();
    (void)co_await connection.closed();
    std::optional<async::OneShotSender<bool>> answer;
    {
        std::lock_guard lock(mutex_);
        if (prompt_ == prompt) answer = std::exchange(answer_, std::nullopt);
    }
}

// Takes one viewer through the handshake, the fingerprint decision and its session, until the
// session ends. Returns when the host is free for the next viewer.
async::Task<> HostSession::admit_and_serve(quic::Connection connection, std::string remote) {
    auto handshake =
        establish_secure_link(connection, options_.identity, crypto::HandshakeRole::Responder);
    auto linked = co_await std::move(handshake);
    if (!linked) {
        log::error(kTarget, fmt::format("Noise handshake failed: {}", linked.error()));
        if (!is_closed()) {
            auto report = events_->status(
                ConnectionStatus::error(fmt::format("Handshake failed: {}", linked.error())));
            co_await std::move(report);
        }
        co_return;
    }
    const std::string fingerprint = linked->secure.remote_fingerprint;
    log::info(kTarget, "Noise handshake complete (host side)", {{"fingerprint", fingerprint}});

    auto look_up = book_->standing(fingerprint);
    auto standing = co_await std::move(look_up);
    bool accepted = false;
    if (auto_accepts(standing.unattended, standing.trusted)) {
        log::info(kTarget, "unattended auto-accept for trusted peer",
                  {{"fingerprint", fingerprint}});
        std::lock_guard lock(mutex_);
        pending_ = std::move(*linked);
        accepted = true;
    } else {
        auto [answer_tx, answer_rx] = async::make_oneshot<bool>();
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return;  // hosting stopped meanwhile
            pending_ = std::move(*linked);
            answer_ = std::move(answer_tx);
            ++prompt_;
            async::spawn_detached(executor_, drop_prompt_when_gone(connection, prompt_));
        }
        auto report = events_->status(ConnectionStatus::verifying(remote, fingerprint));
        co_await std::move(report);
        auto ask =
            events_->prompt(HostFingerprintInfo{fingerprint, standing.trusted, standing.name});
        co_await std::move(ask);
        auto answer = co_await answer_rx.recv();
        if (!answer) log::warn(kTarget, "host fingerprint confirmation channel dropped");
        accepted = answer.value_or(false);
    }

    if (!accepted) {
        log::info(kTarget, "host rejected viewer fingerprint");
        co_await audit_attempt(fingerprint, false);
        std::optional<SecureLink> pending;
        {
            std::lock_guard lock(mutex_);
            pending = std::exchange(pending_, std::nullopt);
            answer_.reset();
        }
        if (pending && pending->connection) network::close_connection(pending->connection);
        co_await back_to_listening();
        co_return;
    }

    log::info(kTarget, "host accepted viewer fingerprint");
    co_await audit_attempt(fingerprint, true);
    auto record = book_->remember(fingerprint, remote);
    const bool view_only = co_await std::move(record);
    std::optional<SecureLink> link;
    {
        std::lock_guard lock(mutex_);
        link = std::exchange(pending_, std::nullopt);
    }
    if (!link) {
        log::error(kTarget, "pending connection was already taken");
        co_await back_to_listening();
        co_return;
    }

    // Capture source: a window wins over a display; the display found at the index is handed to
    // the window capturer too.
    std::optional<capture::DisplayInfo> display;
    if (options_.display_index) {
        auto displays = capture::enumerate_displays();
        if (!displays)
            log::warn(kTarget, fmt::format("display enumeration failed: {}, using primary",
                                           displays.error().text()));
        else if (*options_.display_index < displays->size())
            display = (*displays)[*options_.display_index];
    }
    std::unique_ptr<capture::ScreenCapturer> capturer;
    if (options_.window_handle) {
        auto c = capture::create_window_capturer(*options_.window_handle, display);
        if (!c) {
            log::error(kTarget, fmt::format("window capture init failed: {}", c.error().text()));
            auto report = events_->status(ConnectionStatus::error(
                fmt::format("Window capture init failed: {}", c.error().text())));
            co_await std::move(report);
            co_return;
        }
        capturer = std::move(*c);
    } else {
        auto c = capture::create_display_capturer(display);
        if (!c) {
            log::error(kTarget, fmt::format("capture init failed: {}", c.error().text()));
            auto report = events_->status(
                ConnectionStatus::error(fmt::format("Capture init failed: {}", c.error().text())));
            co_await std::move(report);
            co_return;
        }
        capturer = std::move(*c);
    }

    // One admission decision per viewer: a view-only peer gets an injector that does nothing and
    // a clipboard switch of its own that stays off.
    std::unique_ptr<input::InputSimulator> injector;
    if (view_only) {
        injector = std::make_unique<input::NoopInputSimulator>();
    } else {
        auto made = input::create_injector();
        if (!made) {
            log::error(kTarget,
                       fmt::format("input simulator init failed: {}", made.error().text()));
            auto report = events_->status(
                ConnectionStatus::error(fmt::format("Input init failed: {}", made.error().text())));
            co_await std::move(report);
            co_return;
        }
        injector = std::move(*made);
    }

    if (is_closed()) co_return;  // hosting stopped meanwhile
    auto clipboard =
        view_only ? std::make_shared<std::atomic<bool>>(false) : options_.clipboard_sync_flag;
    auto start = start_host_pipeline(*device_, std::move(*link), std::move(capturer),
                                     std::move(injector), clipboard, options_.audio_flag,
                                     HostPipelineAdmission{view_only, display});
    auto started = co_await std::move(start);
    if (!started) {
        log::error(kTarget, fmt::format("host pipeline start failed: {}", started.error().text()));
        co_await back_to_listening();
        co_return;
    }
    auto controls = *started;
    auto find_recording = book_->running_recording();
    if (auto recorder = co_await std::move(find_recording)) {
        std::lock_guard lock(controls->recording->mutex);
        controls->recording->recorder = std::move(*recorder);
    }
    {
        std::lock_guard lock(mutex_);
        if (!closed_) controls_ = controls;
    }
    if (is_closed()) {
        controls->request_stop();  // hosting stopped while the pipeline started
        co_return;
    }
    auto report = events_->status(ConnectionStatus::connected(remote, "host", false));
    co_await std::move(report);
    auto join = events_->joined(remote);
    co_await std::move(join);

    // The session runs until its connection closes: the viewer left or lost the connection, or a
    // command ended the session (which closes the connection too).
    auto conn = controls->connection;
    (void)co_await conn.closed();
    bool ours = false;
    {
        std::lock_guard lock(mutex_);
        if (controls_ == controls) {
            controls_.reset();
            ours = true;
        }
    }
    if (ours) {
        // The viewer's side (or a kick) ended it: end ours and wait for the next viewer.
        controls->request_stop();
        co_await back_to_listening();
    }
    controls.reset();
    log::info(kTarget, "viewer left", {{"remote", remote}});
    auto leave = events_->left(remote);
    co_await std::move(leave);
}

}  // namespace vz::core
