#pragma once
// The desktop program's start-up, shared by `vuzeruduze` and its test host.
#include <string>

#include "base/lock.hpp"

namespace vz::shell {

struct MainOptions {
    std::string probe_script;  // test hosts only (see ShellOptions)
};

VZ_SPAWNS int shell_main(int argc, char** argv, const MainOptions& options);

}  // namespace vz::shell
