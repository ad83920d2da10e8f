/*
 * Reads files whole or line by line, replaces files through a temporary sibling, creates
 * directories and moves damaged files aside, with separate Windows and POSIX branches. Failures
 * come back as values, not exceptions, carrying the system's text or error number where there is
 * one. read_all bounds the whole content, while for_each_line bounds each line by passing
 * fixed-size chunks to LineSplitter, which has to be finished after the last chunk. write_atomic
 * prepares the complete content under a name from temp_suffix and only then renames it over the
 * target, so the order of its steps matters.
 */
#include "base/file.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vz::file {
namespace fs = std::filesystem;

namespace {
std::string too_large(size_t max_bytes) {
    return fmt::format("larger than {} bytes", max_bytes);
}
}  // namespace

#ifdef _WIN32

std::expected<std::string, ReadError> read_all(const fs::path& path, size_t max_bytes) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // A status error other than denied permission is reported as NotFound, with the system's text
    // when there is one.
    if (ec || !fs::exists(status)) {
        if (ec == std::errc::permission_denied)
            return std::unexpected(ReadError{ReadFailure::AccessDenied, ec.message()});
        return std::unexpected(
            ReadError{ReadFailure::NotFound, ec ? ec.message() : std::string("file not found")});
    }
    if (fs::is_directory(status))
        return std::unexpected(ReadError{ReadFailure::Other, "is a directory"});
    if (!fs::is_regular_file(status))
        return std::unexpected(ReadError{ReadFailure::NotRegular, "not a regular file"});
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        return std::unexpected(ReadError{err == EACCES ? ReadFailure::AccessDenied
                                                       : ReadFailure::Other,
                                         std::strerror(err)});
    }
    std::string data;
    char buf[64 * 1024];
    // The last, short read fails the stream but still leaves its count in gcount(). For 70000
    // bytes the second pass reads 4464 bytes and would be lost without that test.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        // Checked before appending, so `data` never grows beyond max_bytes.
        if (data.size() + static_cast<size_t>(in.gcount()) > max_bytes)
            return std::unexpected(ReadError{ReadFailure::TooLarge, too_large(max_bytes)});
        data.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return std::unexpected(ReadError{ReadFailure::Other, "read error"});
    return data;
}

#else

std::expected<std::string, ReadError> read_all(const fs::path& path, size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked right after.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // ENOTDIR means that a parent in the path is not a directory, so nothing can exist at the
        // path either.
        const ReadFailure kind = err == ENOENT || err == ENOTDIR ? ReadFailure::NotFound
                                 : err == EACCES                 ? ReadFailure::AccessDenied
                                                                 : ReadFailure::Other;
        return std::unexpected(ReadError{kind, std::strerror(err)});
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so type and size belong to the very file that
    // is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(ReadError{ReadFailure::Other, std::strerror(err)});
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(ReadError{ReadFailure::Other, "is a directory"});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(ReadError{ReadFailure::NotRegular, "not a regular file"});
    }
    // Refuses a large file before reading it and keeps the reserve below within max_bytes. A file
    // of exactly max_bytes is accepted.
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::unexpected(ReadError{ReadFailure::TooLarge, too_large(max_bytes)});
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        // The measured size is just a hint: reading goes on until 0 is returned, so files that
        // report size 0, as many under /proc do, are still read in full.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(ReadError{ReadFailure::Other, std::strerror(err)});
        }
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (data.size() + static_cast<size_t>(n) > max_bytes) {
            ::close(fd);
            return std::unexpected(ReadError{ReadFailure::TooLarge, too_large(max_bytes)});
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

#endif

namespace {
// The counter keeps names from one process apart; the random part, from a generator per thread,
// separates processes. Callers still create the file exclusively, so a clash is an error and not
// an overwrite.
std::string temp_suffix() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".tmp-{:x}-{:x}", rng(), counter.fetch_add(1));
}
}  // namespace

#ifdef _WIN32

