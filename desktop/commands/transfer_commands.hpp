#pragma once
// File transfer commands: send a file to the session's peer, answer the peer's offer, cancel the
// outgoing transfer, read the progress record.
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> send_file(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> respond_file_transfer(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> cancel_file_transfer(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> get_transfer_progress(ipc::CommandContext& ctx, ipc::Args& args);

}  // namespace vz::desktop::commands
