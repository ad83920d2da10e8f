#pragma once
// The start-up sweep that deletes audit files and recordings older than `retention_days`.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vz::desktop {

using FileTime = std::filesystem::file_time_type;

// now - days × 86400 s on the file-time clock. A period reaching back past the earliest time
// that clock can hold gives that earliest time, before which no file can have been written,
// so such a sweep deletes nothing.
FileTime retention_cutoff(uint32_t retention_days);
FileTime retention_cutoff(uint32_t retention_days, FileTime now);

// Deletes every plain file (not a folder, not a symbolic link, not a special file) at the top
// level of `folder` whose last-write time is earlier than `cutoff`. Never fails; logs what it
// does with `label` ("audit log", "recording").
void run_retention_cleanup(const std::filesystem::path& folder, FileTime cutoff,
                           std::string_view label);

// Start-up: nothing when `retention_days` is 0; otherwise one cutoff, then "audit" and
// "recordings" of the data folder, each only when it exists.
void run_retention_sweep(const std::filesystem::path& data_dir, uint32_t retention_days);

}  // namespace vz::desktop