Result<> write_atomic(const fs::path& path, std::string_view data, SaveOptions) {
    fs::path tmp = path;
    tmp += temp_suffix();
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(fmt::format("create {}: error {}", tmp.string(), GetLastError()));
    DWORD written = 0;
    // The size comparison also catches data too long for a DWORD: 2^32 + 5 bytes would be cast to
    // 5, and 5 written bytes do not match. The flush puts the content on disk before the move
    // makes it visible.
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
              written == data.size() && FlushFileBuffers(h);
    // The handle was opened without sharing, so the file can't be moved or deleted until it is
    // closed.
    CloseHandle(h);
    if (!ok || !MoveFileExW(tmp.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        return fail(fmt::format("write {}: error {}", path.string(), err));
    }
    return {};
}

#else

// The temporary file lies beside the target because rename works only within one file system.
// Readers of `path` see either the old content or the complete new one. The new file takes its
// mode from `options`, not from the file it replaces, and a symbolic link at `path` is itself
// replaced.
Result<> write_atomic(const fs::path& path, std::string_view data, SaveOptions options) {
    fs::path tmp = path;
    tmp += temp_suffix();
    mode_t mode = options.owner_only ? 0600 : 0644;
    // O_EXCL makes the open fail if the name exists, even as a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
    if (options.owner_only) ::fchmod(fd, 0600);  // the umask could have widened nothing, narrowed only
    const char* p = data.data();
    size_t left = data.size();
    // write may accept only part of the data, so the rest is offered again. Empty data skips the
    // loop and yields an empty file.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    // Comes after the fsync: renamed earlier, `path` could name a file whose content never reached
    // the disk after a crash.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    // Make the rename itself durable.
    fs::path dir = path.parent_path();
    // A bare name such as "a.txt" has no parent path; its directory is the current one.
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place here, so a failure to open or sync the directory does
    // not change the result.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

#endif

namespace {
// Splits what is read into lines; lines over the bound are dropped as they go.
class LineSplitter {
public:
    LineSplitter(size_t max_line, const std::function<void(std::string_view)>& on_line)
        : max_line_(max_line), on_line_(on_line) {}
    // Chunks may end anywhere. Feeding "ab\ncd" reports "ab" and keeps "cd"; feeding "e\n" next
    // reports "cde". A carriage return before the newline stays part of the line.
    void feed(std::string_view data) {
        while (!data.empty()) {
            const size_t nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl);
            if (!too_long_) {
                // Tested before appending, so line_ never exceeds the bound; a line of exactly
                // max_line_ bytes passes.
                if (line_.size() + piece.size() > max_line_) {
                    too_long_ = true;
                    // Swapping with a fresh string gives the memory back, which clear() would not
                    // do. The rest of the line is then skipped up to its newline.
                    std::string().swap(line_);
                } else {
                    line_.append(piece);
                }
            }
            if (nl == std::string_view::npos) return;
            end_line();
            data.remove_prefix(nl + 1);
        }
    }
    // Reports a last line that has no newline. Text ending in a newline leaves line_ empty, so no
    // extra empty line follows.
    void finish() {
        if (!line_.empty() || too_long_) end_line();
    }

private:
    void end_line() {
        // The callback's view points into line_, which is cleared right after, so a callback that
        // keeps the text must copy it.
        if (!too_long_) on_line_(line_);
        line_.clear();
        too_long_ = false;
    }
    size_t max_line_;
    // A reference, so the callback has to outlive the splitter.
    const std::function<void(std::string_view)>& on_line_;
    std::string line_;
    bool too_long_ = false;
};
}  // namespace

// Lines go out while reading, so a caller may have received some before a read error is returned;
// the unfinished last line is then not reported. Lines over max_line are dropped without making
// the call fail.
Result<> for_each_line(const fs::path& path, size_t max_line,
                       const std::function<void(std::string_view)>& on_line) {
    LineSplitter lines(max_line, on_line);
    char buf[64 * 1024];
#ifdef _WIN32
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(ec ? ec.message() : "not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        lines.feed(std::string_view(buf, static_cast<size_t>(in.gcount())));
    if (in.bad()) return fail("read error");
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) break;
        lines.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
#endif
    lines.finish();
    return {};
}

// On POSIX, parents are made first, each with mode 0700: for /a/b/c with /a present, /a/b and then
// /a/b/c. Directories that already exist keep their mode.
Result<> create_private_directories(const fs::path& dir) {
    std::error_code ec;
#ifdef _WIN32
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
#else
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    const fs::path parent = dir.parent_path();
    // The root is its own parent, so the second test ends the recursion there; a single relative
    // name has an empty parent.
    if (!parent.empty() && parent != dir) {
        if (auto made = create_private_directories(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        // EEXIST is fine if a directory is there now: another process may have made it, or a
        // trailing slash made the recursion create the same directory already.
        if (err != EEXIST) return fail(std::error_code(err, std::generic_category()).message());
        if (!fs::is_directory(dir, ec))  // something else has that name
            return fail(std::error_code(ENOTDIR, std::generic_category()).message());
    }
    return {};
#endif
}

// Tries .corrupt, .corrupt.1, .corrupt.2 and so on until a name is free, and returns the one used.
// The file is renamed, not copied, so `path` no longer exists on success.
Result<fs::path> keep_aside_corrupt(const fs::path& path) {
    for (unsigned n = 0;; ++n) {
        fs::path aside = path;
        aside += n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n);
#ifdef _WIN32
        std::error_code ec;
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        fs::rename(path, aside, ec);
        if (ec) return fail(fmt::format("{}: {}", aside.string(), ec.message()));
        return aside;
#else
        // Never replaces an earlier copy, even one that appears meanwhile.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EEXIST) continue;
        if (errno == EINVAL) {  // a file system without that flag
            std::error_code ec;
            // Plain rename would replace an existing file, so the name is checked first.
            // symlink_status doesn't follow links, so a dangling link counts as taken too.
            if (fs::exists(fs::symlink_status(aside, ec))) continue;
            fs::rename(path, aside, ec);
            if (ec) return fail(fmt::format("{}: {}", aside.string(), ec.message()));
            return aside;
        }
        // Other errors, such as a missing `path`, would recur with each name, so the search ends
        // here.
        return fail(fmt::format("{}: {}", aside.string(), std::strerror(errno)));
#endif
    }
}

}  // namespace vz::file
