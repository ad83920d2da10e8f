#pragma once
// The session one connection runs under, its configuration, and the handles through which the
// commands reach a running session (pause, quality, display switch, recording, metrics, stop).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/chain.hpp"
#include "base/async.hpp"
#include "codec/types.hpp"
#include "core/errors.hpp"
#include "core/metrics.hpp"
#include "core/recording.hpp"
#include "crypto/identity.hpp"
#include "crypto/transport.hpp"
#include "network/config.hpp"

namespace vz::core {

inline constexpr std::string_view kSessionTarget = "vuzeruduze_core::session";

enum class SessionRole : uint8_t { Host = 0, Viewer = 1 };
// "Host" or "Viewer".
std::string_view role_name(SessionRole role);

struct SessionConfig {
    std::filesystem::path identity_path = "identity.json";
    std::optional<std::filesystem::path> audit_log_path;
    network::NetworkConfig network;
    uint32_t target_fps = 60;  // 0 counts as 1
    SessionRole role = SessionRole::Viewer;
    codec::CodecKind codec = codec::CodecKind::H264;
    codec::QualityPreset quality = codec::QualityPreset::High;

    static SessionConfig defaults() { return {}; }
};

// One per hosting start or connection; not changed after construction.
class Session {
  public:
    // Loads or creates the device identity ("crypto error: ..." on failure), logs "session
    // created" and, when the configuration names an audit file, creates the audit chain head.
    static CoreResult<std::shared_ptr<Session>> create(SessionConfig config);

    const SessionConfig& config() const { return config_; }
    const crypto::DeviceIdentity& identity() const { return identity_; }
    // The fingerprint of this device's public key.
    std::string fingerprint() const;
    // Empty when the configuration has no audit file.
    const audit::SharedAuditChain& audit() const { return audit_; }

  private:
    Session(SessionConfig c, crypto::DeviceIdentity id, audit::SharedAuditChain a)
        : config_(std::move(c)), identity_(std::move(id)), audit_(std::move(a)) {}
    SessionConfig config_;
    crypto::DeviceIdentity identity_;
    audit::SharedAuditChain audit_;
};

// Appends one event to the session's audit file; succeeds without writing when the session has
// no audit chain. Failures read "audit error: recording failed: ...".
async::Task<CoreResult<>> persist_session_audit(const Session& session, audit::AuditEvent event);

// What the commands keep of a running session, host or viewer.
struct SessionHandles {
    std::optional<crypto::SecureTransport> transfer_cipher;       // taken by file sending
    std::optional<crypto::SecureTransport> transfer_recv_cipher;  // taken by file receiving
    network::quic::Connection connection;
    std::shared_ptr<PipelineMetrics> metrics;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    std::shared_ptr<std::atomic<uint64_t>> rtt_us = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    FrameRecorderSlot recording = make_frame_recorder_slot();
    std::shared_ptr<std::atomic<uint8_t>> quality;         // host only
    std::shared_ptr<std::atomic<uint32_t>> display_index;  // host only
    std::string remote_fingerprint;

    // The stop signal: the video paths look at it before every step.
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Host: the sending side of the encoded-frame channel, closed on stop so the video sender
    // wakes up at once.
    async::Sender<std::vector<uint8_t>> frame_wakeup;

    // Ends the session: raises the stop flag, wakes the video sender and closes the session's
    // connection (application code 0, "connection closed"), which ends every stream task on
    // both sides. Never fails; idempotent.
    void request_stop();
    bool stop_requested() const { return stop_flag->load(); }
};

}  // namespace vz::core
