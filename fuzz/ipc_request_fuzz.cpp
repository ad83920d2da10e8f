// One request line of the IPC front end: read as the program reads it, then the named command's
// arguments decoded with that command's own argument list (no command body runs).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "desktop/ipc/args.hpp"
#include "desktop/ipc/dispatcher.hpp"

using vz::desktop::ipc::Command;

namespace {

const std::unordered_map<std::string, Command>& commands() {
    static const auto table = [] {
        std::unordered_map<std::string, Command> t;
        for (auto& c : vz::desktop::ipc::command_table()) {
            std::string name = c.name;
            t.emplace(std::move(name), std::move(c));
        }
        return t;
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto request = vz::json::parse_strict(line);
    if (!request || !request->is_object()) return 0;
    auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string()) return 0;
    auto it = commands().find(cmd->get<std::string>());
    if (it == commands().end()) return 0;
    vz::json::Json payload = vz::json::Json::object();
    if (auto a = request->find("args"); a != request->end()) payload = *a;
    vz::desktop::ipc::Args args(it->first, std::move(payload));
    if (!args.decode(it->second.args)) return 0;
    // What the command bodies read back after a successful decode.
    using vz::desktop::ipc::ArgType;
    for (const auto& spec : it->second.args) {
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
    return 0;
}
