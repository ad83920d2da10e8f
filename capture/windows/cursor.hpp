#pragma once
#include "capture/types.hpp"

namespace vz::capture::windows {

// One sample of the mouse pointer (GetCursorInfo); stateless, any thread.
CaptureResult<CursorSample> sample_cursor();

}  // namespace vz::capture::windows
