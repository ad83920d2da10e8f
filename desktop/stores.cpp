/*
 * Each path is joined to data_dir, kept in the result and then used for its load; the sweep comes
 * last because it takes its day count from the settings just loaded.
 */
#include "desktop/stores.hpp"

#include "desktop/retention.hpp"

namespace vz::desktop {

LoadedStores load_stores(const std::filesystem::path& data_dir) {
    LoadedStores out;
    out.trusted_peers_path = data_dir / kTrustedPeersFileName;
    out.trusted_peers = load_trusted_peers(out.trusted_peers_path);
    out.unattended_path = data_dir / core::kUnattendedFileName;
    out.unattended = core::load_unattended_config(out.unattended_path);
    out.settings_path = data_dir / kSettingsFileName;
    out.settings = load_settings(out.settings_path);
    run_retention_sweep(data_dir, out.settings.retention_days);
    return out;
}

}  // namespace vz::desktop
