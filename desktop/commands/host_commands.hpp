#pragma once
// Hosting: start_host starts the core host session, which admits one viewer at a time, runs its
// session and goes back to listening when the viewer leaves.
#include <cstdint>
#include <expected>
#include <string>

#include "codec/types.hpp"
#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::commands {

// A preset name in any letter case ("High", "LOW"); nothing is trimmed. Otherwise "Unknown
// quality preset: {name}" with the name as given.
std::expected<codec::QualityPreset, std::string> parse_quality_preset(const std::string& name);
// The person's choice of quality: "auto" (any letter case) gives core::kQualityAuto, a preset
// name its number (Ultra 0 ... Emergency 4); otherwise the error of parse_quality_preset.
std::expected<uint8_t, std::string> parse_quality_choice(const std::string& name);

async::Task<ipc::CommandResult> start_host(ipc::CommandContext& ctx, ipc::Args& args);

}  // namespace vz::desktop::commands
