/*
 * Keeps the accepted peers in a map keyed by fingerprint and moves that map to and from a JSON
 * file. Loading runs from bounded text through the JSON parser to field tables that fill the
 * records; any failure on the way ends in an empty store and a log line. Saving builds the whole
 * text first and then hands it to the shared store code, together with a check based on the same
 * parser. Changing the map doesn't write it, so a caller that wants a change kept must save
 * afterwards. Nothing here locks the store.
 */
#include "desktop/trusted_peers.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/log.hpp"
#include "desktop/store_format.hpp"

namespace vz::desktop {
namespace fs = std::filesystem;
using vz::json::Json;

std::string_view role_text(PeerRole role) {
    switch (role) {
        case PeerRole::Admin: return "admin";
        case PeerRole::Operator: return "operator";
        case PeerRole::ViewOnly: return "viewonly";
    }
    // Reached only by a value outside the enumeration, which is then written as the default role.
    return "operator";
}

// The match is case-sensitive: "Admin" gives no role.
std::optional<PeerRole> role_from_text(std::string_view text) {
    if (text == "admin") return PeerRole::Admin;
    if (text == "operator") return PeerRole::Operator;
    if (text == "viewonly") return PeerRole::ViewOnly;
    return std::nullopt;
}

bool TrustedPeersStore::is_trusted(std::string_view fingerprint) const {
    return find(fingerprint) != nullptr;
}

// The pointer refers into the map. It survives later insertions, even a rehash, but not the
// removal of that entry or the end of the store.
const TrustedPeer* TrustedPeersStore::find(std::string_view fingerprint) const {
    // The map has no lookup by string view, so a temporary string is built for the key.
    auto it = peers.find(std::string(fingerprint));
    return it == peers.end() ? nullptr : &it->second;
}

std::optional<std::string> TrustedPeersStore::name_of(std::string_view fingerprint) const {
    if (const auto* p = find(fingerprint)) return p->name;
    return std::nullopt;
}

std::optional<PeerRole> TrustedPeersStore::role_of(std::string_view fingerprint) const {
    if (const auto* p = find(fingerprint)) return p->role;
    return std::nullopt;
}

namespace {

constexpr std::string_view kRoleVariants = "`admin`, `operator`, `viewonly`";

// Returns the error text, or nothing on success, which is the reverse of a Result. `out` is
// written only on success.
std::optional<std::string> read_role(const Json& v, PeerRole& out) {
    if (v.is_string()) {
        auto text = v.get<std::string>();
        if (auto role = role_from_text(text)) {
            out = *role;
            return std::nullopt;
        }
        return fmt::format("unknown variant `{}`, expected one of {}", text, kRoleVariants);
    }
    // The enumeration's other form: {"admin": null}.
    if (v.is_object()) {
        // The size is checked before the first element is touched, so an empty object is refused
        // here as well as one with two keys.
        if (v.size() != 1) return std::string("invalid type: map, expected map with a single key");
        const auto first = v.begin();
        const std::string& key = first.key();
        const Json& inner = first.value();
        auto role = role_from_text(key);
        // The key is judged before its value, so {"boss": 1} is reported as an unknown variant and
        // {"admin": 1} as a wrong type.
        if (!role) return fmt::format("unknown variant `{}`, expected one of {}", key, kRoleVariants);
        if (!inner.is_null())
            return fmt::format("invalid type: {}, expected unit variant", vz::json::describe(inner));
        out = *role;
        return std::nullopt;
    }
    return fmt::format("invalid type: {}, expected enum PeerRole", vz::json::describe(v));
}

Result<TrustedPeer> peer_from_json(const Json& value) {
    TrustedPeer p;
    // The readers hold references to `p` and write straight into it, so the table must not outlive
    // it. A role that is never read stays at the Operator default.
    const std::array<store::Field, 4> fields{{
        {"name", true, [&p](const Json& v) { return store::read_string(v, p.name); }},
        {"first_seen", true,
         [&p](const Json& v) { return store::read_unsigned(v, UINT64_MAX, "u64", p.first_seen); }},
        {"last_seen", true,
         [&p](const Json& v) { return store::read_unsigned(v, UINT64_MAX, "u64", p.last_seen); }},
        {"role", false, [&p](const Json& v) { return read_role(v, p.role); }},
    }};
    if (auto ok = store::read_record(value, "TrustedPeer", fields); !ok)
        return std::unexpected(ok.error());
    return p;
}

Result<TrustedPeersStore> store_from_json(const Json& value) {
    TrustedPeersStore store;
    const std::array<store::Field, 1> fields{{
        {"peers", true,
         [&store](const Json& v) -> std::optional<std::string> {
             // Null and arrays are refused, while an empty object gives a store without peers.
             if (!v.is_object())
                 return fmt::format("invalid type: {}, expected a map", vz::json::describe(v));
             for (const auto& [fingerprint, record] : v.items()) {
                 auto peer = peer_from_json(record);
                 // One bad record refuses the whole file; the good ones before it are dropped with
                 // the local store.
                 if (!peer) return peer.error().message;
                 store.peers.insert_or_assign(fingerprint, std::move(*peer));
             }
             return std::nullopt;
         }},
    }};
    if (auto ok = store::read_record(value, "TrustedPeersStore", fields); !ok)
        return std::unexpected(ok.error());
    return store;
}

uint64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count; converted unclamped, -1 would become
    // 18446744073709551615.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string trusted_peers_file_text(const TrustedPeersStore& store) {
    Json peers = Json::object();
    // The field names written here must match those in peer_from_json, or a saved file would not
    // load back.
    for (const auto& [fingerprint, peer] : store.peers) {
        Json record = Json::object();
        record["name"] = peer.name;
        record["first_seen"] = peer.first_seen;
        record["last_seen"] = peer.last_seen;
        // The role goes out as text because read_role refuses numbers.
        record["role"] = std::string(role_text(peer.role));
        peers[fingerprint] = std::move(record);
    }
    Json root = Json::object();
    root["peers"] = std::move(peers);
    return vz::json::dump_pretty(root);
}

Result<TrustedPeersStore> parse_trusted_peers_text(std::string_view text) {
    // The fingerprint map sits at depth 2 (top-level object or array, then "peers"); a repeated
    // fingerprint there keeps the later record. Everywhere else a repeated key is refused.
    auto json = store::parse(text, 2);
    // Text that isn't acceptable JSON stops here; wrong shapes and types are found by
    // store_from_json.
    if (!json) return std::unexpected(json.error());
    return store_from_json(*json);
}

TrustedPeersStore load_trusted_peers(const fs::path& path) {
    auto text = store::read_text(path, store::kMaxTrustedPeersFileBytes);
    // A read failure not marked corrupt counts as having no file yet and gets only a debug line.
    if (!text && !text.error().corrupt) {
        vz::log::debug(kTrustedPeersTarget, "no trusted peers file, starting fresh");
        return {};
    }
    // A corrupt read becomes a failed result here, so it shares the warning below with text that
    // doesn't parse.
    auto store = text ? parse_trusted_peers_text(*text)
                      : Result<TrustedPeersStore>(fail(text.error().reason));
    if (!store) {
        vz::log::warn(kTrustedPeersTarget, fmt::format("corrupted trusted peers file, starting fresh: {}",
                                                       store.error().message));
        return {};
    }
    vz::log::debug(kTrustedPeersTarget, "loaded trusted peers", {{"count", store->peers.size()}});
    return std::move(*store);
}

void upsert_trusted_peer_at(TrustedPeersStore& store, std::string fingerprint, std::string name,
                            uint64_t now_ms) {
    // One lookup either finds the record or adds a default one. A peer seen at 1000 and again at
    // 5000 ends with first_seen 1000 and last_seen 5000.
    auto [it, inserted] = store.peers.try_emplace(std::move(fingerprint));
    TrustedPeer& peer = it->second;
    if (inserted) {
        // Only a new peer is named here; a known one keeps the name and role it has, which the
        // user may have chosen, rather than taking the latest socket address.
        peer.name = std::move(name);
        peer.first_seen = now_ms;
        peer.role = PeerRole::Operator;
    }
    // Set for new and known peers alike, without comparing, so a clock turned back also moves it
    // back.
    peer.last_seen = now_ms;
}

void upsert_trusted_peer(TrustedPeersStore& store, std::string fingerprint, std::string name) {
    upsert_trusted_peer_at(store, std::move(fingerprint), std::move(name), now_millis());
}

Result<> save_trusted_peers(const TrustedPeersStore& store, const fs::path& path) {
    std::string text;
    // An exception while the text is built becomes an error result before save_text is called.
    try {
        text = trusted_peers_file_text(store);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    // The callback judges an older text by the rules loading uses, and the size limit is the one
    // loading passes too.
    auto saved = store::save_text(
        path, text, [](std::string_view old) { return parse_trusted_peers_text(old).has_value(); },
        kTrustedPeersTarget, store::kMaxTrustedPeersFileBytes);
    if (!saved) return fail(saved.error().message);
    vz::log::debug(kTrustedPeersTarget, "saved trusted peers", {{"count", store.peers.size()}});
    return {};
}

std::vector<TrustedPeerInfo> list_trusted_peers(const TrustedPeersStore& store) {
    std::vector<TrustedPeerInfo> out;
    out.reserve(store.peers.size());
    // Entries are copies in the map's unspecified order, so a caller needing a fixed order must
    // sort them. The values are matched by position: swapping the two times would still compile.
    for (const auto& [fingerprint, peer] : store.peers)
        out.push_back({fingerprint, peer.name, peer.first_seen, peer.last_seen, peer.role});
    return out;
}

}  // namespace vz::desktop
