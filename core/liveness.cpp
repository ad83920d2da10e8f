/*
 * Polls one QUIC connection from a coroutine and ends with the first reason found: a requested
 * stop, a closed connection, too long a silence or a passed deadline. The last two close the
 * connection with their own reason text. The keep-alive set on entry makes silence meaningful, and
 * it is reset on the way out.
 */
#include "core/liveness.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "core/session.hpp"

namespace vz::core {

namespace {
constexpr auto kCheckEvery = std::chrono::milliseconds(250);

std::chrono::milliseconds silence_limit(const network::quic::Connection& connection) {
    const auto rtt =
        std::chrono::milliseconds(static_cast<int64_t>(connection.stats().smoothed_rtt_ms));
    // Four round trips are added so that a slow link is not mistaken for a dead peer: 50 ms gives
    // 3000 + 200 = 3200 ms, and from 375 ms on the 4500 ms cap holds.
    return std::min(kLivenessSilence + 4 * rtt, kLivenessLimitMax);
}
}  // namespace

async::Task<LivenessEnd> watch_liveness(LivenessWatch watch) {
    auto& connection = watch.connection;
    connection.set_keep_alive(kLivenessKeepAlive);
    LivenessEnd end = LivenessEnd::Stopped;
    for (;;) {
        if (watch.stop.stop_requested()) break;
        if (connection.is_closed()) {
            end = LivenessEnd::Closed;
            break;
        }
        if (connection.silent_for() > silence_limit(connection)) {
            log::warn(kSessionCommandsTarget, "peer went silent: taken for gone",
                      {{"silent_ms", connection.silent_for().count()},
                       {"remote", network::quic::to_string(connection.remote_address())}});
            connection.close(0, kPeerUnresponsiveReason);
            end = LivenessEnd::Unresponsive;
            break;
        }
        // An empty `deadline` means no time limit.
        if (watch.deadline && std::chrono::steady_clock::now() > watch.deadline()) {
            log::warn(kSessionCommandsTarget, watch.expired_reason);
            connection.close(0, watch.expired_reason);
            end = LivenessEnd::Expired;
            break;
        }
        co_await async::sleep_for(kCheckEvery);
    }
    connection.set_keep_alive(std::chrono::milliseconds(0));
    co_return end;
}

namespace {
async::Task<> watch_and_forget(LivenessWatch watch) {
    (void)co_await watch_liveness(std::move(watch));
}
}  // namespace

void spawn_liveness_watch(const async::asio::any_io_executor& ex, LivenessWatch watch) {
    async::spawn_detached(ex, watch_and_forget(std::move(watch)));
}

}  // namespace vz::core
