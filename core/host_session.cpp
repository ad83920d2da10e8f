#include "base/lock.hpp"
#include "core/host_session.hpp"

#include <fmt/format.h>

#include <tuple>

#include "audit/chain.hpp"
#include "base/log.hpp"
#include "capture/capture.hpp"
#include "core/host_pipeline.hpp"
#include "core/liveness.hpp"
#include "input/injector.hpp"
#include "network/server.hpp"

// GCC 12 misreads the frame allocation of large coroutines (asio's awaitable frames bring their own
// operator new and delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::core {

namespace quic = network::quic;

namespace {

// Handshakes in progress at once, overall and from one source address; a further attempt takes
// the place of one that has stopped moving.
constexpr size_t kMaxHandshakes = 64;
constexpr size_t kMaxHandshakesPerSource = 8;
// A viewer answers each step of the handshakes within a round trip; the host waits for each of
// its silent phases (the QUIC handshake, each Noise message it waits for) this long plus a
// number of round trips, and never longer than the whole handshake's own deadline.
constexpr auto kSilentPhaseBase = std::chrono::seconds(2);
constexpr int kSilentPhaseRoundTrips = 10;
// An unanswered prompt ends after this long (the viewer's user waits on the other side); the
// start of an accepted viewer's session (capture, input, pipeline) is given this long.
constexpr auto kPromptLimit = std::chrono::minutes(5);
constexpr auto kAcceptedLimit = std::chrono::seconds(20);
constexpr std::string_view kViewerLeftBeforeAnswer = "the viewer left before the answer";

std::chrono::milliseconds silent_phase_limit(const quic::Connection& connection,
                                             std::chrono::steady_clock::duration cap) {
    auto rtt = std::chrono::duration<double, std::milli>(connection.stats().smoothed_rtt_ms);
    auto limit = kSilentPhaseBase + std::chrono::duration_cast<std::chrono::milliseconds>(
                                        rtt * kSilentPhaseRoundTrips);
    return std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(cap));
}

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

// One viewer's admission: its connection, what is known of it, and the phase it is in. The
// phase and its deadline are read by the liveness watch from its own task.
struct HostSession::Admission {
    quic::Connection connection;
    std::string remote;
    bool relayed = false;
    std::string fingerprint;
    async::StopSource watch_stop;  // ends the liveness watch (Serving and Ending)

    mutable vz::Mutex mutex;  // phase and deadline only
    Phase phase = Phase::Handshake;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    std::chrono::steady_clock::time_point deadline_now() const {
        vz::Lock lock(mutex);
        return deadline;
    }
};

// Holds the seat for one admission. Its end, whatever the way out (an exception too), gives
// the seat back with everything the admission stored: the pending viewer, the outstanding
// prompt, a pipeline that never got to serve; the viewer's connection is closed if it is not
// already.
class HostSession::Seat {
  public:
    Seat(std::shared_ptr<HostSession> host, std::shared_ptr<Admission> admission)
        : host_(std::move(host)), admission_(std::move(admission)) {}
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() {
        host_->enter(*admission_, Phase::Ending);
        std::optional<SecureLink> pending;
        std::optional<async::OneShotSender<bool>> answer;
        std::shared_ptr<PipelineControls> controls;
        {
            vz::Lock lock(host_->mutex_);
            if (host_->admission_ == admission_) {
                host_->admission_.reset();
                pending = std::exchange(host_->pending_, std::nullopt);
                answer = std::exchange(host_->answer_, std::nullopt);
                if (host_->controls_ && host_->controls_->connection == admission_->connection)
                    controls = std::exchange(host_->controls_, nullptr);
            }
        }
        if (controls) controls->request_stop();
        auto& connection = admission_->connection;
        if (connection && !connection.is_closed()) connection.close(0, "admission ended");
    }

  private:
    std::shared_ptr<HostSession> host_;
    std::shared_ptr<Admission> admission_;
};

