#include "desktop/commands/rendezvous_commands.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include "base/lock.hpp"
#include <cstdlib>
#include <variant>

#include "audit/chain.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/host_session.hpp"
#include "core/viewer_session.hpp"
#include "crypto/identity.hpp"
#include "desktop/commands/connect_commands.hpp"
#include "desktop/log_target.hpp"
#include "network/relay_client.hpp"
#include "network/signaling.hpp"
#include "network/signaling_client.hpp"

// GCC 12 misreads the frame allocation of large coroutines as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::desktop::commands {

using ipc::CommandResult;
using json::Json;

namespace {

// Relay turns waiting for their viewer at once (the rendezvous server grants a host 8 sessions).
constexpr std::size_t kMaxRelayTurns = 8;

// A connection to the rendezvous server, or the command's text for its failure.
async::Task<std::optional<std::expected<network::SignalingConnection, std::string>>>
open_rendezvous(std::string server) {
    using Opened = std::expected<network::SignalingConnection, std::string>;
    auto connect = network::connect_rendezvous(std::move(server));
    auto r = co_await std::move(connect);
    if (!r)
        co_return Opened(std::unexpected(fmt::format("Failed to connect to rendezvous server: {}",
                                                     network::to_network_error(r.error()).text())));
    co_return Opened(std::move(*r));
}

// The relay turns of one registration that wait for their viewer, bounded like the host's
// handshake table: a full table makes room by closing the endpoint of the one that has waited the
// longest (no viewer has come to it, and its viewer is the least likely still to come).
struct RelayTurns {
    vz::Mutex mutex;
    std::map<uint64_t, network::quic::Endpoint> waiting;  // by the order the turns began
    uint64_t next = 0;

    // Records a turn's endpoint; returns its number.
    uint64_t add(network::quic::Endpoint endpoint) {
        std::optional<network::quic::Endpoint> displaced;
        uint64_t id = 0;
        {
            vz::Lock lock(mutex);
            if (waiting.size() >= kMaxRelayTurns) {
                displaced = std::move(waiting.begin()->second);
                waiting.erase(waiting.begin());
            }
            id = next++;
            waiting.emplace(id, std::move(endpoint));
        }
        if (displaced) network::close_server(*displaced);
        return id;
    }
    // False when the turn's place went to a newer one.
    bool remove(uint64_t id) {
        vz::Lock lock(mutex);
        return waiting.erase(id) > 0;
    }
};

// One relay request: a relay socket announced to the request's relay address, the one viewer
// that comes through it, and the same admission a viewer on the listening port gets.
async::Task<> serve_relay_request(AppStateHandle state, network::RelayRequest request,
                                  std::shared_ptr<RelayTurns> turns) {
    const std::string relay_text = network::socket_address_text(request.relay_addr);
    log::info(kCommandsTarget, "incoming relay connection, creating relay endpoint",
              {{"session_id", request.session_id},
               {"relay_addr", relay_text},
               {"peer_id", request.peer_id}});
    auto create =
        network::create_relay_server_endpoint(request.relay_addr, network::NetworkConfig{});
    auto endpoint = co_await std::move(create);
    if (!endpoint) {
        log::error(kCommandsTarget,
                   fmt::format("failed to create relay endpoint: {}", endpoint.error().text()));
        co_return;
    }
    // A turn whose viewer has arrived is no longer waiting: its place cannot be taken.
    const uint64_t turn = turns->add(endpoint->endpoint);
    bool kept = true, left = false;
    auto leave = [&] {
        if (left) return;
        left = true;
        kept = turns->remove(turn);
    };
    auto accept =
        network::accept_relay_connection(endpoint->endpoint, network::kRelayAcceptWait, leave);
    auto accepted = co_await std::move(accept);
    leave();
    if (!kept) {
        log::info(kCommandsTarget, "relay request dropped: newer ones needed its place",
                  {{"session_id", request.session_id}});
        if (accepted) network::close_connection(accepted->connection);
        network::close_server(endpoint->endpoint);
        co_return;
    }
    if (!accepted) {
        log::error(kCommandsTarget, fmt::format("relay accept failed: {}", accepted.error().text()));
        network::close_server(endpoint->endpoint);
        co_return;
    }
    const std::string remote = network::socket_address_text(accepted->remote_addr);
    log::info(kCommandsTarget, "viewer connected through relay, starting Noise handshake",
              {{"remote", remote}});
    std::shared_ptr<core::HostSession> host;
    {
        auto s = co_await state->lock();
        host = std::dynamic_pointer_cast<core::HostSession>(s->session);
    }
    if (!host) {
        // Hosting ended while the viewer was on its way.
        network::close_connection(accepted->connection);
        co_return;
    }
    host->offer(accepted->connection, /*relayed=*/true);
}

// Serves the relay requests of one registration, each on its own, so that a request whose viewer
// never comes delays no other; a request that waited so long that its relay session has closed
// is dropped unanswered. Ends when the signaling client ends (the channel closes).
async::Task<> run_relay_host(AppStateHandle state,
                             async::Receiver<network::RelayRequest> requests) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto turns = std::make_shared<RelayTurns>();
    for (;;) {
        auto next = requests.recv();
        auto request = co_await std::move(next);
        if (!request) {
            log::info(kCommandsTarget, "relay connect channel closed, stopping relay accept loop");
            co_return;
        }
        if (std::chrono::steady_clock::now() - request->received_at > network::kRelayRequestLifetime) {
            log::info(kCommandsTarget, "relay request dropped: its relay session has expired",
                      {{"session_id", request->session_id}});
            continue;
        }
        async::spawn_detached(executor, serve_relay_request(state, std::move(*request), turns));
    }
}

