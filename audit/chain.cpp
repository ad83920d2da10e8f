/*
 * Turns audit events into compact JSON lines chained by BLAKE3 hashes, and reads and checks such
 * lines again. On the way out, AuditChain::append stamps an event, serialises the record and keeps
 * the hash of that text as the link for its successor. On the way back, parse_record rebuilds a
 * record field by field, giving the first problem as text, and verify_chain_text follows the links
 * through a whole file. The writing and reading halves share key names and event names, so a
 * change to one needs the same change in the other. The only lasting state is the chain head in
 * AuditChain; append takes no lock of its own, so tasks sharing a head must go through the Guarded
 * wrapper.
 */
#include "audit/chain.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "crypto/blake3.hpp"

namespace vz::audit {
namespace {

using vz::json::Json;

void put_string(std::string& out, std::string_view raw) {
    // Declared outside the branch because raw may be pointed at it and is read until the end of
    // the function.
    std::string fixed;
    if (!vz::utf8::is_valid(raw)) {
        fixed = vz::utf8::lossy(raw);
        raw = fixed;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : raw) {
        // The unsigned copy matters where char is signed: the bytes of a multi-byte character
        // would be negative there and pass the test for control characters below 0x20. As it is,
        // bytes from 0x80 up reach the default case and are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void put_key(std::string& out, std::string_view key) {
    put_string(out, key);
    out.push_back(':');
}

void put_text_field(std::string& out, std::string_view key, std::string_view value) {
    out.push_back(',');
    put_key(out, key);
    put_string(out, value);
}

// The type key is written first and without a comma, which is why every later field can begin with
// one whatever the event holds.
void put_event(std::string& out, const AuditEvent& event) {
    out += "{\"type\":";
    put_string(out, event_type_name(event));
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionStarted>) {
                put_text_field(out, "session_id", e.session_id);
                put_text_field(out, "remote_addr", e.remote_addr);
                put_text_field(out, "mode", e.mode);
            } else if constexpr (std::is_same_v<T, SessionEnded>) {
                put_text_field(out, "session_id", e.session_id);
                put_text_field(out, "reason", e.reason);
            } else if constexpr (std::is_same_v<T, InputEvent>) {
                put_text_field(out, "event_type", e.event_type);
                put_text_field(out, "details", e.details);
            } else if constexpr (std::is_same_v<T, FileTransfer>) {
                put_text_field(out, "transfer_id", e.transfer_id);
                put_text_field(out, "filename", e.filename);
                put_text_field(out, "direction", e.direction);
                out += ",\"size\":";
                // Written as a bare number, since u64_field refuses a quoted one when the record
                // is read back.
                out += std::to_string(e.size);
            } else if constexpr (std::is_same_v<T, ClipboardAccess>) {
                put_text_field(out, "direction", e.direction);
            } else {
                // AuthAttempt is reached by elimination. A new event type without its own branch
                // would land here and fail to compile unless it also had fingerprint and success
                // members.
                put_text_field(out, "fingerprint", e.fingerprint);
                out += ",\"success\":";
                out += e.success ? "true" : "false";
            }
        },
        event);
    out.push_back('}');
}

// ---- reading --------------------------------------------------------------------------------

using Refusal = std::unexpected<std::string>;

// The pointer leads into obj, so the parsed document must outlive it. Returning a pointer also
// avoids copying a nested object such as the event.
std::expected<const Json*, std::string> field(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Refusal(fmt::format("missing field `{}`", key));
    return &*it;
}

std::expected<std::string, std::string> text_field(const Json& obj, std::string_view key) {
    auto f = field(obj, key);
    if (!f) return Refusal(f.error());
    // The type is tested before get because the JSON library throws on a mismatch, while this code
    // reports errors by return value.
    if (!(*f)->is_string())
        return Refusal(fmt::format("invalid type: {}, expected a string", vz::json::describe(**f)));
    return (*f)->get<std::string>();
}

// Negative integers and other types are told apart only for the message: -1 is an invalid value,
// "1" in quotes an invalid type. Both are refused.
std::expected<uint64_t, std::string> u64_field(const Json& obj, std::string_view key) {
    auto f = field(obj, key);
    if (!f) return Refusal(f.error());
    const Json& v = **f;
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        // nlohmann keeps non-negative integers unsigned, so this one is negative.
        return Refusal(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
    }
    return Refusal(fmt::format("invalid type: {}, expected u64", vz::json::describe(v)));
}

