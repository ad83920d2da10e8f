#pragma once
// File helpers for persistent stores: whole-file reads and atomic saves.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vz::file {

enum class ReadFailure { NotFound, AccessDenied, Other };

struct ReadError {
    ReadFailure kind;
    std::string message;
};

// Reads a whole file as bytes.
std::expected<std::string, ReadError> read_all(const std::filesystem::path& path);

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
