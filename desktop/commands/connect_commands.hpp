#pragma once
// The viewer's road into a session: connect_to_peer (by address) and confirm_fingerprint, which
// hand the user's requests to the core viewer session.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> connect_to_peer(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> confirm_fingerprint(ipc::CommandContext& ctx, ipc::Args& args);

}  // namespace vz::desktop::commands
