#pragma once
// The CLIPBOARD selection of a named X display (":3") instead of the one DISPLAY names (tests and
// benchmarks that run both ends of a session in one process).
#include <expected>
#include <memory>
#include <string>

#include "clipboard/clipboard.hpp"

namespace vz::clipboard {

std::expected<std::unique_ptr<ClipboardAccess>, ClipboardError> open_x11_clipboard(
    const std::string& display);

}  // namespace vz::clipboard
