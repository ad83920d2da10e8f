/*
 * Builds connection statuses and turns them, and the fingerprint prompt, into JSON. Each factory
 * starts from a default ConnectionStatus and sets only what its kind uses, so unused fields stay
 * equal when two statuses are compared. to_json chooses fields by kind, so a value left in another
 * kind's field is not written.
 */
#include "core/session_status.hpp"

namespace vz::core {

ConnectionStatus ConnectionStatus::listening(std::string a) {
    ConnectionStatus s;
    s.kind = Kind::Listening;
    s.addr = std::move(a);
    return s;
}
ConnectionStatus ConnectionStatus::connecting(std::string t) {
    ConnectionStatus s;
    s.kind = Kind::Connecting;
    s.target = std::move(t);
    return s;
}
ConnectionStatus ConnectionStatus::verifying(std::string t, std::string fp) {
    ConnectionStatus s;
    s.kind = Kind::VerifyingFingerprint;
    s.target = std::move(t);
    s.fingerprint = std::move(fp);
    return s;
}
ConnectionStatus ConnectionStatus::connected(std::string remote, std::string m, bool r) {
    ConnectionStatus s;
    s.kind = Kind::Connected;
    s.remote_addr = std::move(remote);
    s.mode = std::move(m);
    s.relayed = r;
    return s;
}
ConnectionStatus ConnectionStatus::error(std::string m) {
    ConnectionStatus s;
    s.kind = Kind::Error;
    s.message = std::move(m);
    return s;
}

json::Json ConnectionStatus::to_json() const {
    json::Json j = json::Json::object();
    // A new Kind needs a case here, or its object comes out empty, without even a "type".
    switch (kind) {
        case Kind::Disconnected:
            j["type"] = "Disconnected";
            // A lost connection, with by_peer false and no detail, gives
            // {"type":"Disconnected","end_reason":"lost"}.
            if (ended_by_peer) j["ended_by_peer"] = true;
            if (!end_reason.empty()) j["end_reason"] = end_reason;
            if (!end_detail.empty()) j["end_detail"] = end_detail;
            break;
        case Kind::Listening:
            j["type"] = "Listening";
            j["addr"] = addr;
            break;
        case Kind::Connecting:
            j["type"] = "Connecting";
            j["target"] = target;
            break;
        case Kind::VerifyingFingerprint:
            j["type"] = "VerifyingFingerprint";
            j["target"] = target;
            j["fingerprint"] = fingerprint;
            break;
        case Kind::Connected:
            j["type"] = "Connected";
            j["remote_addr"] = remote_addr;
            j["mode"] = mode;
            // Written even when false, unlike the optional flag in HostFingerprintInfo.
            j["relayed"] = relayed;
            break;
        case Kind::Error:
            j["type"] = "Error";
            j["message"] = message;
            break;
    }
    return j;
}

json::Json HostFingerprintInfo::to_json() const {
    json::Json j = json::Json::object();
    j["fingerprint"] = fingerprint;
    j["is_trusted"] = is_trusted;
    // The key is present even without a name, as null, whereas "relayed" is left out entirely when
    // unset.
    j["peer_name"] = peer_name ? json::Json(*peer_name) : json::Json(nullptr);
    if (relayed) j["relayed"] = *relayed;
    return j;
}

}  // namespace vz::core
