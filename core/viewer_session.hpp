#pragma once
// Viewing: the connection to a host (QUIC, handshake), the user's fingerprint decision, and the
// viewer pipeline once the host has admitted this viewer. Pictures go out through
// SessionEvents::frame.
#include <expected>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>

#include "base/async.hpp"
#include "core/secure_link.hpp"
#include "core/session.hpp"
#include "core/viewer_pipeline.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

struct ViewerSessionOptions {
    SessionConfig config;  // role Viewer
    crypto::DeviceIdentity identity;
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag;
    std::shared_ptr<std::atomic<bool>> audio_flag;
};

class ViewerSession final : public Session, public std::enable_shared_from_this<ViewerSession> {
  public:
    static std::shared_ptr<ViewerSession> create(ViewerSessionOptions options,
                                                 std::shared_ptr<SessionEvents> events,
                                                 std::shared_ptr<PeerBook> book);

    // Connects to `address` (shown as `target`), runs the handshake and reports the Verifying
    // status. The host's fingerprint with what the stores know of it, or the error text:
    // "Client error: ...", "Connection failed: ...", "Handshake failed: ...", "Session error:
    // ...", "Connection failed: connection attempt cancelled" (closed meanwhile).
    async::Task<std::expected<HostFingerprintInfo, std::string>> connect(
        network::quic::UdpAddress address, std::string target);
    // The same over a QUIC connection made elsewhere (by connection ID: direct or through the
    // relay). When `expected_fingerprint` is given, a host whose key has another fingerprint is
    // refused ("Host identity mismatch: ...") and its connection closed.
    async::Task<std::expected<HostFingerprintInfo, std::string>> connect_over(
        network::quic::Connection connection, std::string target,
        std::optional<std::string> expected_fingerprint);
    // The user refused the host: records the refusal and closes the connection.
    async::Task<> reject();
    // The user accepted the host: records it, then waits until the host has admitted this viewer
    // and starts the pipeline. Errors "No pending connection", "Viewer pipeline failed: ...".
    async::Task<std::expected<void, std::string>> accept();

    // The input path (empty until the pipeline runs).
    InputSender input() const;
    // Forgets the input path after a failed send (when it is still `failed`): input forwarding
    // stays off for the rest of the session.
    void drop_input(const InputSender& failed);
    SessionRole role() const override { return SessionRole::Viewer; }
    std::shared_ptr<PipelineControls> controls() const override;
    // Ends the attempt in whatever phase it is (the QUIC connect, the handshake, the prompt,
    // the wait for the host's admission) and the session: the connection and the pipeline are
    // closed; a connection or a start on its way fails.
    void close() override;
    // Returns once every step of the attempt that close() ended has returned, the threads of
    // the pipeline it ended are joined and its close has gone out.
    async::Task<> released() override;

    // The phases of the attempt, the mirror of the host's admission: Handshake (QUIC and
    // Noise), Prompt (this side's user is asked), Accepted (waiting for the host's admission
    // and the pipeline), Serving, Ending. From the handshake until Serving the host's liveness
    // is watched (core/liveness.hpp), so a host that is gone ends the prompt within seconds.
    enum class Phase { Handshake, Prompt, Accepted, Serving, Ending };

  private:
    ViewerSession(ViewerSessionOptions options, std::shared_ptr<SessionEvents> events,
                  std::shared_ptr<PeerBook> book);

    async::Task<> watch_pending(network::quic::Connection connection);
    async::Task<> watch(network::quic::Connection connection,
                        std::shared_ptr<PipelineControls> controls, std::string target);
    async::Task<> audit_attempt(bool accepted);
    bool is_closed() const;
    // A step of the attempt in progress: released() waits until every one has returned. Empty
    // once the session is closed.
    async::Sender<std::monostate> step();
    void enter(Phase phase);

    ViewerSessionOptions options_;
    std::shared_ptr<SessionEvents> events_;
    std::shared_ptr<PeerBook> book_;

    mutable vz::Mutex mutex_;
    bool closed_ = false;
    Phase phase_ = Phase::Handshake;
    std::optional<network::quic::Endpoint> endpoint_;  // the connect's own, closed by close()
    async::StopSource watch_stop_;                     // ends the liveness watch
    async::Sender<std::monostate> steps_;              // copied by each step (see step())
    async::Receiver<std::monostate> steps_done_;       // closed once every copy is gone
    std::string target_;
    std::string fingerprint_;
    std::shared_ptr<DeviceContext> device_;
    std::optional<SecureLink> pending_;              // connected, waiting for the user
    std::optional<network::quic::Connection> live_;  // the connection while it is open
    std::shared_ptr<PipelineControls> controls_;
    std::shared_ptr<PipelineControls> closed_pipeline_;  // the one close() ended
    std::optional<network::quic::Connection> closing_;   // the connection close() closed
    InputSender input_;
};

}  // namespace vz::core