std::expected<bool, std::string> bool_field(const Json& obj, std::string_view key) {
    auto f = field(obj, key);
    if (!f) return Refusal(f.error());
    if (!(*f)->is_boolean())
        return Refusal(
            fmt::format("invalid type: {}, expected a boolean", vz::json::describe(**f)));
    return (*f)->get<bool>();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length is tested first so that text[i + 1] is a digit of the same pair throughout the loop.
// Each pair gives one byte: "1f" is 1 * 16 + 15 = 31. A valid hash therefore has exactly 64
// digits; 62 good digits pass the loop and fail the size test.
std::expected<Hash, std::string> parse_hash(const std::string& text) {
    if (text.size() % 2 != 0) return Refusal("odd number of hexadecimal digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return Refusal("invalid hexadecimal digit");
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (bytes.size() != 32) return Refusal("expected 32 bytes");
    Hash h{};
    std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
}

// Evaluates expr once, returns its error from the enclosing function, or else moves the value into
// a new variable var. It expands to several statements, so it cannot be the sole body of an if
// without braces, and var must be unique in its scope.
#define VZ_TRY(var, expr)                          \
    auto var##_r = (expr);                         \
    if (!var##_r) return Refusal(var##_r.error()); \
    auto var = std::move(*var##_r)

// The type text picks the branch, matched exactly including case, and each branch asks for the
// keys that put_event writes for that type. A new event type needs a branch here, one in put_event
// and a name in event_type_name.
std::expected<AuditEvent, std::string> parse_event(const Json& obj) {
    if (!obj.is_object())
        return Refusal(fmt::format("invalid type: {}, expected internally tagged enum AuditEvent",
                                   vz::json::describe(obj)));
    VZ_TRY(type, text_field(obj, "type"));
    if (type == "SessionStarted") {
        VZ_TRY(session_id, text_field(obj, "session_id"));
        VZ_TRY(remote_addr, text_field(obj, "remote_addr"));
        VZ_TRY(mode, text_field(obj, "mode"));
        // The values fill the struct in the order its members are declared. All are strings, so
        // swapping two would still compile.
        return SessionStarted{session_id, remote_addr, mode};
    }
    if (type == "SessionEnded") {
        VZ_TRY(session_id, text_field(obj, "session_id"));
        VZ_TRY(reason, text_field(obj, "reason"));
        return SessionEnded{session_id, reason};
    }
    if (type == "InputEvent") {
        VZ_TRY(event_type, text_field(obj, "event_type"));
        VZ_TRY(details, text_field(obj, "details"));
        return InputEvent{event_type, details};
    }
    if (type == "FileTransfer") {
        VZ_TRY(transfer_id, text_field(obj, "transfer_id"));
        VZ_TRY(filename, text_field(obj, "filename"));
        VZ_TRY(direction, text_field(obj, "direction"));
        VZ_TRY(size, u64_field(obj, "size"));
        return FileTransfer{transfer_id, filename, direction, size};
    }
    if (type == "ClipboardAccess") {
        VZ_TRY(direction, text_field(obj, "direction"));
        return ClipboardAccess{direction};
    }
    if (type == "AuthAttempt") {
        VZ_TRY(fingerprint, text_field(obj, "fingerprint"));
        VZ_TRY(success, bool_field(obj, "success"));
        return AuthAttempt{fingerprint, success};
    }
    return Refusal(fmt::format("unknown variant `{}`", type));
}

}  // namespace

std::string_view event_type_name(const AuditEvent& event) {
    // Indexed by the position of the alternative in AuditEvent, so both lists must keep the same
    // order: FileTransfer is index 3 in each. The names are static, so the returned view stays
    // valid after the event is gone.
    static constexpr std::string_view kNames[] = {"SessionStarted",  "SessionEnded",
                                                  "InputEvent",      "FileTransfer",
                                                  "ClipboardAccess", "AuthAttempt"};
    return kNames[event.index()];
}

std::string serialize_event(const AuditEvent& event) {
    std::string out;
    put_event(out, event);
    return out;
}

// The same record gives the same text each time. This matters because append hashes the text but
// returns only the record, so its caller has to serialise it again to store it.
std::string serialize_record(const AuditRecord& record) {
    std::string out;
    out.reserve(256);
    out += "{\"sequence\":";
    out += std::to_string(record.sequence);
    out += ",\"timestamp_ms\":";
    out += std::to_string(record.timestamp_ms);
    out += ",\"prev_hash\":\"";
    out += vz::encoding::hex_lower(record.prev_hash);
    out += "\",\"event\":";
    put_event(out, record.event);
    out.push_back('}');
    return out;
}

std::expected<AuditRecord, std::string> parse_record(std::string_view line) {
    auto doc = vz::json::parse_strict(line);
    if (!doc) return Refusal(doc.error().message);
    const Json& obj = *doc;
    if (!obj.is_object())
        return Refusal(
            fmt::format("invalid type: {}, expected struct AuditRecord", vz::json::describe(obj)));
    VZ_TRY(sequence, u64_field(obj, "sequence"));
    VZ_TRY(timestamp_ms, u64_field(obj, "timestamp_ms"));
    VZ_TRY(prev_text, text_field(obj, "prev_hash"));
    VZ_TRY(prev_hash, parse_hash(prev_text));
    // event_json is a pointer into doc, which stays alive until this function returns.
    VZ_TRY(event_json, field(obj, "event"));
    VZ_TRY(event, parse_event(*event_json));
    return AuditRecord{sequence, timestamp_ms, prev_hash, std::move(event)};
}

#undef VZ_TRY

std::string AuditError::message() const {
    switch (kind_) {
        case Kind::Recording:
            return "recording failed: " + detail_;
        case Kind::Playback:
            return "playback failed: " + detail_;
        case Kind::ChainTampered:
            return fmt::format("audit chain tampered at record {}", sequence_);
        case Kind::Storage:
            return "storage error: " + detail_;
    }
    // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
    return detail_;
}

std::expected<AuditRecord, AuditError> AuditChain::append(AuditEvent event) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Checked before the cast to unsigned below, which would turn a negative time into a huge one,
    // and before the head is touched.
    if (since_epoch.count() < 0)
        return std::unexpected(AuditError::recording("clock error: time is before the Unix epoch"));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    // The first record of a fresh chain takes sequence 0 and the zero hash; the second takes
    // sequence 1 and the hash of the first one's text. The head moves on before the caller has
    // stored anything, so returned records must reach the file, and in this order, for the chain
    // to verify.
    AuditRecord record{next_sequence, static_cast<uint64_t>(ms), last_hash, std::move(event)};
    std::string text = serialize_record(record);
    last_hash = vz::crypto::blake3(std::string_view(text));
    next_sequence = record.sequence + 1;
    vz::log::trace(kLogTarget, "appended audit record", {{"sequence", record.sequence}});
    return record;
}

// Each call starts a new chain at sequence 0 with the zero hash, so tasks of one session must
// share the pointer, not call this again.
SharedAuditChain make_shared_chain() {
    return std::make_shared<vz::async::Guarded<AuditChain>>();
}

std::filesystem::path audit_dir() {
    return vz::app_data_dir() / "audit";
}

std::filesystem::path audit_session_log_path() {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before 1970 gives session-0.jsonl here, while append refuses to record at such a
    // time.
    if (secs < 0) secs = 0;
    return audit_dir() / fmt::format("session-{}.jsonl", secs);
}

// Line A with sequence 0 opens a chain and leaves hash(A) -> 1 in heads. Line B with that
// prev_hash and sequence 1 replaces it by hash(B) -> 2. Chains can interleave because each keeps
// its own entry. Empty text succeeds with zero records and zero chains.
std::expected<ChainReport, AuditError> verify_chain_text(std::string_view text) {
    // Open chain ends: hash of a record line -> the sequence its successor must carry.
    std::map<Hash, uint64_t> heads;
    ChainReport report;
    uint64_t last_sequence_plus_one = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line counts with or without a closing line feed.
        std::string_view line =
            nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;

        auto record = parse_record(line);
        // A blank line is an error too: directly after a record with sequence 0 it is reported as
        // record 1.
        if (line.empty() || !record)
            return std::unexpected(AuditError::tampered(last_sequence_plus_one));

        const Hash zero{};
        if (record->sequence == 0 && record->prev_hash == zero) {
            ++report.chains;
        } else {
            auto it = heads.find(record->prev_hash);
            if (it == heads.end() || it->second != record->sequence)
                return std::unexpected(AuditError::tampered(record->sequence));
            // Removing the entry lets a line be continued once only; a second record with the same
            // prev_hash finds no head and is refused.
            heads.erase(it);
        }
        // Hashes the raw line without its line feed, as append hashed it, and not a re-serialised
        // record. An added space or a carriage return before the line feed thus changes the hash,
        // even though the record reads the same.
        Hash own = vz::crypto::blake3(line);
        if (!heads.emplace(own, record->sequence + 1).second)
            return std::unexpected(AuditError::tampered(record->sequence));  // a repeated line
        last_sequence_plus_one = record->sequence + 1;
        ++report.records;
    }
    // Entries still in heads are the ends of the chains, one for each, and are no error.
    return report;
}

// The whole file is held in memory during the check. Playback means it could not be read,
// ChainTampered that its content failed.
std::expected<ChainReport, AuditError> verify_chain_file(const std::filesystem::path& path) {
    auto data = vz::file::read_all(path);
    if (!data) return std::unexpected(AuditError::playback(data.error().message));
    return verify_chain_text(*data);
}

}  // namespace vz::audit
