#pragma once
// Hosting: start_host starts the core host session, which admits one viewer at a time, runs its
// session and goes back to listening when the viewer leaves.
#include <expected>
#include <string>

#include "codec/types.hpp"
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

// A preset name in any letter case ("High", "LOW"); nothing is trimmed. Otherwise "Unknown
// quality preset: {name}" with the name as given.
std::expected<codec::QualityPreset, std::string> parse_quality_preset(const std::string& name);

async::Task<ipc::CommandResult> start_host(ipc::CommandContext& ctx, ipc::Args& args);

}  // namespace vz::desktop::commands
