/*
 * Carries what a core session reports into the shared AppState, out to the page as events and into
 * the picture channel, and answers the session's questions from the stores in AppState. bind has
 * to run before the session reports, because until then is_current rejects every status. A
 * viewer's pictures enter through frame and reach the page once joined has handed the reader to
 * the delivery thread; left closes that path. The channel's two ends and its open flag are guarded
 * by frames_mutex_, the shared record by the AppState lock.
 */
#include "base/lock.hpp"
#include "desktop/session_bridge.hpp"

#include "base/log.hpp"

namespace vz::desktop {

using json::Json;

SessionBridge::SessionBridge(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                             core::SessionRole role)
    : state_(std::move(state)), events_(std::move(events)), role_(role) {
    auto [writer, reader] = FrameWatch::create();
    frame_writer_ = std::move(writer);
    frame_reader_.emplace(std::move(reader));
}

// The raw pointer only serves the comparison in is_current. Calls on the session go through the
// weak pointer, so the bridge does not extend the session's life.
void SessionBridge::bind(const std::shared_ptr<core::Session>& session) {
    session_ = session.get();
    weak_session_ = session;
}

void SessionBridge::emit(std::string_view name, const Json& payload) {
    if (events_) events_->emit(name, payload);
}

async::Task<> SessionBridge::status(ConnectionStatus status) {
    auto s = co_await state_->lock();
    // A report from a session that AppState no longer keeps is dropped, so a late one cannot
    // overwrite its successor's status.
    if (is_current(*s)) s->connection_status = std::move(status);
}

async::Task<> SessionBridge::prompt(HostFingerprintInfo info) {
    emit("viewer-fingerprint", info.to_json());
    co_return;
}

async::Task<> SessionBridge::joined(std::string remote) {
    // The session's receive side for files (a view-only peer gets every offer refused).
    std::shared_ptr<core::PipelineControls> running;
    if (auto session = weak_session_.lock()) running = session->controls();
    if (running) {
        std::filesystem::path downloads;
        {
            // The inner scope gives the state lock back before the listener starts; only the
            // finished path leaves it.
            auto s = co_await state_->lock();
            downloads = s->data_dir / "downloads";
        }
        auto ex = co_await boost::asio::this_coro::executor;
        start_transfer_listener(ex, state_, events_, running, std::move(downloads));
    }
    if (role_ == core::SessionRole::Host) {
        emit("connection-accepted", Json(remote));
        Json joined = Json::object();
        joined["id"] = remote;
        emit("viewer-joined", joined);
        co_return;
    }
    std::shared_ptr<core::PipelineMetrics> metrics;
    if (auto session = weak_session_.lock())
        if (auto controls = session->controls()) metrics = controls->metrics;
    std::optional<FrameWatch::Reader> reader;
    {
        vz::Lock lock(frames_mutex_);
        // A plain move would leave the optional engaged. The exchange empties it, so a second
        // joined finds no reader and starts no second delivery thread.
        reader = std::exchange(frame_reader_, std::nullopt);
    }
    if (reader) spawn_jpeg_delivery_thread(std::move(*reader), events_, std::move(metrics));
}

async::Task<> SessionBridge::left(std::string remote, core::SessionEnd end) {
    if (role_ == core::SessionRole::Host) {
        Json left = Json::object();
        left["id"] = remote;
        emit("viewer-left", left);
        co_return;
    }
    {
        // The same mutex as in frame: a picture is either written before the close or refused. The
        // scope ends before the co_await below, so this mutex is not held while the coroutine is
        // suspended.
        vz::Lock lock(frames_mutex_);
        frame_writer_.close();  // the frame delivery ends
        frames_open_ = false;
        frame_reader_.reset();
    }
    // The page tells a session the host ended (back home) from a lost one (reconnect) by this.
    auto s = co_await state_->lock();
    // The picture channel belongs to this bridge and is closed in any case; the state below
    // belongs to the current session and stays untouched when that is another one.
    if (!is_current(*s)) co_return;
    if (s->connection_status.kind == ConnectionStatus::Kind::VerifyingFingerprint) {
        // The host refused us or went away while this side's user was still asked about it:
        // the page closes the question and says why.
        Json ended = Json::object();
        ended["side"] = "viewer";
        ended["reason"] = end.reason.empty() ? std::string("lost") : end.reason;
        // The fingerprint lives in the status that is replaced below, so the event has to go out
        // first.
        ended["fingerprint"] = s->connection_status.fingerprint;
        emit(core::kFingerprintPromptEndedEvent, ended);
    }
    teardown_session_state(*s);
    s->connection_status = ConnectionStatus::disconnected(end);
}

async::Task<> SessionBridge::warning(std::string remote, std::string message) {
    Json payload = Json::object();
    payload["remote"] = std::move(remote);
    payload["message"] = std::move(message);
    emit("connection-warning", payload);
    co_return;
}

bool SessionBridge::frame(const codec::DecodedFrame& frame) {
    vz::Lock lock(frames_mutex_);
    // False tells the caller that the picture was not taken.
    if (!frames_open_ || !frame_writer_.has_readers()) return false;
    DeliveryFrame d;
    d.data = frame.data;  // shared with the decoder, not copied
    d.width = frame.width;
    d.height = frame.height;
    d.format = frame.format;
    d.changes = frame.changes;
    frame_writer_.write(std::move(d));
    return true;
}

async::Task<core::PeerStanding> SessionBridge::standing(std::string fingerprint) {
    auto s = co_await state_->lock();
    core::PeerStanding standing;
    standing.trusted = s->trusted_peers.is_trusted(fingerprint);
    // The pointer leads into the shared store, so the name is copied while the lock is held. An
    // unknown peer keeps the default name.
    if (const auto* p = s->trusted_peers.find(fingerprint)) standing.name = p->name;
    standing.unattended = s->unattended;
    co_return standing;
}

async::Task<bool> SessionBridge::remember(std::string fingerprint, std::string remote) {
    auto s = co_await state_->lock();
    upsert_trusted_peer(s->trusted_peers, fingerprint, remote);
    (void)save_trusted_peers(s->trusted_peers, s->trusted_peers_path);
    // A peer without a recorded role counts as Operator, so the answer is true only for an
    // explicit ViewOnly.
    co_return s->trusted_peers.role_of(fingerprint).value_or(PeerRole::Operator) ==
        PeerRole::ViewOnly;
}

async::Task<std::optional<core::H264Recorder>> SessionBridge::running_recording() {
    auto s = co_await state_->lock();
    if (s->recording && s->recording->active()) co_return s->recording->frame_recorder();
    co_return std::nullopt;
}

}  // namespace vz::desktop
