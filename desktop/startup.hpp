#pragma once
// The start-up sequence shared by the desktop program and the headless front end: logging, the
// data folder, the device identity, the stores, the retention sweep and the one AppState.
#include <string>

#include "base/log.hpp"
#include "desktop/state.hpp"

namespace vz::desktop {

struct StartupOptions {
    log::Output log_output = log::Output::Stdout;
};

// Runs the start-up steps. A fatal failure is returned as the message that goes to stderr
// (the caller ends the process with status 101).
std::expected<AppStateHandle, std::string> start_up(const StartupOptions& options);

// Writes the text of a fatal start-up failure (as start_up returns it) to stderr and ends the
// process with status 101.
[[noreturn]] void fatal(const std::string& text);

}  // namespace vz::desktop
