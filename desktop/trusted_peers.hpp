#pragma once
// Remote devices whose fingerprint was accepted, keyed by fingerprint, with their role.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::desktop {

inline constexpr std::string_view kTrustedPeersTarget = "vuzeruduze_desktop::trusted_peers";
inline constexpr std::string_view kTrustedPeersFileName = "trusted_peers.json";

// What a peer may do in a session this device hosts.
enum class PeerRole : uint8_t { Admin = 0, Operator = 1, ViewOnly = 2 };

// "admin", "operator", "viewonly".
std::string_view role_text(PeerRole role);
// The stored form only: exactly one of the three texts.
std::optional<PeerRole> role_from_text(std::string_view text);

struct TrustedPeer {
    std::string name;
    uint64_t first_seen = 0;  // Unix milliseconds
    uint64_t last_seen = 0;   // Unix milliseconds
    PeerRole role = PeerRole::Operator;

    bool operator==(const TrustedPeer&) const = default;
};

// One element of the peer list the frontend shows.
struct TrustedPeerInfo {
    std::string fingerprint;
    std::string name;
    uint64_t first_seen = 0;
    uint64_t last_seen = 0;
    PeerRole role = PeerRole::Operator;
};

struct TrustedPeersStore {
    std::unordered_map<std::string, TrustedPeer> peers;

    bool is_trusted(std::string_view fingerprint) const;
    const TrustedPeer* find(std::string_view fingerprint) const;
    // The stored name, or empty when the fingerprint is not stored.
    std::optional<std::string> name_of(std::string_view fingerprint) const;
    std::optional<PeerRole> role_of(std::string_view fingerprint) const;
};

// The JSON text of the store (pretty form), and its reading rules.
std::string trusted_peers_file_text(const TrustedPeersStore& store);
Result<TrustedPeersStore> parse_trusted_peers_text(std::string_view text);

// Reads the file; an unreadable or refused file gives an empty store. Never fails, never writes.
TrustedPeersStore load_trusted_peers(const std::filesystem::path& path);

// Records one accepted peer: a new one as an operator named `name`; a known one gets
// last_seen = now and keeps its stored name and role.
void upsert_trusted_peer(TrustedPeersStore& store, std::string fingerprint, std::string name);
// Same with an explicit clock reading (Unix milliseconds).
void upsert_trusted_peer_at(TrustedPeersStore& store, std::string fingerprint, std::string name,
                            uint64_t now_ms);

// Rewrites the whole file atomically; the error carries the system's message.
Result<> save_trusted_peers(const TrustedPeersStore& store, const std::filesystem::path& path);

std::vector<TrustedPeerInfo> list_trusted_peers(const TrustedPeersStore& store);

}  // namespace vz::desktop
