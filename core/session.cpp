/*
 * Creates the device context, writes audit events, ends a pipeline and works out what to show
 * afterwards. request_stop and stream_failed both go through end(), which keeps the first code and
 * reason, raises the stop signal, closes the frame channel and then closes the connection.
 * session_end_of later combines the connection's close info with that kept reason.
 */
#include "base/lock.hpp"
#include "core/session.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/audit_record.hpp"
#include "network/server.hpp"

namespace vz::core {

std::string_view role_name(SessionRole role) {
    return role == SessionRole::Host ? "Host" : "Viewer";
}

CoreResult<std::shared_ptr<DeviceContext>> DeviceContext::create(SessionConfig config) {
    auto identity = crypto::load_or_create_identity(config.identity_path);
    if (!identity) return std::unexpected(CoreError::crypto(identity.error().text()));
    log::info(kSessionTarget, "session created",
              {{"fingerprint", crypto::compute_fingerprint(identity->public_key)},
               {"mode", std::string(role_name(config.role))}});
    audit::SharedAuditChain chain;
    if (config.audit_log_path) chain = audit::make_shared_chain();
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    return std::shared_ptr<DeviceContext>(
        new DeviceContext(std::move(config), std::move(*identity), std::move(chain)));
}

std::string DeviceContext::fingerprint() const {
    return crypto::compute_fingerprint(identity_.public_key);
}

async::Task<CoreResult<>> persist_session_audit(const DeviceContext& device,
                                                audit::AuditEvent event) {
    if (!device.audit()) co_return CoreResult<>{};
    // Copies held in this coroutine's frame, so nothing reads `device` again after the write has
    // suspended.
    auto chain = device.audit();
    auto path = device.config().audit_log_path;
    auto write = persist_audit_record(chain, path, std::move(event));
    auto r = co_await std::move(write);
    if (!r) co_return std::unexpected(CoreError::audit(r.error().message()));
    co_return CoreResult<>{};
}

// Gives the same two signals as end() but does not close the connection. `threads` is declared
// after `stop` and `frame_wakeup`, so it is destroyed, and its threads joined, while both still
// exist.
PipelineControls::~PipelineControls() {
    // The threads watch the stop signal and the encoded-frame channel: both end before `threads`
    // joins them.
    stop.request_stop();
    frame_wakeup.close();
}

async::Task<> PipelineControls::join_threads() {
    // The signals come before the wait, since threads that were never told to stop might never
    // return.
    stop.request_stop();
    frame_wakeup.close();
    auto joined = threads.joined();
    co_await std::move(joined);
}

void PipelineControls::request_stop() {
    end(EndCode::Closed, "connection closed");
}

void PipelineControls::end(EndCode code, std::string_view reason) {
    {
        // Recorded before the stop is raised, so whoever wakes on the stop already finds
        // ended_with() filled. The first end wins: Kicked followed by request_stop() stays Kicked.
        vz::Lock lock(end_mutex_);
        if (!ended_with_) {
            ended_with_.emplace(code, utf8::plain_text(reason, kMaxEndReason));
        }
    }
    // Raised before the connection closes: the stream errors that the close causes then reach
    // stream_failed with the stop already set and are ignored there.
    stop.request_stop();
    frame_wakeup.close();
    if (connection)
        connection.close(static_cast<uint64_t>(code), utf8::plain_text(reason, kMaxEndReason));
}

void PipelineControls::stream_failed(std::string_view what) {
    if (stop.stop_requested()) return;                  // already ending: that end is the reason
    if (connection && connection.close_info()) return;  // gone: its own end is the reason
    log::warn(kSessionCommandsTarget, "session ended: a stream failed",
              {{"reason", std::string(what)}});
    end(EndCode::StreamFailed, what);
}

std::optional<std::pair<EndCode, std::string>> PipelineControls::ended_with() const {
    vz::Lock lock(end_mutex_);
    return ended_with_;
}

SessionEnd session_end_of(const network::quic::CloseInfo& why,
                          const std::optional<std::pair<EndCode, std::string>>& local) {
    SessionEnd end;
    if (why.closed_by_peer()) {
        end.by_peer = true;
        switch (why.code) {
            case static_cast<uint64_t>(EndCode::Kicked):
                end.reason = "kicked";
                break;
            case static_cast<uint64_t>(EndCode::HostStopped):
                end.reason = "host_stopped";
                break;
            case static_cast<uint64_t>(EndCode::StreamFailed):
                end.reason = "stream_failed";
                // The peer's own words: shown and logged, so plain and valid text only.
                end.detail = utf8::plain_text(why.reason, kMaxEndReason);
                break;
            case static_cast<uint64_t>(EndCode::Refused):
                end.reason = "refused";
                break;
            // Closed (0) lands here, and so does a code this side does not know, such as 7.
            default:
                end.reason = "host_ended";
                break;
        }
        return end;
    }
    // A local Kicked, HostStopped or Refused leaves `reason` empty, StreamFailed carries the kept
    // text, and Closed reads as lost. A local close with nothing recorded falls through to the
    // last case.
    if (why.origin == network::quic::CloseInfo::Origin::Local && local) {
        if (local->first == EndCode::StreamFailed) {
            end.reason = "stream_failed";
            end.detail = local->second;
        } else if (local->first == EndCode::Closed) {
            end.reason = "lost";  // this side gave up on a peer that stopped answering
        }
        return end;  // kicked or stopped by this side: nothing to say
    }
    end.reason = "lost";
    return end;
}

}  // namespace vz::core
