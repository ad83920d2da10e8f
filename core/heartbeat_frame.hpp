#pragma once
// HeartbeatFrame (17 bytes): kind (1 Ping, 2 Pong), time (u64 BE, the sender's clock in
// microseconds since its heartbeat start), echo (u64 BE: 0 in a Ping, the Ping's time in a Pong).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace vz::core
