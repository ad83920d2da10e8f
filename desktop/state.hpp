#pragma once
// AppState: the one owner of the program's long-lived state, reached only through its async mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/json.hpp"
#include "core/metrics.hpp"
#include "core/recording.hpp"
#include "core/session.hpp"
#include "core/unattended.hpp"
#include "crypto/identity.hpp"
#include "desktop/settings.hpp"
#include "desktop/status.hpp"
#include "desktop/transfer_service.hpp"
#include "desktop/trusted_peers.hpp"

namespace vz::desktop {

// One entry of the session list the frontend can switch between.
struct SessionSummary {
    std::string id;
    std::string remote_addr;
    std::string mode;
    bool relayed = false;
    uint64_t started_at = 0;

    json::Json to_json() const;
};

struct AppState {
    ConnectionStatus connection_status;
    crypto::DeviceIdentity identity;
    // The session of the current hosting or connection (core::HostSession or
    // core::ViewerSession); empty when there is none.
    std::shared_ptr<core::Session> session;
    // While the host is registered with a rendezvous server: the connection ID the server
    // confirmed, and the sender whose release ends the signaling client (and with it the relay
    // host).
    std::optional<std::string> connection_id;
    async::Sender<std::monostate> signaling_stop;
    // Closes once that signaling client has ended and closed its connection to the server.
    async::Receiver<std::monostate> signaling_ended;
    std::vector<SessionSummary> active_sessions;
    std::optional<std::string> active_session_id;
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag =
        std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> audio_flag = std::make_shared<std::atomic<bool>>(true);
    core::RecordingSlot recording;
    TrustedPeersStore trusted_peers;
    std::filesystem::path trusted_peers_path;
    core::UnattendedConfig unattended;
    std::filesystem::path unattended_path;
    AppSettings settings;
    std::filesystem::path settings_path;
    std::filesystem::path data_dir;
    // File transfers: the offer awaiting an answer, the outgoing cancel, the progress shown.
    TransferSlots transfers;
};

// The shared handle every command receives.
using AppStateHandle = std::shared_ptr<async::Guarded<AppState>>;

// The clipboard and audio switches take the saved settings: all of them at start (`before`
// empty), and on a save each one whose saved value changed. A save that leaves a setting as it
// was keeps what the in-session switch made of it, so saving another setting never turns back
// on a sharing that was switched off for the session.
// True when a switch changed. The page is told with kSwitchesChangedEvent.
bool apply_saved_switches(AppState& state, const AppSettings* before);
// {"clipboard_sync": bool, "audio_enabled": bool}: the switches as they are now.
inline constexpr std::string_view kSwitchesChangedEvent = "switches-changed";
json::Json switches_json(const AppState& state);

// Closes the session (pipeline, pending peer, listening server), ends the registration and sets
// Disconnected. Runs under
// the caller's lock. Returns true when a hosting session (and its server) was closed.
bool teardown_session_state(AppState& state);

// The program ends: closes the session as teardown_session_state does, then waits (at most
// `limit`) until its close has gone out, so the peer learns of it at once instead of at its
// connection's time-out.
VZ_SPAWNS void end_session_at_exit(const AppStateHandle& state,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace vz::desktop
