#pragma once
// Reaching a host by its connection ID: register_with_server (the host's registration, its
// signaling client and its relay host) and connect_via_id (the viewer's lookup, direct attempt and
// relay fallback, into the same fingerprint decision as a connection by address).
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

async::Task<ipc::CommandResult> register_with_server(ipc::CommandContext& ctx, ipc::Args& args);
async::Task<ipc::CommandResult> connect_via_id(ipc::CommandContext& ctx, ipc::Args& args);

// The listening port found in a Listening address: the digits after its last ':' (one leading
// '+' accepted); 4433 when they are missing, not a number or beyond 32 bits.
uint32_t listen_port_of(std::string_view addr);

}  // namespace vz::desktop::commands
