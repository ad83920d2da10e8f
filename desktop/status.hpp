#pragma once
// The connection status and the small result shapes the session commands share (the status
// types are the session core's).
#include <optional>
#include <string>

#include "core/session_status.hpp"

namespace vz::desktop {

using core::ConnectionStatus;
using core::HostFingerprintInfo;

// The name of the platform the program runs on.
const char* os_name();
inline constexpr const char* kVersion = "0.1.0";

}  // namespace vz::desktop
