#include "desktop/commands/audit_commands.hpp"

#include <system_error>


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

Result<Json> export_audit_csv(const std::string& output_path, const fs::path& dir) {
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
