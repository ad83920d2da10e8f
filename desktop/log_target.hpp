#pragma once
// The log target of the application's commands and of the session services they start.
#include <string_view>

namespace vz::desktop {

inline constexpr std::string_view kCommandsTarget = "vuzeruduze_desktop::commands";
// When each picture reached the picture memory and the window (trace: the stages of a picture).
inline constexpr std::string_view kPicturesTarget = "vuzeruduze_desktop::pictures";

}  // namespace vz::desktop
