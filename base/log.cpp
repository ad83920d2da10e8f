/*
 * Filters log records by target and level, prints the accepted ones through spdlog and hands them
 * to registered observers. One process-wide Sink holds the filter, the logger and the observers
 * behind a shared mutex: writing takes it shared, and changing the state takes it exclusively. In
 * write, a record that passes the filter is rendered as one escaped line for the logger, if
 * install has run, and then reaches the observers unescaped. Observers and filters may be set
 * before install, but install replaces the filter.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include "base/lock.hpp"
#include <shared_mutex>

namespace vz::log {
namespace {

struct Sink {
    vz::SharedMutex mutex;
    // The parse result is dereferenced unchecked here and in from_env, so kDefault must remain a
    // text that Filter::parse accepts.
    Filter filter = *Filter::parse(Filter::kDefault);
    std::shared_ptr<spdlog::logger> logger;
    std::map<int, std::function<void(const Record&)>> observers;
    int next_token = 1;
    bool installed = false;
};

Sink& sink() {
    static Sink* s = new Sink();  // never destroyed: threads may log during exit
    return *s;
}

// The casts to unsigned char are needed because std::isspace is undefined for negative char
// values.
std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
               c == '.';
    });
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// Appends `text` with every control character written as an escape, so that text from outside
// (a peer's device name, a file name) can neither start a line of its own nor drive the terminal.
void append_escaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // ESC (0x1B) becomes \x1b, so a terminal sequence is shown as text instead of being
            // obeyed.
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the second set of control characters (NEL among them).
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // Bytes of other UTF-8 sequences pass through unchanged, so names in any script stay
            // readable.
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// Target "net", message "up" and a field peer=a give "net: up peer=a". Each part is escaped
// separately, since any of them may hold outside text.
std::string render_line(const Record& r) {
    std::string line;
    append_escaped(line, r.target);
    line += ": ";
    append_escaped(line, r.message);
    for (const auto& f : r.fields) {
        line += ' ';
        append_escaped(line, f.key);
        line += '=';
        append_escaped(line, f.value);
    }
    return line;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Off: return "off";
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "off";
}

// Ignores case but not surrounding spaces, which Filter::parse trims beforehand.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<std::string_view, Level> names[] = {
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : names)
        if (lower == name) return level;
    return std::nullopt;
}

// Reads comma-separated directives: "net=debug, warn" gives Debug for the prefix "net" and Warn
// for the empty prefix. One malformed part refuses the whole text, so a filter is never half
// applied.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    if (trim(text).empty()) return std::nullopt;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string part = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (part.empty()) {
            if (comma == text.size()) break;
            continue;  // tolerate "a=info,,warn" and a trailing comma
        }
        size_t eq = part.find('=');
        if (eq == std::string::npos) {
            // A bare level, or a bare target that enables everything in it.
            if (auto level = parse_level(part)) {
                // The empty target is a prefix of every name, so a bare level acts as the default
                // for targets with no closer match.
                f.directives_.push_back({"", *level});
            } else if (valid_target(part)) {
                f.directives_.push_back({part, Level::Trace});
            } else {
                return std::nullopt;
            }
        } else {
            std::string target = trim(std::string_view(part).substr(0, eq));
            auto level = parse_level(trim(std::string_view(part).substr(eq + 1)));
            if (!level || !valid_target(target)) return std::nullopt;
            f.directives_.push_back({target, *level});
        }
    }
    // Reached with no directives by a text of commas alone, such as ",".
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

// An unset variable and one that does not parse both lead to the default, without a message.
Filter Filter::from_env() {
    if (const char* env = std::getenv("VUZERUDUZE_LOG")) {
        if (auto f = parse(env)) return *f;
    }
    return *parse(kDefault);
}

// Matches by plain prefix, not by name segment: "net" covers "net::tcp" and also "network". A
// target that no directive matches is Off.
Level Filter::max_level_for(std::string_view target) const {
    // The most specific directive wins; among equals, the later one.
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // Two matching prefixes of equal length are the same text, so >= lets the later directive
        // win: with "net=debug,net=warn", "net" gets Warn.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

// Takes effect once; a later call returns false and leaves the output and the filter as they were.
bool install(Filter filter, Output output) {
    auto& s = sink();
    vz::Lock lock(s.mutex);
    if (s.installed) return false;
    const char* no_color = std::getenv("NO_COLOR");
    // Colour is off only when NO_COLOR is set and not empty; otherwise it is forced on, even when
    // the output is not a terminal.
    bool colour = !(no_color && *no_color);
    auto mode = colour ? spdlog::color_mode::always : spdlog::color_mode::never;
    spdlog::sink_ptr out;
    // The _mt sinks do their own locking, which is needed because several threads can be in write
    // at once under the shared lock.
    if (output == Output::Stderr)
        out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    else
        out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    s.logger = std::make_shared<spdlog::logger>("vuzeruduze", out);
    // The literal Z is correct only together with the UTC time type passed here.
    s.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    // Lets everything through spdlog's own level check, so that Filter alone decides. The flush
    // level below it makes each record flush at once.
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::trace);
    s.filter = std::move(filter);
    s.installed = true;
    return true;
}

void set_filter(Filter filter) {
    auto& s = sink();
    vz::Lock lock(s.mutex);
    s.filter = std::move(filter);
}

// Tokens count up from 1 and are not reused, so a stale token cannot remove a newer observer.
int add_observer(std::function<void(const Record&)> observer) {
    auto& s = sink();
    vz::Lock lock(s.mutex);
    int token = s.next_token++;
    s.observers.emplace(token, std::move(observer));
    return token;
}

// The exclusive lock waits for writes in progress. An observer must not call this itself: its
// thread already holds the lock shared and would block. An unknown token is ignored.
void remove_observer(int token) {
    auto& s = sink();
    vz::Lock lock(s.mutex);
    s.observers.erase(token);
}

bool enabled(std::string_view target, Level level) {
    auto& s = sink();
    vz::SharedLock lock(s.mutex);
    // Off is excluded on its own, since it would otherwise pass against a filter level of Off. The
    // comparison relies on Level being ordered from least to most verbose.
    return level != Level::Off && level <= s.filter.max_level_for(target);
}

// Observers run under the sink's lock, so that none runs after remove_observer returns; they only
// record what they see (log.hpp).
VZ_CALLBACKS_UNDER_LOCK void write(Level level, std::string_view target, std::string_view message,
                                   std::initializer_list<Field> fields) {
    auto& s = sink();
    vz::SharedLock lock(s.mutex);
    // Tested before the Record is built, so a filtered message costs no string copies.
    if (level == Level::Off || level > s.filter.max_level_for(target)) return;
    Record r{level, std::string(target), std::string(message), {fields.begin(), fields.end()}};
    // The line is passed as a finished string, not as a format, so braces in a message are printed
    // as they are.
    if (s.logger) s.logger->log(to_spdlog(level), render_line(r));
    // Runs in order of registration, even with no logger installed. Several threads may call the
    // same observer at once, so it must synchronize its own data.
    for (const auto& [token, observer] : s.observers) observer(r);
}

}  // namespace vz::log
