#pragma once
// Hosting: start_host starts the core host session, which admits one viewer at a time, runs its
// session and goes back to listening when the viewer leaves.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> start_host(ipc::CommandContext& ctx, ipc::Args& args);

}  // namespace vz::desktop::commands
