#include "desktop/commands/audit_commands.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "audit/reader.hpp"
#include "base/log.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
namespace fs = std::filesystem;
using vz::json::Json;

Result<Json> get_audit_events(std::optional<uint64_t> limit, std::optional<std::string> filter,
                              const fs::path& dir) {
    auto records = audit::read_audit_records(dir);
    if (!records) return std::unexpected(records.error());
    uint64_t max = limit.value_or(kDefaultAuditListLimit);
    Json out = Json::array();
    for (const auto& r : *records) {
        if (out.size() >= max) break;
        auto [type, details] = audit::format_audit_details(r.event);
        if (filter && !audit::event_type_matches(type, *filter)) continue;
        out.push_back(audit::AuditEventEntry{r.sequence, r.timestamp_ms, type, details}.to_json());
    }
    return out;
}

namespace {

// Where a file written at `path` would land: its folder with every link and `..` resolved (as
// far as the folder exists), then its own name. A link in the file's own place is replaced by
// the write, not followed, so it is not resolved.
fs::path landing_place(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec) folder = absolute.parent_path().lexically_normal();
    return (folder / absolute.filename()).lexically_normal();
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

}  // namespace

Result<Json> export_audit_csv(const std::string& output_path, const fs::path& dir,
                              const fs::path& data_folder) {
    std::error_code ec;
    fs::path own = fs::weakly_canonical(fs::absolute(data_folder, ec), ec);
    if (ec) own = fs::absolute(data_folder).lexically_normal();
    if (!output_path.empty() && is_within(landing_place(output_path), own))
        return vz::fail(fmt::format("failed to write CSV: {} is inside the program's data folder",
                                    output_path));

    auto records = audit::read_audit_records(dir);
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return vz::fail("No audit records found");

    // Written like the stores: never through a link at the target, never into a missing folder.
    if (auto written = audit::write_audit_csv(fs::path(output_path), *records); !written)
        return vz::fail("failed to write CSV: " + written.error().message);

    vz::log::info(kCommandsTarget, "audit log exported to CSV",
                  {{"path", output_path}, {"records", records->size()}});
    return Json(static_cast<uint64_t>(records->size()));
}

Result<Json> clear_audit_log(const fs::path& dir) {
    std::error_code ec;
    auto st = fs::symlink_status(dir, ec);
    if (!ec && fs::exists(st)) {
        fs::remove_all(dir, ec);
        if (ec) return vz::fail("failed to clear audit log: " + ec.message());
    }
    vz::log::info(kCommandsTarget, "audit log cleared");
    return Json(nullptr);
}

}  // namespace vz::desktop::commands
