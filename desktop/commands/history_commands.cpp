/*
 * Treats the history as one list that is loaded whole, altered in memory and saved whole. The
 * mutex stays held from the load to the save, because a change made by another command in between
 * would be overwritten by the older copy. A failed save comes back as the command's error, and
 * success as JSON null.
 */
#include "desktop/commands/history_commands.hpp"

#include <algorithm>
#include <chrono>
#include "base/lock.hpp"

#include "base/log.hpp"
#include "desktop/history.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {

// A clock set before 1970 gives a negative count, which the cast would turn into a huge time (-1
// becomes 18446744073709551615), so it counts as 0.
uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}
}  // namespace

Json get_connection_history(const std::filesystem::path& path) {
    // Declared outside the locked block so that the JSON is built after the mutex is released.
    std::vector<ConnectionHistoryEntry> entries;
    {
        vz::Lock lock(connection_history_mutex());
        entries = load_connection_history(path);
    }
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(history_entry_to_json(e));
    return list;
}

Result<Json> add_connection_history(const std::filesystem::path& path,
                                    const AddConnectionHistoryArgs& args) {
    {
        vz::Lock lock(connection_history_mutex());
        auto entries = load_connection_history(path);
        record_connection(entries, args.address, args.label, args.mode, args.fingerprint,
                          now_seconds());
        if (auto saved = save_connection_history(path, entries); !saved)
            return std::unexpected(saved.error());
    }
    vz::log::info(kCommandsTarget, "connection history updated", {{"address", args.address}});
    return Json(nullptr);
}

Result<Json> remove_connection_history(const std::filesystem::path& path,
                                       std::string_view address) {
    vz::Lock lock(connection_history_mutex());
    auto entries = load_connection_history(path);
    // Only an exactly equal address matches, letter case included, and every such entry goes. When
    // none matches, the list is saved as it was and the answer is still success.
    std::erase_if(entries, [&](const ConnectionHistoryEntry& e) { return e.address == address; });
    if (auto saved = save_connection_history(path, entries); !saved)
        return std::unexpected(saved.error());
    return Json(nullptr);
}

Result<Json> clear_connection_history(const std::filesystem::path& path) {
    {
        vz::Lock lock(connection_history_mutex());
        // Saves an empty list without loading the old one.
        if (auto saved = save_connection_history(path, {}); !saved)
            return std::unexpected(saved.error());
    }
    vz::log::info(kCommandsTarget, "connection history cleared");
    return Json(nullptr);
}

}  // namespace vz::desktop::commands
