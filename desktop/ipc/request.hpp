#pragma once
// One request line of the headless front end: reading it with a length bound, and taking it apart
// into id, command name and arguments.
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vz::desktop::ipc {

// Longer request lines are refused unread.
inline constexpr size_t kMaxRequestLine = size_t{16} * 1024 * 1024;

enum class LineRead { Line, TooLong, End };

// Reads one line without its line feed. A line longer than `limit` is consumed up to its line
// feed but not kept (`line` is left empty) and reported as TooLong. End once the input is done.
LineRead read_request_line(std::istream& in, std::string& line, size_t limit = kMaxRequestLine);

struct Request {
    json::Json id = nullptr;
    std::string cmd;
    json::Json args = json::Json::object();
    // Set when the request is answered at once with this text (and `id`).
    std::optional<std::string> error;
};

// Takes a request line apart. `known` tells whether a command name exists; a repeated key in the
// arguments of a known command gets that command's argument error, with the request's id.
Request parse_request(std::string_view line, const std::function<bool(std::string_view)>& known);

// The answer to a line that was too long to read.
Request too_long_request();

}  // namespace vz::desktop::ipc
