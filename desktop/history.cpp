/*
 * Turns the list of recent connections into JSON text and back, and updates it when a connection
 * is made. A change runs load_connection_history, then record_connection on the returned vector,
 * then save_connection_history. None of these functions locks connection_history_mutex itself, so
 * the caller has to hold it across the whole sequence. Loading and the check of the old file
 * during a save share parse_history_text, so both agree on what counts as a history.
 */
#include "base/lock.hpp"
#include "desktop/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/paths.hpp"
#include "desktop/store_format.hpp"

namespace vz::desktop {
namespace fs = std::filesystem;
using vz::json::Json;

namespace {
constexpr std::string_view kHistoryTarget = "vuzeruduze_desktop::commands";

// Each field pairs a key with a reader that writes straight into `e` and returns an error text, or
// nothing on success. The keys have to match those history_entry_to_json writes, otherwise saved
// files no longer load.
Result<ConnectionHistoryEntry> entry_from_json(const Json& value) {
    ConnectionHistoryEntry e;
    const std::array<store::Field, 6> fields{{
        {"address", true, [&e](const Json& v) { return store::read_string(v, e.address); }},
        {"label", true, [&e](const Json& v) { return store::read_string(v, e.label); }},
        {"mode", true, [&e](const Json& v) { return store::read_string(v, e.mode); }},
        {"fingerprint", true, [&e](const Json& v) { return store::read_string(v, e.fingerprint); }},
        {"last_connected", true,
         [&e](const Json& v) { return store::read_unsigned(v, UINT64_MAX, "u64", e.last_connected); }},
        {"connect_count", true,
         [&e](const Json& v) {
             uint64_t n = 0;
             auto err = store::read_unsigned(v, UINT32_MAX, "u32", n);
             if (!err) e.connect_count = static_cast<uint32_t>(n);
             return err;
         }},
    }};
    if (auto ok = store::read_record(value, "ConnectionHistoryEntry", fields); !ok)
        return std::unexpected(ok.error());
    return e;
}
}  // namespace

fs::path connection_history_path() { return vz::app_data_dir() / kHistoryFileName; }

Json history_entry_to_json(const ConnectionHistoryEntry& e) {
    Json j = Json::object();
    j["address"] = e.address;
    j["label"] = e.label;
    j["mode"] = e.mode;
    j["fingerprint"] = e.fingerprint;
    j["last_connected"] = e.last_connected;
    j["connect_count"] = e.connect_count;
    return j;
}

std::string history_file_text(const std::vector<ConnectionHistoryEntry>& entries) {
    // Starting from an explicit array makes an empty list come out as `[]`, which the is_array
    // check in parse_history_text accepts on the next load.
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(history_entry_to_json(e));
    Json root = Json::object();
    root["entries"] = std::move(list);
    return vz::json::dump_pretty(root);
}

Result<std::vector<ConnectionHistoryEntry>> parse_history_text(std::string_view text) {
    auto json = store::parse(text);
    if (!json) return std::unexpected(json.error());
    std::vector<ConnectionHistoryEntry> entries;
    const std::array<store::Field, 1> fields{{
        {"entries", true,
         [&entries](const Json& v) -> std::optional<std::string> {
             if (!v.is_array())
                 return fmt::format("invalid type: {}, expected a sequence", vz::json::describe(v));
             for (const auto& item : v) {
                 auto entry = entry_from_json(item);
                 // One bad entry refuses the whole text, so load_connection_history then gives an
                 // empty list rather than the entries that were readable.
                 if (!entry) return entry.error().message;
                 entries.push_back(std::move(*entry));
             }
             return std::nullopt;
         }},
    }};
    if (auto ok = store::read_record(*json, "ConnectionHistory", fields); !ok)
        return std::unexpected(ok.error());
    return entries;
}

std::vector<ConnectionHistoryEntry> load_connection_history(const fs::path& path) {
    // A file that is no store (or none at all) gives the empty list; its next save keeps it aside.
    auto text = store::read_text(path, store::kMaxHistoryFileBytes);
    if (!text) return {};
    auto entries = parse_history_text(*text);
    if (!entries) return {};
    return std::move(*entries);
}

Result<> save_connection_history(const fs::path& path,
                                 const std::vector<ConnectionHistoryEntry>& entries) {
    // The text is complete before save_text is called, so an exception while building it leaves
    // the file on disk as it was.
    std::string text;
    try {
        text = history_file_text(entries);
    } catch (const std::exception& ex) {
        return fail(fmt::format("failed to serialize history: {}", ex.what()));
    }
    auto saved = store::save_text(
        path, text, [](std::string_view old) { return parse_history_text(old).has_value(); },
        kHistoryTarget, store::kMaxHistoryFileBytes);
    if (!saved) {
        const auto& e = saved.error();
        return fail(e.step == store::SaveStep::CreateDirectory
                        ? fmt::format("failed to create history directory: {}", e.message)
                        : fmt::format("failed to write history file: {}", e.message));
    }
    return {};
}

void record_connection(std::vector<ConnectionHistoryEntry>& entries, std::string_view address,
                       std::string_view label, std::string_view mode, std::string_view fingerprint,
                       uint64_t now) {
    // Addresses are compared byte for byte, so "host" and "HOST" become two entries.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ConnectionHistoryEntry& e) { return e.address == address; });
    if (it != entries.end()) {
        // The mode of a known address stays as first recorded; the `mode` argument counts only for
        // a new entry.
        it->label = label;
        it->fingerprint = fingerprint;
        it->last_connected = now;
        it->connect_count += 1;  // wraps modulo 2^32
    } else {
        entries.push_back({std::string(address), std::string(label), std::string(mode),
                           std::string(fingerprint), now, 1});
    }
    if (entries.size() > 1) {
        // Entries with equal times keep their places: recording B at 100 when A already has 100
        // gives A, B.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const ConnectionHistoryEntry& a, const ConnectionHistoryEntry& b) {
                             return a.last_connected > b.last_connected;
                         });
    }
    // Cutting after the sort drops the oldest: a 51st entry pushes out the one with the smallest
    // time, which is the new one itself if `now` lies before all the others.
    if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
}

vz::Mutex& connection_history_mutex() {
    static vz::Mutex m;
    return m;
}

}  // namespace vz::desktop
