#include "desktop/commands/support_commands.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "desktop/log_target.hpp"
#include "network/support_session.hpp"
#include "network/wake_on_lan.hpp"

namespace vz::desktop::commands {

namespace {
using ipc::Args;
using ipc::CommandContext;
using ipc::CommandResult;
using json::Json;

namespace asio = boost::asio;

// How long the service may take to confirm the join.
constexpr std::chrono::seconds kJoinReplyLimit{30};
// How often a running session checks that the status is still its own.
constexpr std::chrono::milliseconds kStatusPoll{500};

ConnectionStatus support_connecting(const std::string& id) {
    return ConnectionStatus::connecting("support:" + id);
}
ConnectionStatus support_connected(const std::string& id) {
    return ConnectionStatus::connected("support:" + id, "support-viewer", false);
}

// The service's first answer to the join: nothing when it confirmed, else the error text.
std::optional<std::string> judge_join_reply(const network::SupportMessage& m) {
    using Kind = network::SupportMessage::Kind;
    switch (m.kind) {
        case Kind::End:
            return "WebSocket closed before join confirmation";
        case Kind::Error:
            return "WebSocket error: " + m.data;
        case Kind::Text:
            break;
        default:
            return "expected JSON confirmation";
    }
    auto reply = json::parse_strict(m.data);
    if (!reply) return "invalid JSON: " + reply.error().message;
    if (reply->is_object()) {
        auto type = reply->find("type");
        if (type != reply->end() && type->is_string()) {
            if (*type == "error") {
                auto message = reply->find("message");
                if (message != reply->end() && message->is_string()) {
                    return "Server error: " + message->get<std::string>();
                }
                return std::string("Server error: unknown error");
            }
            if (*type == "joined") return std::nullopt;
        }
    }
    return "unexpected message: " + m.data;
}

// Sets `next` when the status is still `expected`: a status another command wrote meanwhile
// (a disconnect, a new session) is left alone. True when it was set.
async::Task<bool> replace_status(const AppStateHandle& state, const ConnectionStatus& expected,
                                 ConnectionStatus next) {
    auto s = co_await state->lock();
    if (s->connection_status != expected) co_return false;
    s->connection_status = std::move(next);
    co_return true;
}

async::Task<bool> status_is(const AppStateHandle& state, const ConnectionStatus& expected) {
    auto s = co_await state->lock();
    co_return s->connection_status == expected;
}

// Ends the socket once the status is no longer the session's own (a user's disconnect, another
// session), also while the service sends nothing. Ends when `watcher_done` is set.
async::Task<> follow_status(AppStateHandle state, ConnectionStatus mine,
                            std::shared_ptr<network::SupportSocket> socket,
                            std::shared_ptr<std::atomic<bool>> watcher_done,
                            std::shared_ptr<std::atomic<bool>> replaced) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!watcher_done->load()) {
        timer.expires_after(kStatusPoll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (watcher_done->load()) break;
        if (!co_await status_is(state, mine)) {
            replaced->store(true);
            network::SupportSocket::close_soon(socket);
            break;
        }
    }
}

// Turns the service's pictures into "frame" events until the browser leaves or the socket ends;
// a user's disconnect (the status no longer this session's) ends it too.
async::Task<> watch_support_session(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                                    std::string id, std::unique_ptr<network::SupportSocket> owned) {
    using Kind = network::SupportMessage::Kind;
    const ConnectionStatus mine = support_connected(id);
    std::shared_ptr<network::SupportSocket> socket = std::move(owned);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    async::spawn_detached(co_await asio::this_coro::executor,
                          follow_status(state, mine, socket, done, replaced));
    for (;;) {
        auto m = co_await socket->receive();
        if (m.kind == Kind::End || m.kind == Kind::Error || m.kind == Kind::Close) break;
        // Nothing more is shown once the session is no longer the status's.
        if (replaced->load() || !co_await status_is(state, mine)) {
            replaced->store(true);
            break;
        }
        if (m.kind == Kind::Text) {
            auto j = json::parse_strict(m.data);
            if (j && j->is_object()) {
                auto type = j->find("type");
                if (type != j->end() && type->is_string() && *type == "browser_disconnected") {
                    log::info(kCommandsTarget, "browser disconnected from support session",
                              {{"connection_id", id}});
                    break;
                }
            }
            continue;
        }
        if (m.kind != Kind::Binary || m.data.size() < 9 || m.data[0] != 1) continue;
        auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(m.data[i]));
        };
        std::uint32_t width = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        std::uint32_t height = byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
        const auto* picture = reinterpret_cast<const std::uint8_t*>(m.data.data()) + 9;
        Json payload = Json::object();
        payload["frame"] = encoding::base64_encode({picture, m.data.size() - 9});
        payload["width"] = width;
        payload["height"] = height;
        if (events) events->emit("frame", payload);  // a refused event is dropped
    }
    done->store(true);
    network::SupportSocket::close_soon(socket);
    if (!replaced->load()) co_await replace_status(state, mine, ConnectionStatus::disconnected());
    log::info(kCommandsTarget, "support session ended", {{"connection_id", id}});
}

}  // namespace

