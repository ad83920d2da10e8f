/*
 * Builds and parses the heartbeat frames: the kind in byte 0, the sender's clock in bytes 1 to 8
 * and, in a pong, the echoed ping time in bytes 9 to 16.
 */
#include "core/heartbeat_frame.hpp"

#include <algorithm>

namespace vz::core {
namespace {

void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
// Each step shifts the earlier bytes up by eight, so the first byte read ends up on top.
uint64_t get_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

HeartbeatFrame make_ping(uint64_t clock) {
    HeartbeatFrame f{};
    f[0] = kHeartbeatPing;
    put_be64(&f[1], clock);
    return f;
}

HeartbeatFrame make_pong(uint64_t clock, std::span<const uint8_t, 8> ping_time) {
    HeartbeatFrame f{};
    f[0] = kHeartbeatPong;
    put_be64(&f[1], clock);
    std::copy(ping_time.begin(), ping_time.end(), f.begin() + 9);
    return f;
}

std::optional<ParsedHeartbeat> parse_heartbeat(std::span<const uint8_t> plain) {
    // Has to come before the fixed offsets below are read; longer input is accepted.
    if (plain.size() < kHeartbeatFrameSize) return std::nullopt;
    if (plain[0] != kHeartbeatPing && plain[0] != kHeartbeatPong) return std::nullopt;
    ParsedHeartbeat p;
    p.kind = plain[0];
    p.time = get_be64(&plain[1]);
    // Kept undecoded beside the number, ready for make_pong.
    std::copy(plain.begin() + 1, plain.begin() + 9, p.time_bytes.begin());
    p.echo = get_be64(&plain[9]);
    return p;
}

}  // namespace vz::core