namespace {
const char* phase_name(HostSession::Phase phase) {
    switch (phase) {
        case HostSession::Phase::Handshake:
            return "handshake";
        case HostSession::Phase::Prompt:
            return "prompt";
        case HostSession::Phase::Accepted:
            return "accepted";
        case HostSession::Phase::Serving:
            return "serving";
        case HostSession::Phase::Ending:
            return "ending";
    }
    return "?";
}
}  // namespace

void HostSession::enter(Admission& admission, Phase phase) {
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (phase == Phase::Prompt) deadline = std::chrono::steady_clock::now() + kPromptLimit;
    if (phase == Phase::Accepted) deadline = std::chrono::steady_clock::now() + kAcceptedLimit;
    {
        vz::Lock lock(admission.mutex);
        admission.phase = phase;
        admission.deadline = deadline;
    }
    // From Serving on, the session's heartbeat watches the viewer.
    if (phase == Phase::Serving || phase == Phase::Ending) admission.watch_stop.request_stop();
    log::debug(kSessionCommandsTarget, "admission phase",
               {{"phase", phase_name(phase)}, {"remote", admission.remote}});
}

async::Task<std::expected<std::shared_ptr<HostSession>, std::string>> HostSession::start(
    HostSessionOptions options, std::shared_ptr<SessionEvents> events,
    std::shared_ptr<PeerBook> book) {
    auto bind = network::create_server_endpoint(options.config.network);
    auto server = co_await std::move(bind);
    if (!server)
        co_return std::unexpected(fmt::format("Failed to start server: {}", server.error().text()));
    auto endpoint = server->endpoint;
    auto addr = quic::to_string(server->local_addr);
    log::info(kSessionCommandsTarget, "host session started, waiting for viewer", {{"addr", addr}});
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
    vz::Lock lock(mutex_);
    return controls_;
}

bool HostSession::is_closed() const {
    vz::Lock lock(mutex_);
    return closed_;
}

void HostSession::close() {
    std::optional<SecureLink> pending;
    std::optional<async::OneShotSender<bool>> answer;
    std::shared_ptr<PipelineControls> controls;
    {
        vz::Lock lock(mutex_);
        closed_ = true;
        pending = std::exchange(pending_, std::nullopt);
        answer = std::exchange(answer_, std::nullopt);
        controls = std::exchange(controls_, nullptr);
        if (controls) closed_pipeline_ = controls;
    }
    // The viewer learns that hosting stopped (not that its connection broke).
    if (controls) controls->end(EndCode::HostStopped, kHostStoppedReason);
    if (pending && pending->connection) network::close_connection(pending->connection);
    answer.reset();  // a waiting admission sees the channel closed
    network::close_server(endpoint_);
}

async::Task<> HostSession::released() {
    std::shared_ptr<PipelineControls> ended;
    {
        vz::Lock lock(mutex_);
        ended = closed_pipeline_;
    }
    if (ended) {
        auto joined = ended->join_threads();
        co_await std::move(joined);
    }
    auto endpoint = endpoint_;
    auto release = endpoint.release_socket();
    co_await std::move(release);
}

std::expected<void, std::string> HostSession::answer_prompt(bool accepted) {
    constexpr std::string_view kNone = "No pending host fingerprint confirmation";
    std::optional<async::OneShotSender<bool>> answer;
    std::string gone;
    quic::Connection viewer;
    {
        vz::Lock lock(mutex_);
        if (!answer_) {
            gone = std::exchange(prompt_gone_, std::string());
        } else if (pending_) {
            viewer = pending_->connection;
        }
    }
    // A viewer whose connection has just closed is gone, though its prompt has not ended yet:
    // the answer is not taken (the prompt ends on its own an instant later).
    if (viewer && viewer.is_closed()) gone = kViewerLeftBeforeAnswer;
    if (gone.empty()) {
        vz::Lock lock(mutex_);
        answer = std::exchange(answer_, std::nullopt);
    }
    if (!gone.empty()) return std::unexpected(fmt::format("{}: {}", kNone, gone));
    if (!answer) return std::unexpected(std::string(kNone));
    if (!answer->send(accepted))
        return std::unexpected(fmt::format("{}: {}", kNone, kViewerLeftBeforeAnswer));
    return {};
}

