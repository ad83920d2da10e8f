#pragma once
#include <vector>

#include "capture/types.hpp"

namespace vz::capture::windows {

// Every output of every adapter, adapter by adapter; never empty.
CaptureResult<std::vector<DisplayInfo>> enumerate_displays();

}  // namespace vz::capture::windows
