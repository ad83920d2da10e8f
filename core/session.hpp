#pragma once
// What every session shares: its configuration, the device context it runs under (identity and
// audit chain), the controls of a running pipeline, the interface a session reports through and
// the one it asks the program's stores through, and the session base the program keeps.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <string_view>

#include "audit/chain.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "codec/types.hpp"
#include "core/errors.hpp"
#include "core/metrics.hpp"
#include "core/recording.hpp"
#include "core/session_status.hpp"
#include "core/session_threads.hpp"
#include "core/stream_router.hpp"
#include "core/unattended.hpp"
#include "crypto/identity.hpp"
#include "crypto/transport.hpp"
#include "network/config.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

inline constexpr std::string_view kSessionTarget = "vuzeruduze_core::session";
// The host and viewer sessions' own steps (listening, a viewer's handshake, accepting, ending)
// are logged beside the application commands that start them.
inline constexpr std::string_view kSessionCommandsTarget = "vuzeruduze_desktop::commands";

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
    // True when the person chose `quality` by hand: automatic quality never raises the preset
    // above it. False for "auto": `quality` is only where automatic quality starts.
    bool quality_by_hand = false;

    static SessionConfig defaults() { return {}; }
};

// This device as one hosting start or connection sees it: the configuration, the identity and
// the audit chain. Not changed after construction.
class DeviceContext {
  public:
    // Loads or creates the device identity ("crypto error: ..." on failure), logs "session
    // created" and, when the configuration names an audit file, creates the audit chain head.
    static CoreResult<std::shared_ptr<DeviceContext>> create(SessionConfig config);

    const SessionConfig& config() const { return config_; }
    const crypto::DeviceIdentity& identity() const { return identity_; }
    // The fingerprint of this device's public key.
    std::string fingerprint() const;
    // Empty when the configuration has no audit file.
    const audit::SharedAuditChain& audit() const { return audit_; }

  private:
    DeviceContext(SessionConfig c, crypto::DeviceIdentity id, audit::SharedAuditChain a)
        : config_(std::move(c)), identity_(std::move(id)), audit_(std::move(a)) {}
    SessionConfig config_;
    crypto::DeviceIdentity identity_;
    audit::SharedAuditChain audit_;
};

// Appends one event to the session's audit file; succeeds without writing when the session has
// no audit chain. Failures read "audit error: recording failed: ...".
async::Task<CoreResult<>> persist_session_audit(const DeviceContext& device,
                                                audit::AuditEvent event);

// The controls of a running pipeline, host or viewer: what the program reads and changes while
// it runs (metrics, round trip, pause, quality, display, recording) and its one stop signal.
// How the side that ends a session tells the other why: the application error code of its
// connection close (the reason phrase says it in words). Code 0 with "connection closed" is the
// plain close every peer knows; a peer that knows no other code reads any close as the peer
// ending the session.
enum class EndCode : uint64_t {
    Closed = 0,
    Kicked = 1,
    HostStopped = 2,
    StreamFailed = 3,
    Refused = 4,  // the host's user refused the viewer at the fingerprint check
};
inline constexpr std::string_view kKickedReason = "viewer removed by the host";
inline constexpr std::string_view kHostStoppedReason = "host stopped hosting";
inline constexpr std::string_view kRefusedReason = "viewer refused by the host";
// The event that tells the page that a fingerprint check in progress ended without this side's
// answer: payload {"side": "host" | "viewer", "reason", "fingerprint"}. Host reason
// "viewer_left" (the viewer refused or went away); viewer reasons "refused", "host_stopped",
// "host_ended" (the host closed the connection) and "lost".
inline constexpr std::string_view kFingerprintPromptEndedEvent = "fingerprint-prompt-ended";
// The longest reason phrase sent: a close must fit in one packet.
inline constexpr size_t kMaxEndReason = 400;

// What this side shows for a session whose connection closed with `why`; `local` is what this
// side said when it closed the connection itself (nothing when it did not).
SessionEnd session_end_of(const network::quic::CloseInfo& why,
                          const std::optional<std::pair<EndCode, std::string>>& local);

struct PipelineControls {
    std::optional<crypto::SecureTransport> transfer_cipher;       // taken by file sending
    std::optional<crypto::SecureTransport> transfer_recv_cipher;  // taken by file receiving
    network::quic::Connection connection;
    std::shared_ptr<PipelineMetrics> metrics;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    // False once the host's audio capture has failed to start or its device stream has ended:
    // the session has no audio to send, whatever the switch says.
    std::shared_ptr<std::atomic<bool>> audio_available = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<uint64_t>> rtt_us = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    FrameRecorderSlot recording = make_frame_recorder_slot();
    std::shared_ptr<std::atomic<uint8_t>> quality;  // host only
    // Host only: the person's choice, kQualityAuto or the preset that is the ceiling of quality.
    std::shared_ptr<std::atomic<uint8_t>> quality_choice;
    std::shared_ptr<std::atomic<uint32_t>> display_index;  // host only
    std::string remote_fingerprint;
    // Host: the admitted viewer may only watch (no input, no clipboard, no files).
    bool peer_view_only = false;
    // Hands the peer's streams to their owners by type (side channels, file transfers).
    std::shared_ptr<StreamRouter> streams;

