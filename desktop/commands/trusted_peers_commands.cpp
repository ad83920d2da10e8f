/*
 * Lists, removes and re-roles the stored trusted peers, turning results into JSON for the
 * frontend. Each change is made in the in-memory store first, and the file is then rewritten from
 * it. The text form of set_peer_role parses the role and passes it to the typed form, which does
 * the lookup and the update.
 */
#include "desktop/commands/trusted_peers_commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {
using vz::json::Json;

namespace {}

Result<PeerRole> parse_role_argument(std::string_view role) {
    // Lower-casing ASCII letters is enough here: the only characters outside ASCII whose lower
    // case contains an ASCII letter are the Kelvin sign (k) and the dotted capital I (i plus a
    // combining dot), and neither can complete one of the role words.
    std::string lower(role);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // Compared after lower-casing, so "View-Only" becomes "view-only" and matches below, while "
    // admin" with a leading space is refused.
    if (lower == "admin") return PeerRole::Admin;
    if (lower == "operator") return PeerRole::Operator;
    if (lower == "viewonly" || lower == "view_only" || lower == "view-only")
        return PeerRole::ViewOnly;
    return fail(fmt::format("unknown role: {}", role));
}

Json get_trusted_peers(const TrustedPeersStore& store) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    Json list = Json::array();
    for (const auto& info : list_trusted_peers(store)) {
        Json j = Json::object();
        j["fingerprint"] = info.fingerprint;
        j["name"] = info.name;
        j["first_seen"] = info.first_seen;
        j["last_seen"] = info.last_seen;
        j["role"] = std::string(role_text(info.role));
        list.push_back(std::move(j));
    }
    return list;
}

Json remove_trusted_peer(TrustedPeersStore& store, const std::filesystem::path& path,
                         std::string_view fingerprint) {
    // erase returns the number of entries removed, so an unknown fingerprint gives 0 and the file
    // is left alone.
    const bool removed = store.peers.erase(std::string(fingerprint)) > 0;
    if (removed) (void)save_trusted_peers(store, path);
    return Json(removed);
}

Result<Json> set_peer_role(TrustedPeersStore& store, const std::filesystem::path& path,
                           std::string_view fingerprint, PeerRole role) {
    // find rather than operator[], which would create an entry for an unknown fingerprint.
    auto it = store.peers.find(std::string(fingerprint));
    if (it == store.peers.end()) return fail(fmt::format("peer not found: {}", fingerprint));
    it->second.role = role;
    (void)save_trusted_peers(store, path);
    vz::log::info(kCommandsTarget, "peer role updated",
                  {{"fingerprint", fingerprint}, {"role", role_text(role)}});
    return Json(nullptr);
}

Result<Json> set_peer_role(TrustedPeersStore& store, const std::filesystem::path& path,
                           std::string_view fingerprint, std::string_view role) {
    // Parsed before the lookup: a bad role is reported as such even when the fingerprint is
    // unknown too, and nothing has changed yet.
    auto parsed = parse_role_argument(role);
    if (!parsed) return std::unexpected(parsed.error());
    return set_peer_role(store, path, fingerprint, *parsed);
}

}  // namespace vz::desktop::commands