// One attempt's place among the handshakes in progress; given back when the handshakes are over
// (or the attempt's task ends some other way). A place that was given to a newer attempt
// (make_room) is gone already.
struct HostSession::HandshakeSlot {
    std::shared_ptr<HostSession> host;
    uint64_t id;

    HandshakeSlot(std::shared_ptr<HostSession> h, uint64_t i) : host(std::move(h)), id(i) {}
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    ~HandshakeSlot() { release(); }
    // False when the place was taken by a newer attempt.
    bool release() {
        if (!host) return true;
        quic::Connection connection;  // let go of outside the lock
        {
            vz::Lock lock(host->mutex_);
            auto it = host->handshakes_.find(id);
            if (it == host->handshakes_.end()) {
                host.reset();
                return false;
            }
            connection = std::move(it->second.connection);
            host->handshakes_.erase(it);
        }
        host.reset();
        return true;
    }
};

// Under the lock: frees a place for an attempt from `source` when the table or that source's share
// is full, and returns the connection of the attempt that gave it up. It is taken from the
// network that holds the most places, within it from the address that holds the most (the new
// attempt's own when its share is full), and there from an attempt that has not finished its
// QUIC handshake if there is one, else from the one that has gone the longest without a step
// forward. So a few addresses, or many of one network, that keep opening attempts only ever push
// out their own, even while a viewer elsewhere is still in its first round trips on a busy host;
// attempts that never get past their first packet push out each other, and a viewer, which steps
// forward every round trip, keeps its place.
std::optional<quic::Connection> HostSession::make_room(const std::string& source) {
    std::map<std::string_view, size_t> held;
    std::map<std::string_view, size_t> held_by_network;
    for (const auto& [id, h] : handshakes_) {
        ++held[h.source];
        ++held_by_network[h.network];
    }
    const bool per_source = held[source] >= kMaxHandshakesPerSource;
    if (!per_source && handshakes_.size() < kMaxHandshakes) return std::nullopt;
    auto victim = handshakes_.end();
    auto rank = [&](const Handshake& h) {
        // A handshake the engine has finished counts before the attempt's task has seen it.
        const bool done = h.progressed || !h.connection.alpn().empty();
        return std::tuple(-static_cast<long>(held_by_network[h.network]),
                          -static_cast<long>(held[h.source]), done, h.since);
    };
    for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it) {
        if (per_source && it->second.source != source) continue;
        if (victim == handshakes_.end() || rank(it->second) < rank(victim->second)) victim = it;
    }
    if (victim == handshakes_.end()) return std::nullopt;
    auto connection = std::move(victim->second.connection);
    handshakes_.erase(victim);
    return connection;
}

void HostSession::mark_progress(uint64_t id) {
    vz::Lock lock(mutex_);
    auto it = handshakes_.find(id);
    if (it == handshakes_.end()) return;
    it->second.progressed = true;
    it->second.since = std::chrono::steady_clock::now();
}

async::Task<> HostSession::listen() {
    auto self = shared_from_this();
    for (;;) {
        auto next = endpoint_.accept();
        auto incoming = co_await std::move(next);
        if (!incoming) {
            log::error(kSessionCommandsTarget, "server endpoint closed before accepting");
            co_return;
        }
        offer(std::move(*incoming));
    }
}

bool HostSession::busy() const {
    vz::Lock lock(mutex_);
    return admission_ != nullptr;
}

void HostSession::refuse(quic::Connection connection, const std::string& remote) {
    log::warn(kSessionCommandsTarget, "viewer refused: the host is busy with another viewer",
              {{"remote", remote}});
    connection.close(0, "host busy");
}

