/*
 * Turns an offered name into a finished file in the downloads folder. The name is first reduced to
 * one cleaned component; IncomingFile::create accepts only a name that this cleaning leaves
 * unchanged, checks the free space and opens a locked temporary file. write() appends to it, and
 * commit() flushes it and renames it to the first free numbered name. Until that rename succeeds,
 * discard() or the destructor unlinks the temporary file through the held folder descriptor. The
 * lock on the temporary file is what the sweep of abandoned files tests, so the two share no state
 * in memory.
 */
#include "transfer/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"

namespace vz::transfer {

namespace fs = std::filesystem;

namespace {

// Blanks before the dot are dropped too, so "nul .tar.gz" has the stem "NUL" and counts as
// reserved.
bool is_reserved_device_name(std::string_view name) {
    // The part before the first dot, compared without case.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
    for (auto& c : stem) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (auto r : kPlain)
        if (stem == r) return true;
    // Only the digits 1 to 9 count: "COM1.txt" is reserved, "COM0" and "COM10" are not.
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
        stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte cut off; while it is a continuation byte the cut lies inside a
    // sequence and moves back. With the bytes 61 C3 A9 and max 2, end goes from 2 to 1 and only
    // "a" is kept. The early return above keeps text[end] in range.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The bidirectional formatting characters become '_': a name such as "photo<U+202E>gpj.exe"
// would otherwise show as "photoexe.jpg". `text` is valid UTF-8.
std::string replace_bidi_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length n, and 0x7F >> n masks its payload bits. E2 80
        // AE has n = 3: the lead gives 0x2, the next byte makes 0x80, the last one 0x202E.
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (size_t k = 1; k < n && i + k < text.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // One "_" stands for the whole sequence, so the name can get shorter here but never
        // longer.
        if (utf8::is_bidi_control(cp))
            out.push_back('_');
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

std::string safe_file_name(std::string_view source_path) {
    // The final component, with both platforms' separators.
    std::string_view last;
    size_t pos = 0;
    // The bound is inclusive so that empty text still makes one pass; after the last part pos is
    // size + 1 and the loop ends. ".." is kept as a part, so "a/.." ends as ".." and is refused
    // below instead of falling back to "a".
    while (pos <= source_path.size()) {
        size_t end = source_path.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = source_path.size();
        std::string_view part = source_path.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (last.empty() || last == "..") return {};
    // A drive ("C:") names no file.
    if (last.size() == 2 && last[1] == ':' && ((last[0] | 0x20) >= 'a' && (last[0] | 0x20) <= 'z'))
        return {};

    // The order matters: lossy() first makes the text valid UTF-8, which the bidi replacement
    // relies on to step from character to character.
    std::string name = replace_bidi_controls(utf8::lossy(last));
    // Working byte by byte cannot damage a multi-byte character, since its bytes are all 0x80 or
    // above and none of the tests below match them.
    for (auto& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' ||
            c == '?' || c == '*')
            c = '_';
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    // A name made only of dots and blanks, such as "...", has been trimmed to nothing.
    if (name.empty()) return {};
    if (is_reserved_device_name(name)) name.insert(name.begin(), '_');

    if (name.size() > kMaxStoredNameBytes) {
        const size_t dot = name.rfind('.');
        std::string ext;
        // An extension is kept only up to 16 bytes with its dot, and a leading dot does not start
        // one. A 300-byte name ending in ".jpeg" keeps those 5 bytes and at most 195 of its stem,
        // 200 in total.
        if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ext = name.substr(dot);
        std::string stem(utf8_prefix(std::string_view(name).substr(0, name.size() - ext.size()),
                                     kMaxStoredNameBytes - ext.size()));
        name = stem + ext;
    }
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    // Only the last dot splits the name: "a.tar.gz" with 2 becomes "a.tar (2).gz", while
    // ".profile" with 1 becomes ".profile (1)".
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

TransferResult<fs::path> validate_transfer_path(const fs::path& base, std::string_view name) {
    std::error_code ec;
    const fs::path canonical_base = fs::canonical(base, ec);
    if (ec) return std::unexpected(TransferError::io("base directory not found: " + ec.message()));

    const fs::path given(name);
    // An absolute name is taken as it stands and must pass the same containment check at the end.
    const fs::path candidate = given.is_absolute() ? given : canonical_base / given;

    fs::path resolved;
    std::error_code st_ec;
    (void)fs::status(candidate, st_ec);  // follows links
    // An existing target is resolved as a whole. For one that cannot be looked up only the parent
    // is resolved, which must exist, and the last component is appended to it.
    if (!st_ec) {
        resolved = fs::canonical(candidate, ec);
        if (ec)
            return std::unexpected(
                TransferError::path_traversal("cannot resolve path: " + ec.message()));
    } else {
        const fs::path parent = candidate.parent_path();
        if (parent.empty() || !candidate.has_relative_path())
            return std::unexpected(TransferError::path_traversal("path has no parent directory"));
        const fs::path leaf = candidate.filename();
        if (leaf.empty() || leaf == "." || leaf == "..")
            return std::unexpected(TransferError::path_traversal("path has no filename"));
        const fs::path canonical_parent = fs::canonical(parent, ec);
        if (ec)
            return std::unexpected(
                TransferError::path_traversal("parent directory not found: " + ec.message()));
        resolved = canonical_parent / leaf;
    }

    // Compares whole components, not characters: "/data/dl2/x" is outside "/data/dl" although the
    // text begins alike. The base folder itself passes.
    auto r = resolved.begin();
    for (auto b = canonical_base.begin(); b != canonical_base.end(); ++b, ++r) {
        if (r == resolved.end() || *r != *b)
            return std::unexpected(TransferError::path_traversal(
                fmt::format("path escapes base directory: {}", name)));
    }
    return resolved;
}

namespace {

// Both written and recognised through this constant: is_no_space() knows the error by this prefix,
// so the text of the message must keep starting with it.
constexpr std::string_view kNoSpace = "not enough free space in the downloads folder: ";

std::optional<TransferError> fd_space_fault(int dir_fd, uint64_t size) {
    struct statvfs vfs {};
    if (::fstatvfs(dir_fd, &vfs) != 0) return std::nullopt;
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4,096,000, which is enough for exactly that size and not for one byte more.
    const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (available >= size) return std::nullopt;
    return TransferError::io(
        fmt::format("{}{} bytes needed, {} available", kNoSpace, size, available));
}

}  // namespace

std::optional<TransferError> free_space_fault(const fs::path& downloads, uint64_t size) {
    std::error_code ec;
    fs::create_directories(downloads, ec);
    const int fd = ::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // the file's own preparation reports the folder
    auto fault = fd_space_fault(fd, size);
    ::close(fd);
    return fault;
}

bool is_no_space(const TransferError& e) {
    return e.kind() == TransferError::Kind::Io && e.detail().starts_with(kNoSpace);
}

// The two os() errors are what write() and commit() return when space or quota runs out after the
// check at the start had passed.
bool is_disk_full(const TransferError& e) {
    return is_no_space(e) || e == TransferError::os(ENOSPC) || e == TransferError::os(EDQUOT);
}

size_t remove_abandoned_partials(const fs::path& downloads) {
    const int dir = ::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    size_t removed = 0;
    std::error_code ec;
    // An error while listing ends the sweep early; what was removed so far is still counted.
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPartialPrefix)) continue;
        // Only a plain file whose lock nobody holds: a running transfer's file stays.
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO with such a name
        // from blocking the open.
        if (fd < 0) continue;
        struct stat st {};
        // The tests run left to right, so the unlink happens only while this sweep holds the lock
        // itself. A failed flock means another holder, and the file stays.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlinkat(dir, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(dir);
    return removed;
}

TransferResult<IncomingFile> IncomingFile::create(const fs::path& downloads,
                                                  std::string stored_name, uint64_t expected_size) {
    // Comparing with the cleaned form refuses separators, ".." and reserved names, so the later
    // rename cannot leave the folder.
    if (stored_name.empty() || stored_name != safe_file_name(stored_name))
        return std::unexpected(TransferError::path_traversal("path has no filename"));

    std::error_code ec;
    fs::create_directories(downloads, ec);  // a failure shows in the check below
    const fs::path folder = fs::canonical(downloads, ec);
    if (ec) return std::unexpected(TransferError::io("base directory not found: " + ec.message()));

    IncomingFile f;
    f.folder_ = folder;
    f.stored_name_ = std::move(stored_name);
    // Later opens, renames and unlinks go through this descriptor, so they stay in this folder
    // even if its path is renamed meanwhile.
    f.dir_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.dir_fd_ < 0)
        return std::unexpected(TransferError::io("base directory not found: " +
                                                 std::system_category().message(errno)));

    // This reserves nothing; other writers can still fill the disk, and write() then reports it.
    // From here on an early return closes the descriptor through the destructor of f.
    if (auto fault = fd_space_fault(f.dir_fd_, expected_size)) return std::unexpected(*fault);

    std::random_device rd;
    for (int attempt = 0; attempt < 16 && f.fd_ < 0; ++attempt) {
        f.temp_name_ = fmt::format("{}{:08x}{:08x}", kPartialPrefix, rd(), rd());
        // O_EXCL guarantees a new file; only a name already taken (EEXIST) leads to another random
        // one.
        f.fd_ = ::openat(f.dir_fd_, f.temp_name_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f.fd_ < 0 && errno != EEXIST) {
            // errno is saved before other calls can change it. The name is cleared because this
            // object created no such file and must not unlink one.
            const int e = errno;
            f.temp_name_.clear();
            return std::unexpected(TransferError::os(e));
        }
    }
    if (f.fd_ < 0) {
        f.temp_name_.clear();
        return std::unexpected(
            TransferError::io("cannot create a temporary file in the downloads folder"));
    }
    // Held while the file is open: the sweep of abandoned files leaves it alone.
    (void)::flock(f.fd_, LOCK_EX | LOCK_NB);
    return f;
}

// The source is left with no descriptors and an empty temporary name, so its destructor closes and
// unlinks nothing.
IncomingFile::IncomingFile(IncomingFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      stored_name_(std::move(o.stored_name_)),
      temp_name_(std::exchange(o.temp_name_, {})),
      dir_fd_(std::exchange(o.dir_fd_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      written_(o.written_) {}

IncomingFile& IncomingFile::operator=(IncomingFile&& o) noexcept {
    if (this != &o) {
        // The transfer held so far is dropped first; otherwise its descriptors and temporary file
        // would be left behind.
        discard();
        folder_ = std::move(o.folder_);
        stored_name_ = std::move(o.stored_name_);
        temp_name_ = std::exchange(o.temp_name_, {});
        dir_fd_ = std::exchange(o.dir_fd_, -1);
        fd_ = std::exchange(o.fd_, -1);
        written_ = o.written_;
    }
    return *this;
}

IncomingFile::~IncomingFile() {
    discard();
}

void IncomingFile::close_fds() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
}

// The unlink needs dir_fd_, so the folder is closed last. A second call, or one after a successful
// commit(), finds nothing to do.
void IncomingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
    close_fds();
}

TransferResult<> IncomingFile::write(std::span<const uint8_t> data) {
    if (fd_ < 0) return std::unexpected(TransferError::io("file is closed"));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(TransferError::os(errno));
        }
        // A write that makes no progress would otherwise repeat forever.
        if (n == 0) return std::unexpected(TransferError::io("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    // Counted only once the whole span is written; after a failure part of it may be in the file
    // without being in written_.
    written_ += data.size();
    return {};
}

TransferResult<fs::path> IncomingFile::commit() {
    if (fd_ < 0) return std::unexpected(TransferError::io("file is closed"));
    // Flushed before the rename, so the final name is not given to data that has yet to reach the
    // disk.
    if (::fdatasync(fd_) != 0) return std::unexpected(TransferError::os(errno));
    // fd_ is reset before the result is known, so a failed close is not repeated. After any
    // failure from here on, temp_name_ is still set and discard() removes the file, but another
    // commit() reports it closed.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(TransferError::os(errno));
    // Never replaces anything: a taken name (a file, a folder, a link) moves on to the next number.
    for (unsigned n = 0; n < 10'000; ++n) {
        const std::string name = numbered_name(stored_name_, n);
        int rc = ::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without no-replace renames: a hard link fails on an existing name too.
            rc = ::linkat(dir_fd_, temp_name_.c_str(), dir_fd_, name.c_str(), 0);
            // The link gave the file a second name; removing the temporary one completes the move.
            if (rc == 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        }
        if (rc == 0) {
            temp_name_.clear();
            close_fds();
            return folder_ / name;
        }
        // These codes mean the name is taken, so the next number is tried; any other error would
        // only repeat for each number.
        if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR)
            return std::unexpected(TransferError::os(errno));
    }
    return std::unexpected(TransferError::io("no free file name in the downloads folder"));
}

}  // namespace vz::transfer
