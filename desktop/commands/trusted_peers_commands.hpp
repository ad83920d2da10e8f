#pragma once
// Bodies of `get_trusted_peers`, `remove_trusted_peer` and `set_peer_role`. The caller holds the
// application-state lock around the body and hands over the store and its path.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/trusted_peers.hpp"

namespace vz::desktop::commands {

// The role words the frontend may send, in any letter case: "admin", "operator", "viewonly",
// "view_only", "view-only". Otherwise "unknown role: {}" with the text as received.
Result<PeerRole> parse_role_argument(std::string_view role);

// Array of {fingerprint, name, first_seen, last_seen, role}.
vz::json::Json get_trusted_peers(const TrustedPeersStore& store);

// JSON true when a peer with exactly this fingerprint was stored and is now removed (the file
// is then rewritten; a write error is dropped), false otherwise (nothing written).
vz::json::Json remove_trusted_peer(TrustedPeersStore& store, const std::filesystem::path& path,
                                   std::string_view fingerprint);

// Null, or "unknown role: {}" / "peer not found: {}". The role is checked first, so the caller
// may call `parse_role_argument` before taking the lock and pass the role itself.
Result<vz::json::Json> set_peer_role(TrustedPeersStore& store, const std::filesystem::path& path,
                                     std::string_view fingerprint, PeerRole role);
Result<vz::json::Json> set_peer_role(TrustedPeersStore& store, const std::filesystem::path& path,
                                     std::string_view fingerprint, std::string_view role);

}  // namespace vz::desktop::commands
