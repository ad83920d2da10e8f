#pragma once
// Bodies of the four connection-history commands. They touch no application state: each reads
// "connection_history.json" and, where it changes the list, writes it back, under one
// process-wide lock so that overlapping commands cannot lose a change.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::desktop::commands {

struct AddConnectionHistoryArgs {
    std::string address;
    std::string label;
    std::string mode;
    std::string fingerprint;
};

// `path` is `connection_history_path()` in the program; tests pass their own.
vz::json::Json get_connection_history(const std::filesystem::path& path);
Result<vz::json::Json> add_connection_history(const std::filesystem::path& path,
                                              const AddConnectionHistoryArgs& args);
Result<vz::json::Json> remove_connection_history(const std::filesystem::path& path,
                                                 std::string_view address);
Result<vz::json::Json> clear_connection_history(const std::filesystem::path& path);

}  // namespace vz::desktop::commands
