#pragma once
// The IPC bodies of the stores (settings, trusted peers, unattended access, history), wired to
// the application state.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

std::vector<ipc::Command> store_command_table();

}  // namespace vz::desktop::commands
