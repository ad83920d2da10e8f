/*
 * Picks the platform name at compile time; every non-Windows build reports Linux.
 */
#include "desktop/status.hpp"

namespace vz::desktop {

const char* os_name() {
#ifdef _WIN32
    return "Windows";
#else
    return "Linux";
#endif
}

}  // namespace vz::desktop
