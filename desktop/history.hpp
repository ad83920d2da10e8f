#pragma once
// The list of recent connections, "connection_history.json" in the data folder. It has no copy
// in memory: every command reads the file and, when it changes the list, writes it back.
#include <cstdint>
#include <filesystem>
#include "base/lock.hpp"
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::desktop {

inline constexpr std::string_view kHistoryFileName = "connection_history.json";
inline constexpr std::size_t kMaxHistoryEntries = 50;

struct ConnectionHistoryEntry {
    std::string address;
    std::string label;
    std::string mode;
    std::string fingerprint;
    uint64_t last_connected = 0;  // Unix seconds
    uint32_t connect_count = 0;

    bool operator==(const ConnectionHistoryEntry&) const = default;
};

// "connection_history.json" in the data folder, computed anew on every call.
std::filesystem::path connection_history_path();

vz::json::Json history_entry_to_json(const ConnectionHistoryEntry& entry);
std::string history_file_text(const std::vector<ConnectionHistoryEntry>& entries);
Result<std::vector<ConnectionHistoryEntry>> parse_history_text(std::string_view text);

// Reads the list; an unreadable or refused file gives an empty list. Silent, never writes.
std::vector<ConnectionHistoryEntry> load_connection_history(const std::filesystem::path& path);

// Rewrites the whole file atomically. Errors: "failed to create history directory: {}",
// "failed to serialize history: {}", "failed to write history file: {}".
Result<> save_connection_history(const std::filesystem::path& path,
                                 const std::vector<ConnectionHistoryEntry>& entries);

// Records one connection at `now` (Unix seconds): updates the first entry with this address or
// appends one, orders newest first (stable) and keeps at most 50 entries.
void record_connection(std::vector<ConnectionHistoryEntry>& entries, std::string_view address,
                       std::string_view label, std::string_view mode, std::string_view fingerprint,
                       uint64_t now);

// Held by the history commands from reading the file to writing it, so that overlapping
// commands never lose each other's changes.
vz::Mutex& connection_history_mutex();

}  // namespace vz::desktop
