/*
 * Gathers the audit records of a folder, newest first, and turns them into descriptions, listing
 * entries and CSV. read_audit_records walks the folder, passes each matching file to
 * read_file_records, which parses it line by line, and then sorts everything together. Reading is
 * lenient and does not check the hash links, so a record returned here says nothing about whether
 * its chain is intact. The export runs from write_audit_csv through build_audit_csv, which takes
 * its text from format_audit_details and its escaping from csv_cell. No state is kept between
 * calls.
 */
#include "audit/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"

namespace vz::audit {
namespace fs = std::filesystem;
namespace {

bool has_jsonl_extension(const std::string& name) {
    auto dot = name.rfind('.');
    // A name that is only ".jsonl" counts as a hidden file without an extension. The comparison is
    // case-sensitive, so "a.JSONL" is passed over.
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == "jsonl";
}

bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the code point that starts at `i` of valid UTF-8 text; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // The lead byte gives the length, and the mask keeps its payload bits. For E2 80 A8 the length
    // is 3 and the mask 0x0F, leaving 2; adding six bits from each following byte gives 0x80, then
    // 0x2028. Nothing here checks bounds, so the text must be valid UTF-8.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    cp = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Expects valid UTF-8, as decode_at does, and returns a view into the same text.
std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        uint32_t cp;
        size_t n = decode_at(s, 0, cp);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Steps back over continuation bytes, those of the form 10xxxxxx, to find where the last
        // character starts.
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        uint32_t cp;
        decode_at(s, start, cp);
        if (!is_unicode_space(cp)) break;
        s = s.substr(0, start);
    }
    return s;
}

// No record line comes near this; longer lines are skipped unread.
constexpr size_t kMaxRecordLine = size_t{1} << 20;

// Streams one file's records; a file with any bytes that are not UTF-8 gives none, and so does
// anything that is not a regular file.
void read_file_records(const fs::path& path, std::vector<AuditRecord>& out) {
    // Collected apart from out, so that a bad byte or a read error late in the file also discards
    // the records before it.
    std::vector<AuditRecord> records;
    bool valid = true;
    auto read = vz::file::for_each_line(path, kMaxRecordLine, [&](std::string_view line) {
        if (!valid) return;
        // Must come before the trimming, which decodes without checks of its own.
        if (!vz::utf8::is_valid(line)) {
            valid = false;
            return;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.empty()) return;
        // A line that does not parse is dropped and the rest of the file still counts.
        if (auto record = parse_record(line)) records.push_back(std::move(*record));
    });
    if (!read || !valid) return;
    std::move(records.begin(), records.end(), std::back_inserter(out));
}

}  // namespace

Result<std::vector<AuditRecord>> read_audit_records(const fs::path& dir) {
    std::vector<AuditRecord> records;
    std::error_code ec;
    auto st = fs::status(dir, ec);
    // A folder whose status cannot be determined is treated like a missing one.
    if (ec || !fs::exists(st)) return records;

    fs::directory_iterator it(dir, ec);
    if (ec) return vz::fail("read audit dir: " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error while stepping ends the walk but keeps the records read so far.
        if (ec) break;
        const fs::path& path = it->path();
        if (!has_jsonl_extension(path.filename().string())) continue;
        read_file_records(path, records);
    }
    // Records with equal times keep the order they were read in, so within one file sequence 1
    // stays ahead of sequence 2 if both carry 3000, despite the newest-first order.
    std::stable_sort(
        records.begin(), records.end(),
        [](const AuditRecord& a, const AuditRecord& b) { return a.timestamp_ms > b.timestamp_ms; });
    return records;
}

std::pair<std::string, std::string> format_audit_details(const AuditEvent& event) {
    std::string details = std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionStarted>)
                return fmt::format("{} session {} from {}", e.mode, e.session_id, e.remote_addr);
            else if constexpr (std::is_same_v<T, SessionEnded>)
                return fmt::format("session {}: {}", e.session_id, e.reason);
            else if constexpr (std::is_same_v<T, InputEvent>)
                return fmt::format("{}: {}", e.event_type, e.details);
            else if constexpr (std::is_same_v<T, FileTransfer>)
                return fmt::format("{} {} ({}B) id={}", e.direction, e.filename, e.size,
                                   e.transfer_id);
            else if constexpr (std::is_same_v<T, ClipboardAccess>)
                return fmt::format("clipboard {}", e.direction);
            else
                return fmt::format("fingerprint {} {}", e.fingerprint,
                                   e.success ? "accepted" : "rejected");
        },
        event);
    return {std::string(event_type_name(event)), std::move(details)};
}

vz::json::Json AuditEventEntry::to_json() const {
    vz::json::Json j = vz::json::Json::object();
    j["sequence"] = sequence;
    j["timestamp_ms"] = timestamp_ms;
    j["event_type"] = event_type;
    j["details"] = details;
    return j;
}

bool event_type_matches(std::string_view event_type, std::string_view filter) {
    // Keeps the indexing below in range. It also means an empty filter matches only an empty type,
    // so it does not stand for "all".
    if (event_type.size() != filter.size()) return false;
    for (size_t i = 0; i < filter.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(event_type[i]) != lower(filter[i])) return false;
    }
    return true;
}

// The apostrophe is added before the quoting and so ends up inside the quotes: =1,2 becomes '=1,2
// and then "'=1,2".
std::string csv_cell(std::string_view value, bool always_quote) {
    std::string cell;
    if (!value.empty()) {
        char first = value.front();
        if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
            first == '\r')
            cell.push_back('\'');
    }
    cell.append(value);
    bool quote = always_quote || cell.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote) return cell;
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string build_audit_csv(const std::vector<AuditRecord>& records) {
    std::string out = "sequence,timestamp,event_type,details";
    for (const auto& r : records) {
        auto [type, details] = format_audit_details(r.event);
        // Seconds, a dot and three digits of milliseconds: 1005 gives 1.005. Without the zero
        // padding it would read 1.5.
        std::string timestamp =
            fmt::format("{}.{:03}", r.timestamp_ms / 1000, r.timestamp_ms % 1000);
        out += '\n';
        out += csv_cell(std::to_string(r.sequence), false);
        out += ',';
        out += csv_cell(timestamp, false);
        out += ',';
        out += csv_cell(type, false);
        out += ',';
        // The details hold free text, so they are quoted in every row. A line feed in them is kept
        // inside the quotes.
        out += csv_cell(details, true);
    }
    return out;
}

Result<> write_audit_csv(const fs::path& path, const std::vector<AuditRecord>& records) {
    // A bare file name has an empty parent path, which is no directory to the test below, so the
    // current folder stands in.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return vz::fail(std::strerror(ENOENT));
    if (fs::is_directory(path, ec)) return vz::fail(std::strerror(EISDIR));
    auto written = vz::file::write_atomic(path, build_audit_csv(records));
    if (!written) {
        // The system's text alone, without the file name in front.
        const std::string& message = written.error().message;
        // Cuts after the last ": ", so "a: b: Permission denied" leaves "Permission denied". A
        // message without that separator is passed on whole.
        const auto colon = message.rfind(": ");
        return vz::fail(colon == std::string::npos ? message : message.substr(colon + 2));
    }
    return {};
}

}  // namespace vz::audit
