#include "core/session.hpp"

#include "base/log.hpp"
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
    return std::shared_ptr<DeviceContext>(
        new DeviceContext(std::move(config), std::move(*identity), std::move(chain)));
}

std::string DeviceContext::fingerprint() const {
    return crypto::compute_fingerprint(identity_.public_key);
}

async::Task<CoreResult<>> persist_session_audit(const DeviceContext& device,
                                                audit::AuditEvent event) {
    if (!device.audit()) co_return CoreResult<>{};
    auto chain = device.audit();
    auto path = device.config().audit_log_path;
    auto write = persist_audit_record(chain, path, std::move(event));
    auto r = co_await std::move(write);
    if (!r) co_return std::unexpected(CoreError::audit(r.error().message()));
    co_return CoreResult<>{};
}

PipelineControls::~PipelineControls() {
    // The threads watch the stop signal and the encoded-frame channel: both end before `threads`
    // joins them.
    stop.request_stop();
    frame_wakeup.close();
}

async::Task<> PipelineControls::join_threads() {
    stop.request_stop();
    frame_wakeup.close();
    auto joined = threads.joined();
    co_await std::move(joined);
}

void PipelineControls::request_stop() {
    stop.request_stop();
    frame_wakeup.close();
    if (connection) network::close_connection(connection);
}

}  // namespace vz::core
