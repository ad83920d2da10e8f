#pragma once
// The viewer's road into a session: connect_to_peer (by address) and confirm_fingerprint, which
// hand the user's requests to the core viewer session.
#include <memory>
#include <string>

#include "desktop/ipc/dispatcher.hpp"

namespace vz::core {
class ViewerSession;
}

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> connect_to_peer(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> confirm_fingerprint(ipc::CommandContext& ctx, ipc::Args& args);

// A new viewer session on this device's identity, stores and switches, made the current session
// with the status Connecting {target}; a session left over is closed. Runs under the caller's
// lock on `s`.
std::shared_ptr<core::ViewerSession> begin_viewer_session(AppState& s, ipc::CommandContext& ctx,
                                                          const std::string& target);
// A failed attempt leaves nothing behind: the session is closed, and forgotten (status
// Disconnected) only while it is still the current one.
async::Task<> forget_failed_attempt(ipc::CommandContext& ctx,
                                    std::shared_ptr<core::ViewerSession> viewer);

}  // namespace vz::desktop::commands
