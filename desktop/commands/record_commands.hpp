#pragma once
// The IPC bodies of the audit log and the session recording.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

std::vector<ipc::Command> record_command_table();

}  // namespace vz::desktop::commands
