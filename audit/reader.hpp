#pragma once
// Reading the audit files of every session back, and the listing and CSV forms of their records.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audit/chain.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vz::audit {

// Every readable record of the "*.jsonl" files in `dir`, newest first (stable by timestamp_ms).
// A missing folder gives an empty list; a folder that cannot be listed "read audit dir: {}".
// Unreadable files, files that are not UTF-8 and lines that are no record are skipped.
Result<std::vector<AuditRecord>> read_audit_records(const std::filesystem::path& dir);

// The event type (variant name) and the one-line description of an event.
std::pair<std::string, std::string> format_audit_details(const AuditEvent& event);

// One entry of the listing: {sequence, timestamp_ms, event_type, details}.
struct AuditEventEntry {
    uint64_t sequence = 0;
    uint64_t timestamp_ms = 0;
    std::string event_type;
    std::string details;

    vz::json::Json to_json() const;
};

// ASCII case-insensitive equality of equal-length texts.
bool event_type_matches(std::string_view event_type, std::string_view filter);

// One CSV cell: a cell that starts with = + - @ tab or CR gets a leading apostrophe so that
// spreadsheets do not read it as a formula; the cell is then quoted (quotes doubled) when
// `always_quote` is set or it holds a comma, a quote, CR or LF.
std::string csv_cell(std::string_view value, bool always_quote);

// The whole export: the header "sequence,timestamp,event_type,details" and one line per record,
// joined by single line feeds, with no line feed after the last line.
std::string build_audit_csv(const std::vector<AuditRecord>& records);

// Writes the export to `path` as the stores are written: a temporary file in the target's folder,
// renamed over the target, so a link at `path` is replaced rather than followed. The folder must
// exist already. The error is the system's text.
Result<> write_audit_csv(const std::filesystem::path& path,
                         const std::vector<AuditRecord>& records);

}  // namespace vz::audit
