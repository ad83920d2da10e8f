/*
 * Reads request lines with a length bound and splits the JSON of a line into id, command name and
 * arguments. A refusal is stored in Request::error next to the id read so far, so the caller can
 * answer it without running a command.
 */
#include "desktop/ipc/request.hpp"

#include <fmt/format.h>

#include <vector>

namespace vz::desktop::ipc {
using json::Json;

LineRead read_request_line(std::istream& in, std::string& line, size_t limit) {
    line.clear();
    std::streambuf* buf = in.rdbuf();
    bool any = false;
    bool too_long = false;
    for (;;) {
        // This bypasses the stream's own reading functions, so the end state must be set by hand.
        const int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without a line feed still counts as a line.
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (too_long) continue;
        // With a limit of 4, "abcd" is kept and a fifth byte other than a line feed makes the line
        // too long.
        if (line.size() >= limit) {
            too_long = true;
            std::string().swap(line);  // give the memory back at once
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return too_long ? LineRead::TooLong : LineRead::Line;
}

Request too_long_request() {
    Request r;
    r.error = fmt::format("invalid request: line longer than {} bytes", kMaxRequestLine);
    return r;
}

Request parse_request(std::string_view line, const std::function<bool(std::string_view)>& known) {
    Request r;
    std::vector<std::string> duplicate;
    auto parsed = json::parse_noting_duplicates(line, duplicate);
    if (!parsed) {
        r.error = "invalid request: " + parsed.error().message;
        return r;
    }
    if (!parsed->is_object()) {
        r.error = "invalid request: expected a JSON object";
        return r;
    }
    // With a repeated id it is unclear which one is meant, so the answer carries a null id.
    const bool id_repeated = !duplicate.empty() && duplicate.front() == "id";
    if (auto it = parsed->find("id"); it != parsed->end() && !id_repeated) r.id = *it;
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) {
        r.error = "invalid request: missing \"cmd\"";
        return r;
    }
    r.cmd = cmd->get<std::string>();
    // The entries form the path to the repeated key: args, params, x for send_input gives "invalid
    // args `params` for command `send_input`: duplicate field `x`". For an unknown command a
    // repeat under args sets no error, so the dispatcher can answer that the name is not found.
    if (!duplicate.empty()) {
        // A key repeated inside the arguments is that argument's refusal; any other repeat makes
        // the request itself unreadable.
        if (duplicate.size() >= 2 && duplicate[0] == "args" && !duplicate[1].empty() &&
            known(r.cmd)) {
            r.error = fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`",
                                  duplicate[1], r.cmd, duplicate.back());
        } else if (known(r.cmd) || duplicate.front() != "args") {
            r.error = fmt::format("invalid request: duplicate field `{}`", duplicate.back());
        }
        if (r.error) return r;
    }
    if (auto it = parsed->find("args"); it != parsed->end()) r.args = std::move(*it);
    return r;
}

}  // namespace vz::desktop::ipc
