#pragma once
// Start-up loading of the stored records: trusted peers, unattended access, settings, then the
// retention sweep. Runs on the main thread before the application state exists; never fails.
#include <filesystem>

#include "core/unattended.hpp"
#include "desktop/settings.hpp"
#include "desktop/trusted_peers.hpp"

namespace vz::desktop {

struct LoadedStores {
    TrustedPeersStore trusted_peers;
    std::filesystem::path trusted_peers_path;
    core::UnattendedConfig unattended;
    std::filesystem::path unattended_path;
    AppSettings settings;
    std::filesystem::path settings_path;
};

// Loads "trusted_peers.json", "unattended.json" and "settings.json" from `data_dir` (in this
// order), then, when retention_days is not 0, sweeps "audit" and "recordings". Creates nothing.
LoadedStores load_stores(const std::filesystem::path& data_dir);

}  // namespace vz::desktop
