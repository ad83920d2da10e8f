#pragma once
// Shared pieces of the desktop's JSON stores: reading a store file as text, the record reader
// that every store uses (object or array of field values, unknown keys skipped, first missing
// required field refused), and the save path (parent folder, corrupt file kept aside, atomic
// replace).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"

namespace vz::desktop::store {

using vz::json::Json;

// Upper bounds of the store files; anything larger is treated as a corrupt store.
inline constexpr size_t kMaxSettingsFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxTrustedPeersFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxHistoryFileBytes = size_t{4} << 20;

// Why a store file gave no text: there is no file to read (missing, no access, a folder), or
// something is there that cannot be a store (`corrupt`).
struct Unreadable {
    bool corrupt = false;
    std::string reason;
};

// The whole file as UTF-8 text. Only a regular file of at most `max_bytes` bytes is read; another
// kind of file (a FIFO, a device), a larger one or bytes that are not UTF-8 are corrupt.
std::expected<std::string, Unreadable> read_text(const std::filesystem::path& path,
                                                 size_t max_bytes);

// Parses one JSON document like vz::json::parse_strict, except that objects at nesting depth
// `last_wins_depth` (1 = the top-level value) keep the last of a repeated key instead of
// refusing it. 0 refuses repeated keys everywhere.
Result<Json> parse(std::string_view text, int last_wins_depth = 0);

// One field of a record: its key, whether a text without it is refused, and the conversion of
// its value (an error message on a mismatch).
struct Field {
    std::string_view name;
    bool required;
    std::function<std::optional<std::string>(const Json&)> read;
};

// Reads a record given as a JSON object (keys compared exactly, in any order; unknown keys
// skipped; the first missing required field in field order refused) or as an array of field
// values in field order (trailing optional fields may be left out). Fields not given keep the
// values the caller set before.
Result<> read_record(const Json& value, std::string_view struct_name, std::span<const Field> fields);

// Value conversions with the reader's refusal texts.
std::optional<std::string> read_string(const Json& value, std::string& out);
std::optional<std::string> read_bool(const Json& value, bool& out);
std::optional<std::string> read_unsigned(const Json& value, uint64_t max, std::string_view type_name,
                                         uint64_t& out);

enum class SaveStep { CreateDirectory, Write };

struct SaveError {
    SaveStep step;
    std::string message;
};

// Saves a store file: creates the parent folder, keeps an existing file that read_text would call
// corrupt or that `still_valid` refuses aside (vz::file::keep_aside_corrupt), then replaces the
// file atomically.
std::expected<void, SaveError> save_text(const std::filesystem::path& path, std::string_view text,
                                         const std::function<bool(std::string_view)>& still_valid,
                                         std::string_view log_target, size_t max_bytes,
                                         vz::file::SaveOptions options = {});

}  // namespace vz::desktop::store
