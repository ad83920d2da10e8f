#include "desktop/state.hpp"

#include "network/server.hpp"

namespace vz::desktop {

json::Json ActiveSession::to_json() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    j["remote_addr"] = remote_addr;
    j["mode"] = mode;
    j["relayed"] = relayed;
    j["started_at"] = started_at;
    return j;
}

void PendingLink::close() {
    if (link_ && link_->connection) network::close_connection(link_->connection);
    link_.reset();
}

std::optional<core::SessionLink> PendingLink::take() { return std::exchange(link_, std::nullopt); }

bool teardown_session_state(AppState& s) {
    if (auto pipeline = std::exchange(s.current_session, nullptr)) pipeline->request_stop();
    if (auto pending = std::exchange(s.pending_connection, nullptr)) pending->close();
    bool server_closed = false;
    if (auto server = std::exchange(s.host_server, nullptr)) {
        server->close();
        server_closed = true;
    }
    s.session_audit.reset();
    s.session.reset();
    s.input_sender.reset();
    s.pending_host_confirmation.reset();  // a waiting accept loop sees the channel closed
    s.pipeline_metrics.reset();
    s.connection_id.reset();
    s.signaling_control.reset();
    s.connection_status = ConnectionStatus::disconnected();
    return server_closed;
}

}  // namespace vz::desktop
