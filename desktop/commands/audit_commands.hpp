#pragma once
// Bodies of the audit-log IPC commands. They work on the audit files alone: no application state
// and no session lock is taken. Each returns its JSON result or the English error text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audit/chain.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"

namespace vz::desktop::commands {

inline constexpr uint64_t kDefaultAuditListLimit = 500;

// get_audit_events {limit?, eventTypeFilter?}: the newest records first, at most `limit` (500 when
// absent), only those whose event type equals the filter ignoring ASCII case (all when absent).
// Result: a JSON array of {sequence, timestamp_ms, event_type, details}.
Result<vz::json::Json> get_audit_events(std::optional<uint64_t> limit,
                                        std::optional<std::string> event_type_filter,
                                        const std::filesystem::path& dir = audit::audit_dir());

// export_audit_csv {outputPath}: writes every readable record as CSV; result the record count.
// "No audit records found" (nothing written) or "failed to write CSV: {}". A path that resolves
// (relative to the working folder, through `..` and links) into `data_folder` is refused: an
// export never replaces one of the program's own files.
Result<vz::json::Json> export_audit_csv(const std::string& output_path,
                                        const std::filesystem::path& dir = audit::audit_dir(),
                                        const std::filesystem::path& data_folder = app_data_dir());

// clear_audit_log {}: removes the audit folder with everything in it; result null.
// "failed to clear audit log: {}".
Result<vz::json::Json> clear_audit_log(const std::filesystem::path& dir = audit::audit_dir());

}  // namespace vz::desktop::commands
