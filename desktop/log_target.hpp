#pragma once
// The log target of the application's commands and of the session services they start.
#include <string_view>

namespace vz::desktop {

inline constexpr std::string_view kCommandsTarget = "vuzeruduze_desktop::commands";

}  // namespace vz::desktop
