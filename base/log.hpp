#pragma once
// Structured logging: every event has a target (the module path, e.g. "vuzeruduze_core::session"),
// a level, a message and named fields. The filter comes from VUZERUDUZE_LOG.
#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
    std::string key;
    std::string value;

    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

// A parsed filter: directives "target=level" and a bare "level", comma separated.
// A directive's target matches every target that begins with it; the longest match wins.
class Filter {
public:
    static constexpr std::string_view kDefault = "vuzeruduze=info,warn";

    // Empty when any directive fails to parse.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter from the environment, or the default one when the variable is unset or bad.
    static Filter from_env();

    Level max_level_for(std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        Level level;
    };
    std::vector<Directive> directives_;
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// The text of a record's line after its time and level: "target: message key=value ...", with
// every control character in any part shown as an escape ("\n", "\x1b", "\u{85}").
std::string render_line(const Record& r);

enum class Output { Stdout, Stderr };

// Installs the process-wide sink with the given filter. Returns false when one is installed already.
bool install(Filter filter, Output output = Output::Stdout);
// Replaces the filter of the installed sink (used by tests).
void set_filter(Filter filter);
// Adds an observer that sees every record that passes the filter (tests capture log events this way).
// It is called under the sink's lock (none runs after remove_observer returns), so it only records
// what it sees: it neither logs, spawns nor waits. Returns a token for remove_observer.
int add_observer(std::function<void(const Record&)> observer);
void remove_observer(int token);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Trace, target, message, fields);
}

}  // namespace vz::log
