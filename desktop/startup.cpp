#include "desktop/startup.hpp"

#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/log.hpp"
#include "base/paths.hpp"
#include "crypto/identity.hpp"
#include "desktop/stores.hpp"
#include "transfer/store.hpp"

namespace vz::desktop {

void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

std::expected<AppStateHandle, std::string> start_up(const StartupOptions& options) {
#if defined(__GLIBC__)
    // A peer's frames may each be as large as the wire allows (16 MiB). The C library would
    // otherwise raise its threshold for mapping large blocks after the first such block is freed,
    // and serve the later ones from its per-thread heaps, which keep what a flood of them leaves
    // behind: the process's memory would follow what a peer sends. A fixed threshold maps every
    // large block on its own and gives it back when it is freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    // 1. Logging.
    if (!log::install(log::Filter::from_env(), options.log_output))
        return std::unexpected(std::string("Unable to install global subscriber"));
    // 3. Data folder (computed once here; nothing is created).
    auto data_dir = app_data_dir();

    // 4. Device identity.
    auto identity = crypto::load_or_create_identity(data_dir / "identity.json");
    if (!identity)
        return std::unexpected(std::string("failed to load or generate device identity: ") +
                               identity.error().text());
    log::info("vuzeruduze_desktop", "device identity ready",
              {{"fingerprint", crypto::compute_fingerprint(identity->public_key)}});

    // 5-8. Trusted peers, unattended access, settings, retention sweep.
    LoadedStores stores = load_stores(data_dir);
    // Received files that a killed program left half-written go; no transfer runs yet.
    if (auto removed = transfer::remove_abandoned_partials(data_dir / "downloads"); removed != 0)
        log::info("vuzeruduze_desktop", "removed abandoned partial downloads",
                  {{"removed", removed}});

    // 9-10. The application state; the clipboard and audio switches start as the settings say.
    auto handle = std::make_shared<async::Guarded<AppState>>();
    {
        auto state = handle->lock_blocking();
        state->data_dir = data_dir;
        state->identity = std::move(*identity);
        state->trusted_peers = std::move(stores.trusted_peers);
        state->trusted_peers_path = std::move(stores.trusted_peers_path);
        state->unattended = std::move(stores.unattended);
        state->unattended_path = std::move(stores.unattended_path);
        state->settings = std::move(stores.settings);
        state->settings_path = std::move(stores.settings_path);
        apply_saved_switches(*state, nullptr);
    }
    return handle;
}

}  // namespace vz::desktop
