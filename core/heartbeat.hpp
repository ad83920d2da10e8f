#pragma once
// The heartbeat of a session, on both peers: a Ping every 2 s over the Feedback stream, a Pong
// for every Ping of the peer, the round-trip time of the own Pings in rtt_us, a warning after
// more than 8 s without any frame from the peer and the end of the heartbeat after more than 15 s
// (then on_timeout, which lets the session end itself).
//
// HeartbeatFrame (17 bytes): kind (1 Ping, 2 Pong), time (u64 BE, the sender's clock in
// microseconds since its heartbeat start), echo (u64 BE: 0 in a Ping, the Ping's time in a Pong).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"

namespace vz::core {

inline constexpr size_t kHeartbeatFrameSize = 17;
inline constexpr uint8_t kHeartbeatPing = 1;
inline constexpr uint8_t kHeartbeatPong = 2;

using HeartbeatFrame = std::array<uint8_t, kHeartbeatFrameSize>;

HeartbeatFrame make_ping(uint64_t clock_us);
HeartbeatFrame make_pong(uint64_t clock_us, std::span<const uint8_t, 8> ping_time);

struct ParsedHeartbeat {
    uint8_t kind = 0;
    uint64_t time = 0;
    std::array<uint8_t, 8> time_bytes{};
    uint64_t echo = 0;
};
// Empty for a plaintext under 17 bytes or of another kind; bytes after the 17th are ignored.
std::optional<ParsedHeartbeat> parse_heartbeat(std::span<const uint8_t> plain);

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
void spawn_heartbeat(const async::asio::any_io_executor& ex, HeartbeatInputs inputs);
async::Task<> run_heartbeat(HeartbeatInputs in);

}  // namespace vz::core
