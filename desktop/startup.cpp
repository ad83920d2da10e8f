#include "desktop/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/paths.hpp"

namespace vz::desktop {

void fatal(const std::string& message, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", message.c_str(), detail.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

std::expected<AppStateHandle, std::string> start_up(const StartupOptions& options) {
    // 1. Logging.
    if (!log::install(log::Filter::from_env(), options.log_output))
        return std::unexpected(std::string("Unable to install global subscriber"));
    // 3. Data folder (computed once here; nothing is created).
    auto data_dir = app_data_dir();

    auto handle = std::make_shared<async::Guarded<AppState>>();
    {
        auto state = handle->lock_blocking();
        state->data_dir = data_dir;
    }
    return handle;
}

}  // namespace vz::desktop
