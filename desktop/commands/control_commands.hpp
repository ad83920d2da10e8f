#pragma once
// Commands that steer a running session: input forwarding, pause and resume, the quality preset
// and the shared display.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> send_input(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> pause_session(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> resume_session(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> set_quality(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> get_quality(ipc::CommandContext& ctx, ipc::Args& args);
// {"quality", "choice", "lowered"}: the preset in effect, the person's choice ("auto" or a
// preset, the ceiling of automatic quality) and whether automatic quality runs below it.
async::Task<ipc::CommandResult> get_quality_state(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> switch_display(ipc::CommandContext& ctx, ipc::Args& args);

}  // namespace vz::desktop::commands