    // The stop signal every thread and task of the pipeline watches.
    async::StopSource stop;
    // Host: the sending side of the encoded-frame channel, closed on stop so the video sender
    // wakes up at once.
    async::Sender<std::vector<uint8_t>> frame_wakeup;

    // The pipeline's OS threads (capture, encode, side channels); they end on `stop`. Whoever
    // ends the pipeline awaits join_threads(); at the latest the controls' destruction raises
    // the stop and joins them.
    SessionThreads threads;

    // Host: the viewer this pipeline serves, as the viewer-joined event names it.
    std::string peer_id;

    PipelineControls() = default;
    PipelineControls(const PipelineControls&) = delete;
    PipelineControls& operator=(const PipelineControls&) = delete;
    ~PipelineControls();

    // Ends the pipeline: raises the stop signal, wakes the video sender and closes the
    // connection (application code 0, "connection closed"), which ends every stream task on
    // both sides. Never fails; idempotent.
    void request_stop();
    // The same, telling the peer why (the first end's reason is the one sent and kept).
    void end(EndCode code, std::string_view reason);
    // A stream of the session failed (`what`: its error): the session ends with that reason
    // unless its connection is already gone (then the connection's end is the reason).
    void stream_failed(std::string_view what);
    // What end() sent, once it ran.
    std::optional<std::pair<EndCode, std::string>> ended_with() const;
    bool stop_requested() const { return stop.stop_requested(); }
    // Raises the stop signal (the connection is left as it is) and completes once every thread
    // of the pipeline has returned and been joined.
    async::Task<> join_threads();

  private:
    mutable vz::Mutex end_mutex_;
    std::optional<std::pair<EndCode, std::string>> ended_with_;
};

// What a session reports to the program around it. The calls come from the session's tasks,
// never while the session holds its own lock.
class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    // The status to show changed.
    virtual async::Task<> status(ConnectionStatus status) = 0;
    // Host: the user is asked whether to admit a viewer; the answer comes back through
    // HostSession::answer_prompt.
    virtual async::Task<> prompt(HostFingerprintInfo info) = 0;
    // The pipeline with the peer runs (host: the viewer joined; viewer: the host admitted us).
    virtual async::Task<> joined(std::string remote) = 0;
    // The session with that peer ended; `end.by_peer` when the peer ended it on purpose (rather
    // than this side, or a lost connection), and why.
    virtual async::Task<> left(std::string remote, SessionEnd end) = 0;
    // Host: one connection attempt failed (the host goes on listening); `message` says why.
    virtual async::Task<> warning(std::string remote, std::string message) {
        (void)remote;
        (void)message;
        co_return;
    }
    // Viewer: a decoded picture; false when nobody takes pictures any more.
    virtual bool frame(const codec::DecodedFrame& frame) = 0;
    // Viewer: the form in which frame() wants its pictures (BGRA, or packed I420 for a consumer
    // that converts them straight into its own memory).
    virtual codec::PixelFormat picture_format() const { return codec::PixelFormat::Bgra8; }
    // A named event for the user interface ("cursor-update", ...). Called from any thread.
    virtual void emit(std::string_view name, const json::Json& payload) {
        (void)name;
        (void)payload;
    }
};

// What the trusted-peer store and the unattended settings say of a peer.
struct PeerStanding {
    bool trusted = false;
    std::optional<std::string> name;
    UnattendedConfig unattended;
};

// What a session asks of the program's stores.
class PeerBook {
  public:
    virtual ~PeerBook() = default;
    virtual async::Task<PeerStanding> standing(std::string fingerprint) = 0;
    // Records a peer the user (or unattended access) accepted, at that address; true when the
    // peer may only watch.
    virtual async::Task<bool> remember(std::string fingerprint, std::string remote) = 0;
    // A recorder feeding the recording that runs now, if one does.
    virtual async::Task<std::optional<H264Recorder>> running_recording() = 0;
};

// The session the program keeps: hosting (core/host_session.hpp) or viewing
// (core/viewer_session.hpp).
class Session {
  public:
    virtual ~Session() = default;
    virtual SessionRole role() const = 0;
    // The running pipeline's controls; empty while none runs.
    virtual std::shared_ptr<PipelineControls> controls() const = 0;
    // Ends the pipeline with the peer; the session's own end path follows (a host goes back to
    // listening).
    void end_pipeline() const {
        if (auto c = controls()) c->request_stop();
    }
    // Ends everything the session runs (pipeline, pending peer, listening). Idempotent.
    virtual void close() = 0;
    // After close(): returns once what the session held of the system is given back (a host's
    // listening port is free again).
    virtual async::Task<> released() { co_return; }
};

}  // namespace vz::core
