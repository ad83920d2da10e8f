#pragma once
// The heartbeat of a session, on both peers: a Ping every 2 s over the Feedback stream, a Pong
// for every Ping of the peer, the round-trip time of the own Pings in rtt_us, a warning after
// more than 8 s without any frame from the peer and the end of the heartbeat after more than 15 s
// (then on_timeout, which lets the session end itself). The frames: core/heartbeat_frame.hpp.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/lock.hpp"
#include "core/heartbeat_frame.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"

namespace vz::core {

struct HeartbeatTimings {
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(2);
    std::chrono::steady_clock::duration check_interval = std::chrono::seconds(5);
    std::chrono::steady_clock::duration degraded_after = std::chrono::seconds(8);
    std::chrono::steady_clock::duration timeout_after = std::chrono::seconds(15);
};

struct HeartbeatInputs {
    std::shared_ptr<StreamRouter> streams;
    crypto::Encryptor encryptor;  // control channel
    crypto::Decryptor decryptor;
    std::shared_ptr<std::atomic<uint64_t>> rtt_us;
    bool host = false;  // the host accepts the Feedback stream, the viewer opens it
    SessionStopSignal stop;
    // Called once after the time-out warning (not when the stream merely ends).
    std::function<void()> on_timeout;
    HeartbeatTimings timings;
};

// Starts the heartbeat on the caller's executor and returns at once.
VZ_SPAWNS void spawn_heartbeat(const async::asio::any_io_executor& ex, HeartbeatInputs inputs);
async::Task<> run_heartbeat(HeartbeatInputs in);

}  // namespace vz::core
