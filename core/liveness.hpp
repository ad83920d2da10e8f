#pragma once
// The peer's presence while an admission waits (the handshakes done, a person asked, the
// session starting): keep-alive packets go out every half second, so a peer that is there
// answers at least that often, and a peer that stays silent for a few seconds (killed, or its
// packets lost) is taken for gone: its connection is closed here, which ends every wait of the
// admission on it. Once the session runs, its heartbeat takes over.
#include <chrono>
#include <functional>
#include <string_view>

#include "base/async.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

inline constexpr auto kLivenessKeepAlive = std::chrono::milliseconds(500);
// The silence after which the peer counts as gone: this plus a few round trips, at most
// kLivenessLimitMax, so a gone peer is noticed within five seconds.
inline constexpr auto kLivenessSilence = std::chrono::milliseconds(3000);
inline constexpr auto kLivenessLimitMax = std::chrono::milliseconds(4500);
inline constexpr std::string_view kPeerUnresponsiveReason = "peer unresponsive";

// What ended a watch.
enum class LivenessEnd {
    Stopped,       // `stop` was requested (the admission moved on or ended)
    Closed,        // the connection closed on its own
    Unresponsive,  // the peer stayed silent: the connection was closed with "peer unresponsive"
    Expired,       // `deadline()` passed: the connection was closed with `expired_reason`
};

struct LivenessWatch {
    network::quic::Connection connection;
    async::StopToken stop;
    // The deadline of the phase the admission is in, read at every check (max(): none).
    std::function<std::chrono::steady_clock::time_point()> deadline;
    std::string expired_reason = "admission timed out";
};

// Watches until one of the ends above; the keep-alive is back to the endpoint's own when it
// returns.
async::Task<LivenessEnd> watch_liveness(LivenessWatch watch);
// The same on a task of its own.
VZ_SPAWNS void spawn_liveness_watch(const async::asio::any_io_executor& ex, LivenessWatch watch);

}  // namespace vz::core