// The signaling client of one registration; `ended` is released when it has ended and closed its
// connection to the rendezvous server.
async::Task<> run_signaling(network::SignalingClientParams params,
                            async::Receiver<std::monostate> stop,
                            async::Sender<network::RelayRequest> relay_requests,
                            network::SignalingConnection registered,
                            async::Sender<std::monostate> ended,
                            network::ReachabilityListener on_reachable) {
    auto client =
        network::run_signaling_client(std::move(params), std::move(stop), std::move(relay_requests),
                                      std::move(registered), std::move(on_reachable));
    co_await std::move(client);
    ended = {};
}

}  // namespace

uint32_t listen_port_of(std::string_view addr) {
    auto colon = addr.rfind(':');
    std::string_view digits = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 4433;
    return port;
}

async::Task<CommandResult> register_with_server(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string server =
        args.get_opt_text("serverAddr").value_or(network::default_rendezvous_server());
    uint32_t port = 4433;
    crypto::DeviceIdentity identity;
    std::string device_name;
    {
        auto s = co_await ctx.state->lock();
        if (!s->connection_status.is(ConnectionStatus::Kind::Listening))
            co_return std::unexpected(
                std::string("Must be hosting (listening) before registering"));
        port = listen_port_of(s->connection_status.addr);
        identity = s->identity;
        device_name = device_hostname();
    }
    const std::string proposed = network::generate_connection_id();
    auto open = open_rendezvous(server);
    auto opened = *co_await std::move(open);
    if (!opened) co_return std::unexpected(opened.error());
    auto conn = std::move(*opened);
    auto exchange = network::register_host(conn, proposed, identity, device_name, port);
    auto registered = co_await std::move(exchange);
    if (!registered) {
        conn.close();
        co_return std::unexpected(fmt::format(
            "Registration failed: {}", network::to_network_error(registered.error()).text()));
    }
    const std::string id = *registered;

    auto [stop_tx, stop_rx] = async::make_channel<std::monostate>(1);
    auto [relay_tx, relay_rx] =
        async::make_channel<network::RelayRequest>(network::kRelayRequestCapacity);
    auto [ended_tx, ended_rx] = async::make_channel<std::monostate>(1);
    network::SignalingClientParams params{server, id, std::move(identity), device_name, port, {}};
    // The page says so while viewers cannot reach the ID (the server is gone), and shows the ID
    // again once the client has registered it anew.
    network::ReachabilityListener on_reachable = [events = ctx.events, id](bool reachable) {
        if (!events) return;
        json::Json payload = json::Json::object();
        payload["connection_id"] = id;
        payload["reachable"] = reachable;
        (void)events->emit("registration-state", payload);
    };
    // The registered connection goes on as the signaling client's first: the server finds a host
    // only while the connection holding its ID is open, and lets no other connection take the ID
    // over meanwhile, so closing it here and opening another would leave the ID unreachable (or
    // the new registration refused) for a moment.
    auto client = run_signaling(std::move(params), std::move(stop_rx), std::move(relay_tx),
                                std::move(conn), std::move(ended_tx), std::move(on_reachable));
    async::spawn_detached(ctx.executor, std::move(client));
    {
        auto s = co_await ctx.state->lock();
        s->connection_id = id;
        s->signaling_stop = std::move(stop_tx);  // an earlier registration's client ends
        s->signaling_ended = std::move(ended_rx);
    }
    async::spawn_detached(ctx.executor, run_relay_host(ctx.state, std::move(relay_rx)));
    log::info(kCommandsTarget, "registered with rendezvous server (relay-enabled)",
              {{"connection_id", id}});
    co_return Json(id);
}

