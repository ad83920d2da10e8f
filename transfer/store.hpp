#pragma once
// Where a received file goes. Every received file lands directly in the downloads folder under a
// safe base name; its data goes to a temporary file there, which is renamed into place only once
// the whole file has arrived, never over an existing file (a numbered name is chosen instead)
// and never through a symbolic link. Nothing is ever created outside the downloads folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transfer/error.hpp"

namespace vz::transfer {

// The longest stored name in bytes; longer names are shortened (keeping a short extension) so
// that a numbered name still fits the file systems' 255-byte limit.
inline constexpr size_t kMaxStoredNameBytes = 200;

// The stored name of an offered `source_path`: its final component, with separators of either
// platform ("/" and "\"), "." and trailing separators ignored; characters that no file system of
// the supported platforms accepts (controls, < > : " | ? *) become "_", trailing dots and blanks
// are dropped, reserved device names (CON, NUL, COM1, ...) get a leading "_", and the result is
// shortened to kMaxStoredNameBytes. Empty when nothing usable is left (empty text, "..", a root).
std::string safe_file_name(std::string_view source_path);

// "name (n).ext" for n > 0, the name itself for 0.
std::string numbered_name(std::string_view name, unsigned n);

// The target path of `name` inside `base`, refusing every name that resolves outside it
// (symbolic links followed). Creates and changes nothing.
//   io error "base directory not found: ..." when `base` cannot be resolved;
//   path traversal "path escapes base directory: <name>", "cannot resolve path: ...",
//   "path has no parent directory", "path has no filename", "parent directory not found: ...".
TransferResult<std::filesystem::path> validate_transfer_path(const std::filesystem::path& base,
                                                             std::string_view name);

// Whether the downloads folder (created when missing) has room for `size` bytes: nothing when it
// has (or when its free space cannot be told), else the io error "not enough free space in the
// downloads folder: N bytes needed, M available".
std::optional<TransferError> free_space_fault(const std::filesystem::path& downloads,
                                              uint64_t size);
// Whether `e` is that error.
bool is_no_space(const TransferError& e);
// Whether `e` tells of a full disk: that error, or a write that found no room (ENOSPC, EDQUOT).
bool is_disk_full(const TransferError& e);

// The prefix of the temporary files of received files.
inline constexpr std::string_view kPartialPrefix = ".vzpart-";
// Removes the temporary files in the downloads folder that no running transfer holds (left by a
// program that was killed or lost power mid-transfer); each running one keeps a lock on its file.
// Plain files at the top level only; never fails. How many were removed.
size_t remove_abandoned_partials(const std::filesystem::path& downloads);

// A file being received: a temporary file in the downloads folder, written in order, locked for
// as long as it is open (see remove_abandoned_partials). Destroying it before commit() removes
// the temporary file.
class IncomingFile {
  public:
    // `stored_name` must be a result of safe_file_name(). Refuses a size the folder's free space
    // cannot hold. The downloads folder is created when it is missing.
    static TransferResult<IncomingFile> create(const std::filesystem::path& downloads,
                                               std::string stored_name, uint64_t expected_size);

    IncomingFile(IncomingFile&&) noexcept;
    IncomingFile& operator=(IncomingFile&&) noexcept;
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;
    ~IncomingFile();

    // Appends all of `data` (interrupted writes repeated; a full disk is an io error).
    TransferResult<> write(std::span<const uint8_t> data);
    uint64_t written() const { return written_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::string& temp_name() const { return temp_name_; }

    // Flushes the data to stable storage and renames the temporary file to the stored name, or to
    // the first numbered name that is free. Returns the file's final path.
    TransferResult<std::filesystem::path> commit();
    // Removes the temporary file (also done by the destructor until commit() succeeded).
    void discard();

  private:
    IncomingFile() = default;
    void close_fds();
    std::filesystem::path folder_;
    std::string stored_name_;
    std::string temp_name_;
    int dir_fd_ = -1;
    int fd_ = -1;
    uint64_t written_ = 0;
};

}  // namespace vz::transfer