bool HostSession::offer(quic::Connection connection, bool relayed) {
    const auto from = connection.remote_address();
    std::string source = from.address().to_string();
    std::string network = quic::network_of(from.address()).to_string();
    const char* refusal = nullptr;
    std::optional<quic::Connection> displaced;
    uint64_t id = 0;
    {
        vz::Lock lock(mutex_);
        if (closed_) {
            refusal = "the host is closing";
        } else {
            displaced = make_room(source);
            id = next_handshake_++;
            handshakes_.emplace(id, Handshake{source, std::move(network), connection,
                                              std::chrono::steady_clock::now(), false});
        }
    }
    if (displaced) {
        // Under a flood this happens for every stray attempt: not worth more than a debug line.
        log::debug(kSessionCommandsTarget,
                   "connection attempt dropped: a newer one needs its place",
                   {{"remote", quic::to_string(displaced->remote_address())}});
        displaced->close(0, "host busy");
    }
    if (refusal) {
        log::debug(kSessionCommandsTarget, fmt::format("connection attempt refused: {}", refusal),
                   {{"remote", quic::to_string(from)}});
        connection.close(0, "host busy");
        return false;
    }
    async::spawn_detached(executor_, attempt(std::move(connection), id, relayed));
    return true;
}

async::Task<> HostSession::fail_attempt(quic::Connection connection, const std::string& remote,
                                        std::string log_text, std::string message) {
    log::error(kSessionCommandsTarget, log_text, {{"remote", remote}});
    if (connection) connection.close(0, "handshake failed");
    if (is_closed()) co_return;
    auto warn = events_->warning(remote, std::move(message));
    co_await std::move(warn);
}

