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
    if (args.decode(it->second.args)) {
        vz::desktop::ipc::InputEventParams params;
        if (auto p = args.payload().find("params");
            args.payload().is_object() && p != args.payload().end())
            (void)vz::desktop::ipc::decode_input_params(*p, params);
    }
    return 0;
}
