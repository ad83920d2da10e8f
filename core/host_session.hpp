#pragma once
// Hosting: the listening endpoint and the admission of one viewer at a time (handshake, trust
// decision, audit, capture choice, injector, pipeline start), until the viewer leaves and the
// host listens again.
//
// The admission takes an already-established QUIC connection, wherever it came from: the
// listening endpoint offers each accepted connection, and a relay can offer its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>

#include "base/async.hpp"
#include "core/secure_link.hpp"
#include "core/session.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

struct HostSessionOptions {
    SessionConfig config;             // role Host; its network settings give the listening port
    crypto::DeviceIdentity identity;  // the static key of every handshake
    std::optional<uint32_t> display_index;
    std::optional<int64_t> window_handle;  // a window wins over a display
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag;
    std::shared_ptr<std::atomic<bool>> audio_flag;
};

class HostSession final : public Session, public std::enable_shared_from_this<HostSession> {
  public:
    // Binds the listening endpoint ("Failed to start server: ...") and creates the device context
    // ("Session error: ..."). Listening starts with listen().
    static async::Task<std::expected<std::shared_ptr<HostSession>, std::string>> start(
        HostSessionOptions options, std::shared_ptr<SessionEvents> events,
        std::shared_ptr<PeerBook> book);

    // The address the endpoint listens on ("0.0.0.0:4433").
    const std::string& local_addr() const { return local_addr_; }

    // Accepts connection attempts on the endpoint until it is closed. Each attempt runs on its
    // own task with its own deadlines (QUIC handshake, then Noise handshake); the loop never
    // waits on one peer. A failed attempt ends only itself: it is logged and reported as a
    // warning, and the host keeps listening.
    async::Task<> listen();
    // Takes one connection in (an incoming attempt, or one a relay established) for its
    // handshake and admission. The handshakes in progress are bounded overall and per source
    // address: when the new attempt finds no room, it takes a place from the address holding
    // the most (an attempt still in its QUIC handshake first, else the one that has gone longest
    // without a step forward), which is closed with "host busy". A viewer that comes while
    // another is admitted or served is refused with "host busy" once its QUIC handshake is done
    // (a close before that could not carry the reason). False when it was refused at once (the
    // session closed). `relayed` marks a viewer that came through the rendezvous server's relay.
    VZ_SPAWNS bool offer(network::quic::Connection connection, bool relayed = false);
    // The user's answer to the outstanding prompt. An error when none is outstanding ("No pending
    // host fingerprint confirmation"), also when the viewer left or the prompt ended meanwhile
    // (the text then says so): an answer is never taken for a viewer that is gone.
    std::expected<void, std::string> answer_prompt(bool accepted);

    // The phases of one viewer's admission. Handshake: the QUIC and Noise handshakes (many
    // attempts at once, each with its silent-phase deadlines). From Prompt on the attempt holds
    // the one seat: Prompt (the host's user is asked; ends with the answer, the viewer's
    // going away or the prompt's time limit), Accepted (capture, input and pipeline start, with
    // a time limit), Serving (the session; its heartbeat watches the viewer), Ending (the seat
    // is given back). Until Serving the viewer's liveness is watched (core/liveness.hpp).
    enum class Phase { Handshake, Prompt, Accepted, Serving, Ending };

    SessionRole role() const override { return SessionRole::Host; }
    std::shared_ptr<PipelineControls> controls() const override;
    // Closes the endpoint (every connection on it ends with "server shutdown"), the pending
    // viewer and the pipeline; a waiting prompt sees its answer channel closed.
    void close() override;
    // Returns once the listening port is free and the served viewer's threads are joined.
    async::Task<> released() override;

  private:
    HostSession(HostSessionOptions options, std::shared_ptr<DeviceContext> device,
                network::quic::Endpoint endpoint, std::string local_addr,
                std::shared_ptr<SessionEvents> events, std::shared_ptr<PeerBook> book,
                async::asio::any_io_executor executor);

    struct HandshakeSlot;
    struct Admission;
    class Seat;
    std::optional<network::quic::Connection> make_room(const std::string& source);
    void mark_progress(uint64_t id);
    async::Task<> attempt(network::quic::Connection connection, uint64_t id, bool relayed);
    async::Task<> fail_attempt(network::quic::Connection connection, const std::string& remote,
                               std::string log_text, std::string message);
    void refuse(network::quic::Connection connection, const std::string& remote);
    bool busy() const;
    void enter(Admission& admission, Phase phase);
    async::Task<> admit_and_serve(std::shared_ptr<Admission> admission, SecureLink link);
    async::Task<> drop_prompt_when_gone(network::quic::Connection connection, uint64_t prompt);
    async::Task<> back_to_listening();
    async::Task<> abandon_admission(network::quic::Connection connection, std::string remote,
                                    std::string log_text, std::string message);
    async::Task<> audit_attempt(const std::string& fingerprint, bool accepted);
    bool is_closed() const;

    HostSessionOptions options_;
    std::shared_ptr<DeviceContext> device_;
    network::quic::Endpoint endpoint_;
    std::string local_addr_;
    std::shared_ptr<SessionEvents> events_;
    std::shared_ptr<PeerBook> book_;
    async::asio::any_io_executor executor_;  // where admissions run

    // Held only for short reads and writes of the members below: never across a co_await, a
    // spawn or any call that may run a coroutine at once (the lock checks, base/lock.hpp).
    mutable vz::Mutex mutex_;
    bool closed_ = false;
    // The seat: the admission of the viewer with a proven key that is asked about, admitted or
    // served. Taken and given back only by a Seat (RAII), so every way out of an admission,
    // an exception too, frees it.
    std::shared_ptr<Admission> admission_;
    // The attempts in their handshakes, by arrival; each with the time of its last step forward
    // (arrival, QUIC handshake done, a Noise message read).
    struct Handshake {
        std::string source;   // the sender's address
        std::string network;  // and the network it belongs to
        network::quic::Connection connection;
        std::chrono::steady_clock::time_point since;
        bool progressed = false;  // its QUIC handshake is done
    };
    std::map<uint64_t, Handshake> handshakes_;
    uint64_t next_handshake_ = 0;
    std::optional<SecureLink> pending_;                 // the viewer being asked about
    std::optional<async::OneShotSender<bool>> answer_;  // the outstanding prompt
    uint64_t prompt_ = 0;                               // counts prompts
    uint64_t left_prompt_ = 0;  // the prompt whose viewer went away before the answer
    // Why the last prompt ended without an answer, for a late answer's error (empty: it did not).
    std::string prompt_gone_;
    std::shared_ptr<PipelineControls> controls_;         // the served viewer's pipeline
    std::shared_ptr<PipelineControls> closed_pipeline_;  // the one close() ended
};

}  // namespace vz::core
