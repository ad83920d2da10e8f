#include "desktop/retention.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/log.hpp"
#include "desktop/settings.hpp"

namespace vz::desktop {
namespace fs = std::filesystem;

FileTime retention_cutoff(uint32_t retention_days) {
    return retention_cutoff(retention_days, FileTime::clock::now());
}

FileTime retention_cutoff(uint32_t retention_days, FileTime now) {
    using std::chrono::seconds;
    // Whole seconds are exact in the clock's units; compare before converting so that a huge
    // period cannot overflow the clock's representation.
    const int64_t back = static_cast<int64_t>(retention_days) * 86400;
    // Whole seconds from the clock's earliest time to now, computed apart so that the
    // subtraction cannot overflow the clock's own tick count.
    const int64_t room = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() -
                         std::chrono::duration_cast<seconds>(FileTime::min().time_since_epoch()).count();
    if (back >= room - 1) return FileTime::min();  // one second spare for the truncation
    return now - std::chrono::duration_cast<FileTime::duration>(seconds(back));
}

void run_retention_cleanup(const fs::path& folder, FileTime cutoff, std::string_view label) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        vz::log::warn(kSettingsTarget,
                      fmt::format("failed to read {} directory: {}", label, ec.message()));
        return;
    }
    uint32_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        // The entry's own type: a symbolic link is judged as a link, never by its target.
        const fs::file_status status = entry.symlink_status(entry_ec);
        if (entry_ec) continue;
        if (!fs::is_regular_file(status)) continue;
        const FileTime written = entry.last_write_time(entry_ec);
        if (entry_ec) continue;
        if (written >= cutoff) continue;
        const fs::path target = folder / entry.path().filename();
        std::error_code rm_ec;
        if (fs::remove(target, rm_ec) && !rm_ec) {
            ++removed;
        } else if (rm_ec) {
            vz::log::warn(kSettingsTarget, fmt::format("failed to remove old {}: {}: {}", label,
                                                       target.string(), rm_ec.message()));
        }
    }
    if (ec) {
        // The listing broke off part-way; what was removed so far still counts.
        vz::log::warn(kSettingsTarget,
                      fmt::format("failed to read {} directory: {}", label, ec.message()));
    }
    if (removed != 0) {
        vz::log::info(kSettingsTarget, "retention cleanup: removed old files",
                      {{"removed", removed}, {"label", label}});
    }
}

void run_retention_sweep(const fs::path& data_dir, uint32_t retention_days) {
    if (retention_days == 0) return;
    const FileTime cutoff = retention_cutoff(retention_days);
    const std::pair<const char*, const char*> folders[] = {{"audit", "audit log"},
                                                           {"recordings", "recording"}};
    for (const auto& [name, label] : folders) {
        const fs::path folder = data_dir / name;
        std::error_code ec;
        (void)fs::status(folder, ec);
        if (ec) continue;
        run_retention_cleanup(folder, cutoff, label);
    }
}

}  // namespace vz::desktop