async::Task<CommandResult> generate_invite_link(CommandContext& ctx, Args&) {
    std::optional<std::string> link;
    {
        auto state = co_await ctx.state->lock();
        if (state->connection_id) link = "vuzeruduze://connect/" + *state->connection_id;
    }
    if (!link)
        co_return std::unexpected(
            std::string("No active connection ID - register with server first"));
    co_return Json(*link);
}

async::Task<CommandResult> wake_on_lan(CommandContext&, Args& args) {
    std::string mac = args.get_text("mac");
    auto sent = co_await network::send_wake_on_lan(mac, args.get_opt_text("broadcast"));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    log::info(kCommandsTarget, "Wake-on-LAN magic packet sent", {{"mac", mac}, {"target", *sent}});
    co_return Json(nullptr);
}

async::Task<CommandResult> connect_support_session(CommandContext& ctx, Args& args) {
    const std::string id = args.get_text("connectionId");
    auto server_text = args.get_opt_text("serverAddr");
    // What goes into the URL is checked before anything else happens.
    if (auto checked = network::check_support_id(id); !checked)
        co_return std::unexpected(checked.error());
    auto server = network::parse_support_server(server_text ? *server_text
                                                            : network::default_support_server());
    if (!server) co_return std::unexpected(server.error());

    const ConnectionStatus connecting = support_connecting(id);
    {
        auto state = co_await ctx.state->lock();
        if (!state->connection_status.is(ConnectionStatus::Kind::Disconnected)) {
            co_return std::unexpected(std::string("Already connected or connecting"));
        }
        state->connection_status = connecting;
    }
    ipc::pass_turn(ctx);  // a disconnect written after this can end the attempt
    // A failed attempt returns to Disconnected (unless another command changed the status).
    auto failed = [&](std::string text) -> async::Task<CommandResult> {
        co_await replace_status(ctx.state, connecting, ConnectionStatus::disconnected());
        co_return std::unexpected(std::move(text));
    };

    const std::string url = network::support_url(*server, id);
    log::info(kCommandsTarget, "connecting to browser support session", {{"url", url}});
    auto socket = co_await network::open_support_socket(*server, id);
    if (!socket) co_return co_await failed("WebSocket connection failed: " + socket.error());

    Json join = Json::object();
    join["connectionId"] = id;
    join["type"] = "join";
    if (auto sent = co_await (*socket)->send_text(json::dump_compact(join)); !sent) {
        co_return co_await failed("failed to send join: " + sent.error());
    }
    auto reply = co_await (*socket)->receive(true, kJoinReplyLimit);
    if (auto refused = judge_join_reply(reply)) co_return co_await failed(std::move(*refused));
    log::info(kCommandsTarget, "joined browser support session", {{"connection_id", id}});

    if (!co_await replace_status(ctx.state, connecting, support_connected(id))) {
        // A disconnect (or another session) came first: this attempt is over.
        (*socket)->close();
        co_return std::unexpected(std::string("Support session cancelled"));
    }
    async::spawn_detached(ctx.executor,
                          watch_support_session(ctx.state, ctx.events, id, std::move(*socket)));
    co_return Json(nullptr);
}

}  // namespace vz::desktop::commands
