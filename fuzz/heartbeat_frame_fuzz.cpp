// A heartbeat frame from the peer, as the heartbeat reads it once decrypted. A frame that parses
// is a Ping or a Pong; it builds again into its own first 17 bytes, and the Pong answering a Ping
// echoes the Ping's time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/heartbeat_frame.hpp"

using namespace vz::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> plain(data, size);
    auto hb = parse_heartbeat(plain);
    if (!hb) {
        if (size >= kHeartbeatFrameSize && (data[0] == kHeartbeatPing || data[0] == kHeartbeatPong))
            std::abort();
        return 0;
    }
    if (size < kHeartbeatFrameSize || (hb->kind != kHeartbeatPing && hb->kind != kHeartbeatPong))
        std::abort();
    const HeartbeatFrame rebuilt =
        hb->kind == kHeartbeatPing
            ? make_ping(hb->time)
            : make_pong(hb->time, std::span<const uint8_t, 8>(plain.subspan(9, 8)));
    // A Ping's echo field is not read: only its time has to survive.
    const size_t compared = hb->kind == kHeartbeatPing ? 9 : kHeartbeatFrameSize;
    if (!std::equal(rebuilt.begin(), rebuilt.begin() + compared, data)) std::abort();

    auto pong = make_pong(hb->time + 1, hb->time_bytes);
    auto answer = parse_heartbeat(pong);
    if (!answer || answer->kind != kHeartbeatPong || answer->echo != hb->time ||
        answer->time != hb->time + 1)
        std::abort();
    return 0;
}
