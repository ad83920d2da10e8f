#include "desktop/commands/audit_commands.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "audit/reader.hpp"
#include "base/log.hpp"

namespace vz::desktop::commands {
namespace fs = std::filesystem;
using vz::json::Json;

namespace {

constexpr std::string_view kCommandsTarget = "vuzeruduze_desktop::commands";

// Creates or truncates `path` and writes `data`; the system's error text on failure.
std::optional<std::string> write_whole_file(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::string(std::strerror(err));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

}  // namespace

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

    std::string csv = audit::build_audit_csv(*records);
    fs::path out_path(output_path);
    if (out_path.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(out_path.parent_path(), ignored);
    }
    if (auto err = write_whole_file(out_path, csv)) return vz::fail("failed to write CSV: " + *err);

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