// One connection attempt: QUIC handshake, Noise handshake, then, once the viewer's key is
// proven, the one admission slot. Every failure ends this attempt only.
async::Task<> HostSession::attempt(quic::Connection connection, uint64_t id, bool relayed) {
    // The session outlives the attempt: it is still used after the slot is given back and after
    // the admission ended (which may have dropped every other owner).
    auto self = shared_from_this();
    HandshakeSlot slot(self, id);
    auto remote = quic::to_string(connection.remote_address());
    auto admission = std::make_shared<Admission>();
    admission->connection = connection;
    admission->relayed = relayed;
    auto finish = network::finish_accept(
        connection, silent_phase_limit(connection, network::kAcceptHandshakeTimeout));
    auto accepted = co_await std::move(finish);
    if (!accepted) {
        if (!slot.release()) {
            log::debug(kSessionCommandsTarget,
                       "connection attempt ended: its place went to a newer one",
                       {{"remote", remote}});
            co_return;
        }
        auto fail = fail_attempt(std::move(connection), remote,
                                 fmt::format("accept failed: {}", accepted.error().text()),
                                 fmt::format("Accept failed: {}", accepted.error().text()));
        co_await std::move(fail);
        co_return;
    }
    remote = quic::to_string(accepted->remote_addr);
    admission->remote = remote;
    if (is_closed()) co_return;
    if (busy()) {
        // A viewer is being asked about or served: no need to run this one's handshake. The
        // QUIC handshake is done, so the viewer reads why.
        slot.release();
        refuse(std::move(connection), remote);
        co_return;
    }
    mark_progress(id);
    log::info(kSessionCommandsTarget, "viewer QUIC connected, starting Noise handshake",
              {{"remote", remote}});
    network::HandshakeOptions steps;
    steps.message_timeout = silent_phase_limit(connection, network::kHandshakeTimeout);
    steps.on_message = [weak = std::weak_ptr<HostSession>(self), id](int) {
        if (auto host = weak.lock()) host->mark_progress(id);
    };
    auto handshake = establish_secure_link(connection, options_.identity,
                                           crypto::HandshakeRole::Responder, std::move(steps));
    auto linked = co_await std::move(handshake);
    if (!slot.release()) {
        log::debug(kSessionCommandsTarget,
                   "connection attempt ended: its place went to a newer one", {{"remote", remote}});
        connection.close(0, "host busy");
        co_return;
    }
    if (!linked) {
        auto fail = fail_attempt(std::move(connection), remote,
                                 fmt::format("Noise handshake failed: {}", linked.error()),
                                 fmt::format("Handshake failed: {}", linked.error()));
        co_await std::move(fail);
        co_return;
    }
    log::info(kSessionCommandsTarget, "Noise handshake complete (host side)",
              {{"fingerprint", linked->secure.remote_fingerprint}});
    admission->fingerprint = linked->secure.remote_fingerprint;
    bool taken = false;
    {
        vz::Lock lock(mutex_);
        taken = !closed_ && !admission_;
        if (taken) admission_ = admission;
    }
    if (!taken) {
        refuse(std::move(connection), remote);
        co_return;
    }
    std::string failure;
    {
        Seat seat(self, admission);
        try {
            auto admit = admit_and_serve(admission, std::move(*linked));
            co_await std::move(admit);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
    }
    // The seat is free before the host says it listens: the next viewer is not refused.
    if (!failure.empty()) {
        log::error(kSessionCommandsTarget, "admission failed",
                   {{"remote", remote}, {"error", failure}});
        if (!is_closed()) {
            auto warn = events_->warning(remote, fmt::format("Admission failed: {}", failure));
            co_await std::move(warn);
        }
    }
    co_await back_to_listening();
}

// The status a host returns to once a viewer is gone or refused.
async::Task<> HostSession::back_to_listening() {
    if (is_closed()) co_return;
    auto report = events_->status(ConnectionStatus::listening(local_addr_));
    co_await std::move(report);
}

// An admission the host cannot complete after it said yes: the viewer's connection is closed with
// the reason, so the viewer fails at once; the host reports the failure and listens again.
async::Task<> HostSession::abandon_admission(quic::Connection connection, std::string remote,
                                             std::string log_text, std::string message) {
    log::error(kSessionCommandsTarget, log_text);
    if (connection) connection.close(0, message);
    if (is_closed()) co_return;
    auto warn = events_->warning(remote, message);
    co_await std::move(warn);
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
        vz::Lock lock(mutex_);
        if (prompt_ == prompt && answer_) {
            answer = std::exchange(answer_, std::nullopt);
            left_prompt_ = prompt;                   // the admission records that the viewer left
            prompt_gone_ = kViewerLeftBeforeAnswer;  // an answer that comes later is refused
        }
    }
}

