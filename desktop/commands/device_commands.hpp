#pragma once
// The display and window lists, answered at once on the IPC thread.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

ipc::CommandResult list_displays(ipc::CommandContext&, ipc::Args&);
ipc::CommandResult list_windows(ipc::CommandContext&, ipc::Args&);

}  // namespace vz::desktop::commands
