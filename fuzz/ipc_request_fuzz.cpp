// The request lines of the IPC front end: read as the program reads its input, taken apart into
// id, command and arguments, and the arguments decoded: each key of the argument object as one
// argument of the type its last character picks, then one absent argument of the type the
// command name's length picks. The object type checks its value as the settings the
// `update_settings` command takes. No command body runs. Command names that begin with "x" stand
// for commands the program does not know.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ipc/args.hpp"
#include "desktop/ipc/request.hpp"
#include "desktop/settings.hpp"

using namespace vz::desktop;
using namespace vz::desktop::ipc;

namespace {

constexpr ArgType kTypes[] = {ArgType::Text,   ArgType::Bool,    ArgType::U16,
                              ArgType::U32,    ArgType::I32,     ArgType::I64,
                              ArgType::OptText, ArgType::OptU32, ArgType::OptI64,
                              ArgType::InputParams, ArgType::Object};

std::optional<std::string> check_settings(const vz::json::Json& value) {
    auto s = settings_from_json(value);
    if (!s) return s.error().message;
    return std::nullopt;
}

void read_back(const Args& args, const std::vector<ArgSpec>& specs) {
    for (const auto& spec : specs) {
        switch (spec.type) {
            case ArgType::Text:
                (void)args.get_text(spec.key);
                break;
            case ArgType::Bool:
                (void)args.get_bool(spec.key);
                break;
            case ArgType::U16:
            case ArgType::U32:
            case ArgType::I32:
            case ArgType::I64:
                (void)args.get_int(spec.key);
                break;
            case ArgType::OptText:
                (void)args.get_opt_text(spec.key);
                break;
            case ArgType::OptU32:
            case ArgType::OptI64:
                (void)args.get_opt_int(spec.key);
                break;
            case ArgType::InputParams:
                (void)args.get_input();
                break;
            case ArgType::Object:
                (void)args.get_object(spec.key);
                break;
        }
    }
}

void decode_arguments(const Request& request) {
    std::vector<ArgSpec> specs;
    auto add = [&](std::string key, size_t pick) {
        ArgSpec spec{std::move(key), kTypes[pick % std::size(kTypes)]};
        if (spec.type == ArgType::Object) spec.check = check_settings;
        specs.push_back(std::move(spec));
    };
    if (request.args.is_object())
        for (const auto& [key, value] : request.args.items())
            add(key, key.empty() ? 0 : static_cast<unsigned char>(key.back()));
    add("absent", request.cmd.size());
    Args args(request.cmd, request.args);
    if (args.decode(specs)) {
        read_back(args, specs);
    } else if (args.ok()) {
        std::abort();  // a refusal always names its reason
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto known = [](std::string_view name) { return !name.starts_with('x'); };
    std::string line;
    // A small line bound, so that the refusal of a long line is reached too.
    while (true) {
        auto read = read_request_line(in, line, 2048);
        if (read == LineRead::End) break;
        if (read == LineRead::TooLong) {
            if (!line.empty()) std::abort();
            (void)too_long_request();
            continue;
        }
        Request request = parse_request(line, known);
        if (request.error || !known(request.cmd)) continue;
        decode_arguments(request);
    }
    return 0;
}