// Takes one viewer with a proven key, which holds the seat, through the fingerprint decision
// and its session, until the session ends. The caller's seat gives everything back.
async::Task<> HostSession::admit_and_serve(std::shared_ptr<Admission> admission,
                                           SecureLink proven) {
    auto self = shared_from_this();
    auto connection = proven.connection;
    std::optional<SecureLink> linked(std::move(proven));
    const std::string fingerprint = linked->secure.remote_fingerprint;
    const std::string remote = admission->remote;
    const bool relayed = admission->relayed;

    // Until the session serves, a viewer that goes silent, or a phase that outlives its
    // deadline, closes the connection, which ends whatever this admission waits for.
    enter(*admission, Phase::Prompt);
    spawn_liveness_watch(executor_, LivenessWatch{connection, admission->watch_stop.token(),
                                                  [admission] { return admission->deadline_now(); },
                                                  "admission timed out"});

    auto look_up = book_->standing(fingerprint);
    auto standing = co_await std::move(look_up);
    bool accepted = false;
    if (auto_accepts(standing.unattended, standing.trusted)) {
        log::info(kSessionCommandsTarget, "unattended auto-accept for trusted peer",
                  {{"fingerprint", fingerprint}});
        vz::Lock lock(mutex_);
        pending_ = std::move(*linked);
        accepted = true;
    } else {
        auto [answer_tx, answer_rx] = async::make_oneshot<bool>();
        uint64_t my_prompt = 0;
        bool closed = false;
        {
            vz::Lock lock(mutex_);
            closed = closed_;
            if (!closed) {
                pending_ = std::move(*linked);
                answer_ = std::move(answer_tx);
                prompt_gone_.clear();
                my_prompt = ++prompt_;
            }
        }
        if (closed) co_return;  // hosting stopped meanwhile
        // Only with the lock let go: the watcher starts at once on this thread, and a viewer
        // that has closed already has it take the lock before this call returns.
        async::spawn_detached(executor_, drop_prompt_when_gone(connection, my_prompt));
        auto report = events_->status(ConnectionStatus::verifying(
            relayed ? fmt::format("{} [relay]", remote) : remote, fingerprint));
        co_await std::move(report);
        auto ask = events_->prompt(
            HostFingerprintInfo{fingerprint, standing.trusted, standing.name,
                                relayed ? std::optional<bool>(true) : std::nullopt});
        co_await std::move(ask);
        auto answer = co_await answer_rx.recv();
        bool viewer_left = false;
        {
            vz::Lock lock(mutex_);
            viewer_left = !answer && left_prompt_ == my_prompt;
            if (viewer_left) pending_.reset();
        }
        if (viewer_left) {
            // Nobody refused anything: the viewer went away while the user was asked.
            log::info(kSessionCommandsTarget, "viewer left before the host answered",
                      {{"remote", remote}});
            events_->emit(
                kFingerprintPromptEndedEvent,
                {{"side", "host"}, {"reason", "viewer_left"}, {"fingerprint", fingerprint}});
            if (!is_closed()) {
                audit::AuditEvent event =
                    audit::SessionEnded{fingerprint, "viewer left before the host answered"};
                auto write = persist_session_audit(*device_, std::move(event));
                (void)co_await std::move(write);
            }
            co_return;
        }
        if (!answer)
            log::warn(kSessionCommandsTarget, "host fingerprint confirmation channel dropped");
        accepted = answer.value_or(false);
    }

    if (!accepted) {
        log::info(kSessionCommandsTarget, "host rejected viewer fingerprint");
        co_await audit_attempt(fingerprint, false);
        std::optional<SecureLink> pending;
        {
            vz::Lock lock(mutex_);
            pending = std::exchange(pending_, std::nullopt);
            answer_.reset();
        }
        if (pending && pending->connection)
            pending->connection.close(static_cast<uint64_t>(EndCode::Refused), kRefusedReason);
        co_return;
    }

    enter(*admission, Phase::Accepted);
    log::info(kSessionCommandsTarget, "host accepted viewer fingerprint");
    co_await audit_attempt(fingerprint, true);
    auto record = book_->remember(fingerprint, remote);
    const bool view_only = co_await std::move(record);
    std::optional<SecureLink> link;
    {
        vz::Lock lock(mutex_);
        link = std::exchange(pending_, std::nullopt);
    }
    if (!link) {
        auto end = abandon_admission(connection, remote, "pending connection was already taken",
                                     "Admission failed: pending connection was already taken");
        co_await std::move(end);
        co_return;
    }

    // Capture source: a window wins over a display; the display found at the index is handed to
    // the window capturer too.
    std::optional<capture::DisplayInfo> display;
    if (options_.display_index) {
        auto displays = capture::enumerate_displays();
        if (!displays)
            log::warn(kSessionCommandsTarget,
                      fmt::format("display enumeration failed: {}, using primary",
                                  displays.error().text()));
        else if (*options_.display_index < displays->size())
            display = (*displays)[*options_.display_index];
    }
    std::unique_ptr<capture::ScreenCapturer> capturer;
    if (options_.window_handle) {
        auto c = capture::create_window_capturer(*options_.window_handle, display);
        if (!c) {
            auto end = abandon_admission(
                connection, remote, fmt::format("window capture init failed: {}", c.error().text()),
                fmt::format("Window capture init failed: {}", c.error().text()));
            co_await std::move(end);
            co_return;
        }
        capturer = std::move(*c);
    } else {
        auto c = capture::create_display_capturer(display);
        if (!c) {
            auto end = abandon_admission(connection, remote,
                                         fmt::format("capture init failed: {}", c.error().text()),
                                         fmt::format("Capture init failed: {}", c.error().text()));
            co_await std::move(end);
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
            auto end = abandon_admission(
                connection, remote,
                fmt::format("input simulator init failed: {}", made.error().text()),
                fmt::format("Input init failed: {}", made.error().text()));
            co_await std::move(end);
            co_return;
        }
        injector = std::move(*made);
    }

    if (is_closed()) co_return;  // hosting stopped meanwhile
    auto clipboard =
        view_only ? std::make_shared<std::atomic<bool>>(false) : options_.clipboard_sync_flag;
    auto start = start_host_pipeline(
        *device_, std::move(*link), std::move(capturer), std::move(injector), clipboard,
        options_.audio_flag,
        HostPipelineAdmission{view_only, display, options_.window_handle,
                              [events = events_](std::string_view name, const json::Json& payload) {
                                  events->emit(name, payload);
                              }});
    auto started = co_await std::move(start);
    if (!started) {
        auto end = abandon_admission(
            connection, remote,
            fmt::format("host pipeline start failed: {}", started.error().text()),
            fmt::format("Host pipeline start failed: {}", started.error().text()));
        co_await std::move(end);
        co_return;
    }
    auto controls = *started;
    auto find_recording = book_->running_recording();
    if (auto recorder = co_await std::move(find_recording)) {
        vz::Lock lock(controls->recording->mutex);
        controls->recording->attach(std::move(*recorder));
    }
    controls->peer_id = remote;  // before anyone else sees the controls
    {
        vz::Lock lock(mutex_);
        if (!closed_) controls_ = controls;
    }
    if (is_closed()) {
        controls->request_stop();  // hosting stopped while the pipeline started
        auto joined = controls->join_threads();
        co_await std::move(joined);
        co_return;
    }
    if (connection.is_closed()) {
        // The viewer went away while its session started: nobody to serve.
        log::info(kSessionCommandsTarget, "viewer left before its session started",
                  {{"remote", remote}});
        {
            vz::Lock lock(mutex_);
            if (controls_ == controls) controls_.reset();
        }
        controls->request_stop();
        auto joined = controls->join_threads();
        co_await std::move(joined);
        co_return;
    }
    enter(*admission, Phase::Serving);
    auto report = events_->status(ConnectionStatus::connected(remote, "host", relayed));
    co_await std::move(report);
    auto join = events_->joined(remote);
    co_await std::move(join);

    // The session runs until its connection closes: the viewer left or lost the connection, or a
    // command ended the session (which closes the connection too).
    auto conn = controls->connection;
    auto why = co_await conn.closed();
    bool ours = false;
    {
        vz::Lock lock(mutex_);
        if (controls_ == controls) {
            controls_.reset();
            ours = true;
        }
    }
    // The viewer's side (or a kick) ended it: end ours. The host is free for the next viewer
    // once the pipeline's threads are gone.
    if (ours) controls->request_stop();
    auto joined = controls->join_threads();
    co_await std::move(joined);
    const auto controls_ended = controls->ended_with();
    controls.reset();
    log::info(kSessionCommandsTarget, "viewer left", {{"remote", remote}});
    const SessionEnd end = session_end_of(why, controls_ended);
    if (end.reason == "stream_failed") {
        // Shown where the host's user sees the session: the viewer's list loses it for a reason.
        auto warn = events_->warning(remote, fmt::format("Session ended: {}", end.detail));
        co_await std::move(warn);
    }
    auto leave = events_->left(remote, end);
    co_await std::move(leave);
}

}  // namespace vz::core
