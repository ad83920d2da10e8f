/*
 * Runs one long-lived coroutine that cycles through three stages: get a connection, make sure the
 * ID is registered on it, then serve it until a read or keep-alive fails. A failed connect or
 * registration waits out a back-off before the next round, while a lost connection leads straight
 * to a new attempt. The stop channel is consulted at the top of both loops, during each back-off
 * and during each read. Decoded relay notices leave through the relay-request channel, and changes
 * of reachability go to the listener. The remaining functions turn a clock reading into a
 * connection ID.
 */
#include "network/signaling_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.hpp"
#include "crypto/blake3.hpp"

namespace vz::network {
namespace {

using async::Task;
using Clock = std::chrono::steady_clock;

// An expired time limit yields an empty optional with no error inside, so the log text is built
// here in the form of a real one, e.g. "signaling connect: timed out".
std::string timeout_text(std::string_view step) {
    return fmt::format("{}: timed out", step);
}

}  // namespace

// Equal readings give equal IDs. The result lies between 100000000 and 999999999, so it has nine
// digits and no leading zero: v = 1,900,000,005 leaves 100,000,005 and becomes "200000005".
std::string connection_id_from_nanos(uint64_t nanos) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(nanos >> (8 * i));
    auto digest = crypto::blake3(std::span<const uint8_t>(bytes));
    uint64_t v = 0;
    // The cast comes before the shift because a byte would otherwise be promoted to int, too
    // narrow for shifts of up to 56 bits.
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(digest[i]) << (8 * i);
    return std::to_string(v % 900'000'000ULL + 100'000'000ULL);
}

std::string generate_connection_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned number.
    return connection_id_from_nanos(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

Task<> run_signaling_client(SignalingClientParams params, async::Receiver<std::monostate> stop,
                            async::Sender<RelayRequest> relay_requests,
                            std::optional<SignalingConnection> first_connection,
                            ReachabilityListener on_reachable) {
    using namespace asio::experimental::awaitable_operators;
    const auto& t = params.timing;
    auto backoff = t.first_backoff;

    // Waits out the back-off unless the stop signal comes first; true when stopped.
    auto back_off = [&]() -> Task<bool> {
        // An empty result without a timeout means the channel closed, which counts as a stop just
        // like a received value. The delay doubles only after a full wait: 2, 4, 8, 16, then 30 s
        // with the default timing.
        bool timed_out = false;
        auto got = co_await stop.recv_for(backoff, &timed_out);
        if (got || !timed_out) co_return true;
        backoff = std::min(backoff * 2, t.max_backoff);
        co_return false;
    };
    // try_recv consumes the stop value, so a caller that sees true must return at once; a second
    // check might not see it.
    auto stop_seen = [&] { return stop.is_closed() || stop.try_recv().has_value(); };
    // Empty until the first report, and an empty optional equals neither true nor false, so the
    // first report gets through even when it is false.
    std::optional<bool> told;
    auto tell = [&](bool reachable) {
        if (told == reachable) return;
        told = reachable;
        if (on_reachable) on_reachable(reachable);
    };

    for (;;) {
        if (stop_seen()) co_return;
        std::optional<SignalingResult<SignalingConnection>> connected;
        // The connection the host has just registered on holds the ID already; registering on
        // it again would race the relay notices the server may already push on it.
        bool registered_already = false;
        if (first_connection) {
            connected.emplace(std::move(*first_connection));
            // Cleared so that later rounds open their own connection and register on it.
            first_connection.reset();
            registered_already = true;
        } else {
            auto connecting = connect_rendezvous(params.server);
            connected = co_await async::with_timeout(std::move(connecting), t.attempt_limit);
        }
        // The outer optional is empty on a timeout; the inner result carries a connect error.
        if (!connected || !*connected) {
            std::string why = connected ? connected->error().text()
                                        : "connection failed: " + timeout_text("signaling connect");
            log::warn(
                kSignalingLogTarget,
                fmt::format("signaling reconnect failed (retry in {}s): {}", backoff.count(), why));
            tell(false);
            if (co_await back_off()) co_return;
            continue;
        }
        SignalingConnection conn = std::move(**connected);
        // Reset once the connection is open, before registration, so only consecutive connect
        // failures lengthen the delay; a refused registration is retried after first_backoff.
        backoff = t.first_backoff;

        // Prefilled with a success so that the check below passes when registration is skipped.
        std::optional<SignalingResult<std::string>> registered(params.connection_id);
        if (!registered_already) {
            auto registering = register_host(conn, params.connection_id, params.identity,
                                             params.device_name, params.listen_port);
            registered = co_await async::with_timeout(std::move(registering), t.attempt_limit);
        }
        if (!registered || !*registered) {
            std::string why = registered ? registered->error().text()
                                         : "stream error: " + timeout_text("read tag");
            log::error(kSignalingLogTarget,
                       fmt::format("signaling re-register failed (retry in {}s): {}",
                                   backoff.count(), why));
            tell(false);
            bool stopped = co_await back_off();
            conn.close();
            if (stopped) co_return;
            continue;
        }

        tell(true);

        // Serving: keep-alives on the timer (missed ticks made up at once), frames read in
        // passes of at most one second; a frame begun in one pass goes on in the next.
        auto next_tick = Clock::now();
        for (;;) {
            if (stop_seen()) co_return;
            auto now = Clock::now();
            if (now >= next_tick) {
                auto sent = co_await send_keepalive(conn, params.connection_id);
                if (!sent) {
                    log::warn(kSignalingLogTarget,
                              fmt::format("keepalive send failed: {}, will reconnect",
                                          sent.error().text()));
                    break;
                }
                // Advances from the due time, not from now, so the schedule does not drift. With a
                // 20 s period, a tick due at 20 and a clock at 45, two are sent and the next is
                // due at 60.
                next_tick += t.keepalive_period;
                continue;
            }
            auto limit = std::min<Clock::duration>(t.read_pass, next_tick - now);
            auto reading = conn.read_frame(kMaxSignalingBody);
            auto stopping = stop.recv();
            auto pass_over = async::sleep_for(limit);
            // The variant's index follows this order: 0 frame, 1 stop, 2 pass over. The losers are
            // cancelled.
            auto first = std::move(reading) || std::move(stopping) || std::move(pass_over);
            auto outcome = co_await std::move(first);
            if (outcome.index() == 1) co_return;  // a value or the channel closed: stop
            if (outcome.index() == 2) continue;
            auto& frame = std::get<0>(outcome);
            if (!frame) {
                log::warn(
                    kSignalingLogTarget,
                    fmt::format("signaling read error: {}, will reconnect", frame.error().text()));
                break;
            }
            if (frame->tag != signaling_tag::kRelayConnect) continue;
            auto notice = decode_message<RelayConnect>(frame->body);
            // A notice that cannot be decoded, or whose address does not parse, is dropped without
            // giving up the connection.
            if (!notice) continue;
            auto relay_addr = parse_socket_address(notice->relay_addr);
            if (!relay_addr) continue;
            log::info(kSignalingLogTarget, "incoming relay connection request",
                      {{"relay_addr", socket_address_text(*relay_addr)}});
            // received_at is left to its default, so the request's age counts from here. The send
            // is awaited, so no keep-alive or read happens until it completes.
            RelayRequest request{std::move(notice->session_id), *relay_addr,
                                 std::move(notice->peer_id)};
            (void)co_await relay_requests.send(std::move(request));
        }
        // Reached only after a failed keep-alive or read.
        if (!stop.is_closed()) tell(false);
        conn.close();
    }
}

}  // namespace vz::network
