#include "core/audit_record.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/log.hpp"

namespace vz::core {
namespace fs = std::filesystem;
using vz::audit::AuditError;

namespace {

// Appends `line` to the file as a whole or not at all. Sessions created in the same second share
// a file, so the append is done under an advisory lock of the file, and a short write is undone.
std::optional<AuditError> append_line(const fs::path& path, std::string_view line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return AuditError::recording(std::string("open audit file: ") + std::strerror(errno));
    ::flock(fd, LOCK_EX);
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const char* p = line.data();
    size_t left = line.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (err != 0 && regular && left != line.size()) {
        if (::ftruncate(fd, st.st_size) != 0) {
            // Nothing more to do: the reader skips a line that does not parse.
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (err != 0)
        return AuditError::recording(std::string("write audit record: ") + std::strerror(err));
    return std::nullopt;
}

}  // namespace

vz::async::Task<std::expected<void, AuditError>> persist_audit_record(
    vz::audit::SharedAuditChain chain, std::optional<fs::path> audit_log_path,
    vz::audit::AuditEvent event) {
    if (!chain || !audit_log_path) co_return std::expected<void, AuditError>{};

    auto head = co_await chain->lock();
    // Work on a copy of the head; it replaces the real one only once the line is on disk.
    vz::audit::AuditChain next = *head;
    auto record = next.append(std::move(event));
    if (!record) co_return std::unexpected(record.error());

    std::string line = vz::audit::serialize_record(*record);
    line.push_back('\n');
    if (audit_log_path->has_parent_path()) {
        (void)vz::file::create_private_directories(audit_log_path->parent_path());
    }
    if (auto err = append_line(*audit_log_path, line)) co_return std::unexpected(*err);

    *head = next;
    vz::log::trace(vz::audit::kLogTarget, "persisted audit record",
                   {{"sequence", record->sequence}, {"path", audit_log_path->string()}});
    co_return std::expected<void, AuditError>{};
}

}  // namespace vz::core
