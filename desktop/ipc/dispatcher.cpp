/*
 * Finds a command by name and answers its request through the responder, either inside invoke or
 * from a spawned task. In-order commands join a shared queue; one run_in_order task takes them
 * from the front, gives each a Turn and waits until it is given up before starting the next.
 * run_task decodes the arguments, awaits the body and turns a refusal or an exception into an
 * error answer.
 */
#include "desktop/ipc/dispatcher.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace vz::desktop::ipc {

Dispatcher::Dispatcher(CommandContext context, std::vector<Command> commands)
    : context_(std::move(context)) {
    for (auto& c : commands) {
        // The key needs its own copy because the command, name included, is moved in the same
        // call.
        std::string name = c.name;
        commands_.emplace(std::move(name), std::move(c));
    }
}

namespace {
// Gives up a command's turn when its task ends, however it ends.
struct TurnAtEnd {
    std::shared_ptr<Turn> turn;
    ~TurnAtEnd() {
        if (turn) turn->pass();
    }
};

async::Task<> run_task(CommandContext ctx, const Command* command, json::Json payload,
                       bool raw_bytes, Responder respond) {
    // Declared first and so destroyed last: the turn passes after the answer on each way out. If
    // the body has passed it already, this does nothing.
    TurnAtEnd at_end{ctx.turn};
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
    // A body can read more arguments itself; a refusal recorded that way replaces the value it
    // returned.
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
    // Tasks keep a pointer to this entry. Nothing changes the map after construction, so it holds
    // as long as the Dispatcher lives.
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
    if (command.in_order) {
        bool start = false;
        {
            vz::Lock lock(queue_->mutex);
            queue_->waiting.push_back(
                Queued{&command, std::move(payload), raw_bytes, std::move(respond)});
            // Set under the lock that run_in_order holds when it clears the flag, so a command
            // queued just as the queue drains is either taken by that task or starts a new one.
            start = !std::exchange(queue_->running, true);
        }
        if (start) async::spawn_detached(context_.executor, run_in_order(context_, queue_));
        return true;
    }
    async::spawn_detached(context_.executor,
                          run_task(context_, &command, std::move(payload), raw_bytes,
                                   std::move(respond)));
    return true;
}

// Hands the turns out, in the order the commands were written, until none waits.
async::Task<> Dispatcher::run_in_order(CommandContext context, std::shared_ptr<Queue> queue) {
    for (;;) {
        std::optional<Queued> next;
        {
            vz::Lock lock(queue->mutex);
            if (queue->waiting.empty()) {
                queue->running = false;
            } else {
                next.emplace(std::move(queue->waiting.front()));
                queue->waiting.pop_front();
            }
        }
        if (!next) break;
        auto [given_up_tx, given_up_rx] = async::make_oneshot<std::monostate>();
        // The turn goes into a copy, so the shared context keeps none.
        CommandContext ctx = context;
        ctx.turn = std::make_shared<Turn>(std::move(given_up_tx));
        // The wait below is for the turn, not for the task: a body that passes early goes on
        // beside the next command.
        async::spawn_detached(context.executor,
                              run_task(std::move(ctx), next->command, std::move(next->payload),
                                       next->raw_bytes, std::move(next->respond)));
        (void)co_await given_up_rx.recv();
    }
}

}  // namespace vz::desktop::ipc
