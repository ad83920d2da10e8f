#include "desktop/ipc/dispatcher.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace vz::desktop::ipc {

Dispatcher::Dispatcher(CommandContext context, std::vector<Command> commands)
    : context_(std::move(context)) {
    for (auto& c : commands) {
        std::string name = c.name;
        commands_.emplace(std::move(name), std::move(c));
    }
}

namespace {
async::Task<> run_task(CommandContext ctx, const Command* command, json::Json payload,
                       bool raw_bytes, Responder respond) {
    Args args(command->name, std::move(payload), raw_bytes);
    if (!args.decode(command->args)) {
        respond(std::unexpected(args.error()));
        co_return;
    }
    CommandResult result;
    try {
        result = co_await command->task(ctx, args);
    } catch (const std::exception& ex) {
        log::error("vuzeruduze_desktop::ipc", "command failed", {{"command", command->name},
                                                                 {"error", ex.what()}});
        result = std::unexpected(std::string(ex.what()));
    }
    if (result && !args.ok()) result = std::unexpected(args.error());
    respond(std::move(result));
}
}  // namespace

bool Dispatcher::invoke(std::string_view name, json::Json payload, Responder respond,
                        bool raw_bytes) {
    auto it = commands_.find(std::string(name));
    if (it == commands_.end()) {
        respond(std::unexpected(fmt::format("Command {} not found", name)));
        return false;
    }
    const Command& command = it->second;
    if (command.at_once) {
        Args args(command.name, std::move(payload), raw_bytes);
        if (!args.decode(command.args)) {
            respond(std::unexpected(args.error()));
            return true;
        }
        CommandResult result = command.at_once(context_, args);
        if (result && !args.ok()) result = std::unexpected(args.error());
        respond(std::move(result));
        return true;
    }
    async::spawn_detached(context_.executor,
                          run_task(context_, &command, std::move(payload), raw_bytes,
                                   std::move(respond)));
    return true;
}

}  // namespace vz::desktop::ipc
