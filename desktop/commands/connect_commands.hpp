#pragma once
// The viewer's road into a session: connect_to_peer (by address) and confirm_fingerprint, which
// brings the viewer's session up and starts the frame delivery.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> connect_to_peer(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> confirm_fingerprint(ipc::CommandContext& ctx, ipc::Args& args);

// Sets Disconnected (the connect commands' failure paths).
async::Task<> reset_status_task(AppStateHandle state);

}  // namespace vz::desktop::commands
