#pragma once
// The per-session audit log: record format, the in-memory chain head and the chain verifier.
//
// Each session appends JSON lines to its own file under "audit" in the data folder. Every record
// carries the BLAKE3 hash of the session's previous record line, so a removed, reordered or
// altered line breaks the chain.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.hpp"

namespace vz::audit {

inline constexpr std::string_view kLogTarget = "vuzeruduze_audit::chain";

// ---- events ---------------------------------------------------------------------------------

struct SessionStarted {
    std::string session_id;
    std::string remote_addr;
    std::string mode;
    bool operator==(const SessionStarted&) const = default;
};
struct SessionEnded {
    std::string session_id;
    std::string reason;
    bool operator==(const SessionEnded&) const = default;
};
// An audit event about input; unrelated to the input-stream message of the same name.
struct InputEvent {
    std::string event_type;
    std::string details;
    bool operator==(const InputEvent&) const = default;
};
struct FileTransfer {
    std::string transfer_id;
    std::string filename;
    std::string direction;
    uint64_t size = 0;
    bool operator==(const FileTransfer&) const = default;
};
struct ClipboardAccess {
    std::string direction;
    bool operator==(const ClipboardAccess&) const = default;
};
struct AuthAttempt {
    std::string fingerprint;
    bool success = false;
    bool operator==(const AuthAttempt&) const = default;
};

using AuditEvent = std::variant<SessionStarted, SessionEnded, InputEvent, FileTransfer,
                                ClipboardAccess, AuthAttempt>;

// The variant name ("SessionStarted", "AuthAttempt", ...), the value of the "type" key.
std::string_view event_type_name(const AuditEvent& event);

// ---- records --------------------------------------------------------------------------------

using Hash = std::array<uint8_t, 32>;

struct AuditRecord {
    uint64_t sequence = 0;
    uint64_t timestamp_ms = 0;
    Hash prev_hash{};
    AuditEvent event;
    bool operator==(const AuditRecord&) const = default;
};

// The compact JSON text of a record: exactly the bytes that are hashed and, followed by one line
// feed, written to the file. Keys in the order sequence, timestamp_ms, prev_hash, event; strings
// escaped as JSON requires and no further. Text that is not valid UTF-8 is written with U+FFFD in
// place of the bad sequences, so serialising never fails.
std::string serialize_record(const AuditRecord& record);
std::string serialize_event(const AuditEvent& event);

// Reads one record. Keys may stand in any order, unknown keys are ignored, "prev_hash" accepts
// hexadecimal digits of either case. Refusal text on failure. Nothing but white space may follow
// the JSON value.
std::expected<AuditRecord, std::string> parse_record(std::string_view line);

// ---- errors ---------------------------------------------------------------------------------

class AuditError {
  public:
    enum class Kind { Recording, Playback, ChainTampered, Storage };

    static AuditError recording(std::string text) { return {Kind::Recording, std::move(text), 0}; }
    static AuditError playback(std::string text) { return {Kind::Playback, std::move(text), 0}; }
    static AuditError tampered(uint64_t sequence) { return {Kind::ChainTampered, {}, sequence}; }
    static AuditError storage(std::string text) { return {Kind::Storage, std::move(text), 0}; }

    Kind kind() const { return kind_; }
    // The inner text of Recording, Playback and Storage.
    const std::string& detail() const { return detail_; }
    // The record sequence of ChainTampered.
    uint64_t sequence() const { return sequence_; }
    // "recording failed: {}", "playback failed: {}", "audit chain tampered at record {}",
    // "storage error: {}".
    std::string message() const;

    bool operator==(const AuditError&) const = default;

  private:
    AuditError(Kind k, std::string d, uint64_t s) : kind_(k), detail_(std::move(d)), sequence_(s) {}
    Kind kind_;
    std::string detail_;
    uint64_t sequence_;
};

// ---- chain head -----------------------------------------------------------------------------

// The head of one session's chain. It lives only in memory: it is never written to disk and never
// rebuilt from a file.
struct AuditChain {
    Hash last_hash{};
    uint64_t next_sequence = 0;

    // Stamps the event with the next sequence number and the current time, links it to the
    // previous record and advances the head. The head is unchanged on failure.
    std::expected<AuditRecord, AuditError> append(AuditEvent event);
};

// A session's chain behind its own async mutex, shared between the session's tasks.
using SharedAuditChain = std::shared_ptr<vz::async::Guarded<AuditChain>>;
SharedAuditChain make_shared_chain();

// ---- paths ----------------------------------------------------------------------------------

// The folder of the audit files: "audit" in the data folder.
std::filesystem::path audit_dir();
// "session-{unix seconds}.jsonl" in audit_dir(). Creates nothing.
std::filesystem::path audit_session_log_path();

// ---- verification ---------------------------------------------------------------------------

struct ChainReport {
    uint64_t records = 0;  // lines checked
    uint64_t chains = 0;   // chains found (sessions created in the same second share a file)
};

// Checks the text of one audit file: every line must be a readable record that either starts a
// chain (sequence 0, zero hash) or continues exactly one earlier record of the file (its
// "prev_hash" is that line's BLAKE3 hash and its sequence is one more). Fails with ChainTampered
// naming the sequence of the first offending record (for an unreadable line, the sequence the
// line would have had after the line before it). A change to the last line of a chain cannot be
// seen: its hash is kept only in the writing session's memory.
std::expected<ChainReport, AuditError> verify_chain_text(std::string_view text);
// As above for a file; a file that cannot be read gives Playback with the system's text.
std::expected<ChainReport, AuditError> verify_chain_file(const std::filesystem::path& path);

}  // namespace vz::audit
