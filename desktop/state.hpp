#pragma once
// AppState: the one owner of the program's long-lived state, reached only through its async mutex.
#include <atomic>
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
#include "core/session_link.hpp"
#include "core/viewer_pipeline.hpp"
#include "crypto/identity.hpp"
#include "core/unattended.hpp"
#include "desktop/settings.hpp"
#include "desktop/trusted_peers.hpp"
#include "desktop/status.hpp"

namespace vz::desktop {

// Handles through which the commands reach what a running session started. The session core,
// the transport and the rendezvous client implement them.

// A running host or viewer pipeline.
class PipelineHandle {
public:
    virtual ~PipelineHandle() = default;
    // Sends the stop signal; ends every thread and task of the session and closes its connection.
    virtual void request_stop() = 0;
    // The last heartbeat round-trip time in microseconds (0 until measured).
    virtual uint64_t rtt_us() const { return 0; }
    virtual bool paused() const { return false; }
    // The frame-recorder slot a recording attaches to (empty when the pipeline records nothing).
    virtual core::FrameRecorderSlot recording_slot() const { return nullptr; }
};

// The pipeline of a session the session core runs (host or viewer).
class SessionPipeline final : public PipelineHandle {
public:
    explicit SessionPipeline(std::shared_ptr<core::SessionHandles> h) : handles_(std::move(h)) {}
    void request_stop() override { handles_->request_stop(); }
    uint64_t rtt_us() const override { return handles_->rtt_us->load(); }
    bool paused() const override { return handles_->paused->load(); }
    core::FrameRecorderSlot recording_slot() const override { return handles_->recording; }
    const std::shared_ptr<core::SessionHandles>& handles() const { return handles_; }

private:
    std::shared_ptr<core::SessionHandles> handles_;
};

// The host's listening QUIC server.
class HostServerHandle {
public:
    virtual ~HostServerHandle() = default;
    virtual std::string local_addr() const = 0;
    // Closes the server: every connection on it ends with "server shutdown".
    virtual void close() = 0;
};

// An authenticated connection whose fingerprint decision is outstanding.
class PendingConnectionHandle {
public:
    virtual ~PendingConnectionHandle() = default;
    virtual std::string remote_fingerprint() const = 0;
    // Closes the QUIC connection with application code 0 and "connection closed".
    virtual void close() = 0;
};

// An authenticated QUIC connection of the session core, waiting for the fingerprint decision.
class PendingLink final : public PendingConnectionHandle {
public:
    explicit PendingLink(core::SessionLink link)
        : fingerprint_(link.secure.remote_fingerprint), link_(std::move(link)) {}
    std::string remote_fingerprint() const override { return fingerprint_; }
    void close() override;
    // Moves the connection out; the handle is empty afterwards.
    std::optional<core::SessionLink> take();

private:
    std::string fingerprint_;
    std::optional<core::SessionLink> link_;
};

// Anything else a session keeps alive until it ends (audit chain, signaling, input path ...).
class SessionResource {
public:
    virtual ~SessionResource() = default;
};

struct ActiveSession {
    std::string id;
    std::string remote_addr;
    std::string mode;
    bool relayed = false;
    uint64_t started_at = 0;

    json::Json to_json() const;
};

// The viewer's input path (stream and cipher), used by send_input.
struct InputPath final : SessionResource {
    explicit InputPath(core::InputSender s) : sender(std::move(s)) {}
    core::InputSender sender;
};

struct AppState {
    ConnectionStatus connection_status;
    crypto::DeviceIdentity identity;
    // The core session of the current hosting or connection.
    std::shared_ptr<core::Session> session;
    // True while the host admits or serves one viewer: a second one arriving meanwhile is
    // refused (one prompt and one session at a time).
    bool host_admission_busy = false;
    std::shared_ptr<SessionResource> session_audit;
    std::shared_ptr<PipelineHandle> current_session;
    std::vector<ActiveSession> active_sessions;
    std::optional<std::string> active_session_id;
    std::shared_ptr<HostServerHandle> host_server;
    std::shared_ptr<SessionResource> input_sender;
    std::shared_ptr<PendingConnectionHandle> pending_connection;
    std::optional<async::OneShotSender<bool>> pending_host_confirmation;
    std::shared_ptr<core::PipelineMetrics> pipeline_metrics;
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag = std::make_shared<std::atomic<bool>>(true);
    std::optional<async::OneShotSender<bool>> pending_file_offer;
    std::shared_ptr<SessionResource> transfer_progress;
    std::shared_ptr<SessionResource> transfer_control;
    std::optional<std::string> connection_id;
    std::shared_ptr<SessionResource> signaling_control;
    std::shared_ptr<SessionResource> relay_requests;
    std::shared_ptr<std::atomic<bool>> audio_flag = std::make_shared<std::atomic<bool>>(true);
    core::RecordingSlot recording;
    TrustedPeersStore trusted_peers;
    std::filesystem::path trusted_peers_path;
    core::UnattendedConfig unattended;
    std::filesystem::path unattended_path;
    AppSettings settings;
    std::filesystem::path settings_path;
    std::optional<uint32_t> capture_display;
    std::optional<int64_t> capture_window;
    std::filesystem::path data_dir;
};

// The shared handle every command receives.
using AppStateHandle = std::shared_ptr<async::Guarded<AppState>>;

// Ends whatever runs with a peer (pipeline, pending connection, server, session handles) and
// sets Disconnected. Runs under the caller's lock. Returns true when a server was closed.
bool teardown_session_state(AppState& state);

}  // namespace vz::desktop
