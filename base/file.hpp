#pragma once
// File helpers for persistent stores: whole-file reads and atomic saves.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vz::file {

// NotRegular: a FIFO, a device or a socket (never opened for reading, so never waited on).
// TooLarge: more bytes than the caller's bound.
enum class ReadFailure { NotFound, AccessDenied, Other, NotRegular, TooLarge };

struct ReadError {
    ReadFailure kind;
    std::string message;
};

// Reads a whole regular file (a link is followed to its target) of at most `max_bytes` bytes.
std::expected<std::string, ReadError> read_all(const std::filesystem::path& path,
                                               size_t max_bytes = size_t{64} * 1024 * 1024);

// Reads a regular file piece by piece and calls `on_line` with each line, without its line feed
// (the last line may lack one). A line longer than `max_line` bytes is skipped whole.
Result<> for_each_line(const std::filesystem::path& path, size_t max_line,
                       const std::function<void(std::string_view)>& on_line);

struct SaveOptions {
    // Mode 0600: what the program keeps is its user's alone (the default); false gives 0644.
    bool owner_only = true;
};

// Creates `dir` and its missing ancestors, each new folder with mode 0700; folders that exist
// keep their mode.
Result<> create_private_directories(const std::filesystem::path& dir);

// Writes `data` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`, so a reader (or a crash) sees either the old or the new file, never a torn one.
Result<> write_atomic(const std::filesystem::path& path, std::string_view data,
                      SaveOptions options = {});

// Renames a store that could not be read to "<name>.corrupt", or "<name>.corrupt.1", ".2", ...
// when earlier copies exist (none is ever replaced), so that a later save never destroys it
// silently. Returns the name it now has.
Result<std::filesystem::path> keep_aside_corrupt(const std::filesystem::path& path);

}  // namespace vz::file
