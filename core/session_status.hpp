#pragma once
// The connection status a session reports and the fingerprint prompt both sides show.
#include <optional>
#include <string>

#include "base/json.hpp"

namespace vz::core {

// Why a session ended, as its side of the program shows it once the status is Disconnected.
// `reason`: "lost" (the connection broke, or the peer stopped answering), "host_ended" (the host
// closed the session and said no more: a peer that predates the finer reasons), "kicked" (the
// host turned this viewer away), "host_stopped" (the host stopped hosting), "stream_failed" (a
// stream of the session failed on either side; `detail` says which and how). Empty: this side
// ended it (nothing to say).
struct SessionEnd {
    bool by_peer = false;  // the peer ended it on purpose
    std::string reason;
    std::string detail;
    bool operator==(const SessionEnd&) const = default;
};

struct ConnectionStatus {
    enum class Kind { Disconnected, Listening, Connecting, VerifyingFingerprint, Connected, Error };

    Kind kind = Kind::Disconnected;
    std::string addr;         // Listening
    std::string target;       // Connecting, VerifyingFingerprint
    std::string fingerprint;  // VerifyingFingerprint
    std::string remote_addr;  // Connected
    std::string mode;         // Connected: "host" or "viewer"
    bool relayed = false;     // Connected
    std::string message;      // Error
    // Disconnected: the peer ended the session on purpose (a lost connection leaves it false),
    // and why the session ended (SessionEnd).
    bool ended_by_peer = false;
    std::string end_reason;
    std::string end_detail;

    static ConnectionStatus disconnected(bool by_peer = false) {
        ConnectionStatus s;
        s.ended_by_peer = by_peer;
        return s;
    }
    static ConnectionStatus disconnected(const SessionEnd& end) {
        ConnectionStatus s;
        s.ended_by_peer = end.by_peer;
        s.end_reason = end.reason;
        s.end_detail = end.detail;
        return s;
    }
    static ConnectionStatus listening(std::string addr);
    static ConnectionStatus connecting(std::string target);
    static ConnectionStatus verifying(std::string target, std::string fingerprint);
    static ConnectionStatus connected(std::string remote_addr, std::string mode, bool relayed);
    static ConnectionStatus error(std::string message);

    bool is(Kind k) const { return kind == k; }
    // {"type":"<variant>", fields in declaration order; Disconnected: "ended_by_peer" only when
    // true, "end_reason" and "end_detail" only when not empty}
    json::Json to_json() const;
    bool operator==(const ConnectionStatus&) const = default;
};

struct HostFingerprintInfo {
    std::string fingerprint;
    bool is_trusted = false;
    std::optional<std::string> peer_name;
    // Set on the host's question about a viewer that came through the relay.
    std::optional<bool> relayed;

    // {"fingerprint":..,"is_trusted":..,"peer_name":.. or null[,"relayed":true]}
    json::Json to_json() const;
};

}  // namespace vz::core
