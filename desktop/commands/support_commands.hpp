#pragma once
// Invitation links, wake-on-LAN and browser support sessions.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> generate_invite_link(ipc::CommandContext&, ipc::Args&);
async::Task<ipc::CommandResult> wake_on_lan(ipc::CommandContext&, ipc::Args&);
async::Task<ipc::CommandResult> connect_support_session(ipc::CommandContext&, ipc::Args&);

}  // namespace vz::desktop::commands
