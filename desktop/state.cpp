/*
 * Carries saved settings into the shared switch flags, reports those flags as JSON, and ends the
 * current session. The functions given an AppState work on it directly, under the caller's lock.
 * end_session_at_exit instead receives the handle and takes the lock itself, so it must be called
 * without it.
 */
#include "desktop/state.hpp"

namespace vz::desktop {

json::Json SessionSummary::to_json() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    j["remote_addr"] = remote_addr;
    j["mode"] = mode;
    j["relayed"] = relayed;
    j["started_at"] = started_at;
    return j;
}

bool apply_saved_switches(AppState& s, const AppSettings* before) {
    bool changed = false;
    if (!before || before->clipboard_sync != s.settings.clipboard_sync)
        changed |=
            s.clipboard_sync_flag->exchange(s.settings.clipboard_sync) != s.settings.clipboard_sync;
    if (!before || before->audio_enabled != s.settings.audio_enabled)
        changed |= s.audio_flag->exchange(s.settings.audio_enabled) != s.settings.audio_enabled;
    return changed;
}

json::Json switches_json(const AppState& s) {
    json::Json j = json::Json::object();
    j["clipboard_sync"] = s.clipboard_sync_flag->load();
    j["audio_enabled"] = s.audio_flag->load();
    return j;
}

bool teardown_session_state(AppState& s) {
    bool host_closed = false;
    // Emptying the slot first makes a repeated call harmless: it finds no session and returns
    // false.
    if (auto session = std::exchange(s.session, nullptr)) {
        host_closed = session->role() == core::SessionRole::Host;
        session->close();
    }
    s.connection_id.reset();
    s.signaling_stop = {};
    s.signaling_ended = {};
    s.connection_status = ConnectionStatus::disconnected();
    return host_closed;
}

void end_session_at_exit(const AppStateHandle& state, std::chrono::milliseconds limit) {
    std::shared_ptr<core::Session> ended;
    {
        auto s = state->lock_blocking();
        // This copy keeps the session alive after teardown empties the slot, so its release can be
        // awaited once the lock is dropped.
        ended = s->session;
        teardown_session_state(*s);
    }
    if (!ended) return;
    auto release = ended->released();
    auto bounded = async::with_timeout(std::move(release), limit);
    (void)async::block_on(async::Runtime::shared().executor(), std::move(bounded));
}

}  // namespace vz::desktop
