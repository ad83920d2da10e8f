#pragma once
// The IPC dispatcher shared by the desktop shell and the headless front end: finds a command by
// its exact name, answers three commands at once and runs every other one as a task. The
// commands that change the session run one at a time, in the order they were written.
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async.hpp"
#include "base/json.hpp"
#include "desktop/ipc/args.hpp"
#include "desktop/ipc/text_pool.hpp"
#include "desktop/state.hpp"

namespace vz::desktop {
class PictureBoard;
}

namespace vz::desktop::ipc {

// Web-view events, implemented by each front end.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // False when the event could not be delivered.
    virtual bool emit(std::string_view event, const json::Json& payload) = 0;
    // The same with the payload already written as compact JSON text, for large payloads that
    // a sink can pass on without building a value; by default it is read back and emitted.
    virtual bool emit_text(std::string_view event, std::string_view payload_json) {
        auto payload = json::parse_strict(payload_json);
        return payload && emit(event, *payload);
    }
    // The same, handing the text over: a sink that keeps it to deliver later takes it without a
    // copy (a picture's text is large).
    // By default the text is done with once emitted, and is kept for text_buffer().
    virtual bool emit_owned_text(std::string_view event, std::string payload_json) {
        bool ok = emit_text(event, payload_json);
        done_texts_.give(std::move(payload_json));
        return ok;
    }
    // An empty text to write such a payload into: the memory of a text delivered before where
    // there is one (a sink that keeps texts gets them back later and hands them out again), so
    // a large payload's memory is reused rather than made anew. Any thread.
    virtual std::string text_buffer() { return done_texts_.take(); }
    // Memory the page reads pictures from, where this front end has it and its page reads it
    // now; pictures then go there and the "frame" event only names them.
    virtual std::shared_ptr<PictureBoard> picture_board() { return nullptr; }

  private:
    TextPool done_texts_;
};

using CommandResult = std::expected<json::Json, std::string>;
using Responder = std::function<void(CommandResult)>;

// The turn of a command that runs in order: the next such command starts once it is given up,
// by the body as soon as what it changes is in place (before a long wait that later commands
// must be able to end), or at the body's end.
class Turn {
  public:
    explicit Turn(async::OneShotSender<std::monostate> next) : next_(std::move(next)) {}
    void pass() {
        std::optional<async::OneShotSender<std::monostate>> next;
        {
            vz::Lock lock(mutex_);
            next = std::exchange(next_, std::nullopt);
        }
        if (next) next->send(std::monostate{});
    }

  private:
    vz::Mutex mutex_;
    std::optional<async::OneShotSender<std::monostate>> next_;
};

struct CommandContext {
    AppStateHandle state;
    std::shared_ptr<EventSink> events;
    async::asio::any_io_executor executor;
    std::shared_ptr<Turn> turn = nullptr;  // set while a command that runs in order has its turn
};

// Gives up the caller's turn (nothing for a command that does not run in order).
inline void pass_turn(CommandContext& ctx) {
    if (ctx.turn) ctx.turn->pass();
}

using SyncBody = std::function<CommandResult(CommandContext&, Args&)>;
using AsyncBody = std::function<async::Task<CommandResult>(CommandContext&, Args&)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;  // decoded in this order before the body runs
    SyncBody at_once;           // set for the commands answered on the calling thread
    AsyncBody task;             // set for every other command
    // Changes the session: runs after every such command written before it has given up its
    // turn (see Turn).
    bool in_order = false;
};

class Dispatcher {
  public:
    Dispatcher(CommandContext context, std::vector<Command> commands);

    // Answers through `respond` exactly once. Returns false for an unknown command (after
    // answering "Command <name> not found").
    VZ_SPAWNS bool invoke(std::string_view command, json::Json args, Responder respond,
                bool raw_bytes = false);

    size_t size() const { return commands_.size(); }
    bool has(std::string_view name) const { return commands_.contains(std::string(name)); }

  private:
    struct Queued {
        const Command* command;
        json::Json payload;
        bool raw_bytes;
        Responder respond;
    };
    struct Queue {
        vz::Mutex mutex;
        std::deque<Queued> waiting;
        bool running = false;  // a task hands the turns out
    };
    static async::Task<> run_in_order(CommandContext context, std::shared_ptr<Queue> queue);

    CommandContext context_;
    std::unordered_map<std::string, Command> commands_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// A command run as a task.
inline Command task_command(std::string name, std::vector<ArgSpec> args, AsyncBody body) {
    return Command{std::move(name), std::move(args), nullptr, std::move(body)};
}
// A command run as a task in the order written (one that changes the session).
inline Command in_order_command(std::string name, std::vector<ArgSpec> args, AsyncBody body) {
    Command c{std::move(name), std::move(args), nullptr, std::move(body)};
    c.in_order = true;
    return c;
}

// A body's Result<Json> as the answer: the value, or the error's text.
inline CommandResult to_answer(Result<json::Json> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

// The program's 57 commands.
std::vector<Command> command_table();

}  // namespace vz::desktop::ipc