async::Task<CommandResult> connect_via_id(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string connection_id = args.get_text("connectionId");
    const std::string server =
        args.get_opt_text("serverAddr").value_or(network::default_rendezvous_server());
    // The attempt is in place before the look-up: a disconnect written after this command
    // ends it in any of its steps.
    std::shared_ptr<core::ViewerSession> viewer;
    {
        auto s = co_await ctx.state->lock();
        if (!s->connection_status.is(ConnectionStatus::Kind::Disconnected))
            co_return std::unexpected(std::string("Already in a session. Disconnect first."));
        viewer = begin_viewer_session(*s, ctx, connection_id);
    }
    ipc::pass_turn(ctx);
    // A failed attempt leaves nothing behind, and resets the status only while it still shows
    // this attempt.
    auto fail = [&](std::string text) -> async::Task<CommandResult> {
        auto forget = forget_failed_attempt(ctx, viewer);
        co_await std::move(forget);
        co_return std::unexpected(std::move(text));
    };
    auto still_current = [&]() -> async::Task<bool> {
        auto s = co_await ctx.state->lock();
        co_return s->session == viewer;
    };

    auto open = open_rendezvous(server);
    auto opened = *co_await std::move(open);
    if (!opened) {
        auto failed = fail(opened.error());
        co_return co_await std::move(failed);
    }
    auto conn = std::move(*opened);
    auto lookup = network::lookup_peer(conn, connection_id);
    auto found = co_await std::move(lookup);
    if (!found) {
        auto failed = fail(
            fmt::format("Peer lookup failed: {}", network::to_network_error(found.error()).text()));
        co_return co_await std::move(failed);
    }
    const std::string addr_text = network::socket_address_text(found->addr);
    log::info(kCommandsTarget, "resolved peer via rendezvous, connecting...",
              {{"connection_id", connection_id}, {"peer_addr", addr_text}});
    auto check = still_current();
    if (!co_await std::move(check)) {
        conn.close();
        auto failed = fail("Connection failed: connection attempt cancelled");
        co_return co_await std::move(failed);
    }

    const std::string viewer_id = network::generate_connection_id();
    // VUZERUDUZE_RELAY_ONLY=1 skips the direct attempt (for testing the relay path, and for
    // networks where the host's address is known to be unreachable).
    const char* relay_only = std::getenv("VUZERUDUZE_RELAY_ONLY");
    const auto direct_limit = relay_only && std::string_view(relay_only) == "1"
                                  ? std::chrono::milliseconds(0)
                                  : network::kDirectAttemptLimit;
    auto reach =
        network::connect_with_relay_fallback(found->addr, network::NetworkConfig{}, conn, viewer_id,
                                             connection_id, "viewer-" + viewer_id, direct_limit);
    auto reached = co_await std::move(reach);
    conn.close();
    if (!reached) {
        auto failed =
            fail(fmt::format("Connection failed (direct + relay): {}", reached.error().text()));
        co_return co_await std::move(failed);
    }
    const std::string mode = reached->relayed ? "relay" : "direct";
    log::info(kCommandsTarget, fmt::format("QUIC connected via {}, starting Noise handshake", mode),
              {{"method", mode}});

    std::optional<std::string> expected;
    if (!found->peer_public_key.empty())
        expected = crypto::compute_fingerprint(found->peer_public_key);
    auto join =
        viewer->connect_over(reached->peer.connection,
                             fmt::format("{} ({}) [{}]", connection_id, addr_text, mode), expected);
    auto joined = co_await std::move(join);
    if (!joined) {
        auto failed = fail(joined.error());
        co_return co_await std::move(failed);
    }
    co_return joined->to_json();
}

}  // namespace vz::desktop::commands
