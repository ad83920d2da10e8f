#pragma once
// The shared counters of one session's pipeline, and the snapshot the UI polls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/json.hpp"

namespace vz::core {

struct PipelineMetrics {
    std::atomic<uint64_t> frames_captured{0};
    std::atomic<uint64_t> frames_encoded{0};
    // Pictures the encoder's rate control left out on purpose to hold the preset's bitrate: taken
    // by the encoder in time, so not a sign of it falling behind the capture. Not in the snapshot.
    std::atomic<uint64_t> frames_skipped{0};
    // Encoded pictures that never went out (dropped on their way): what the network cost. A host
    // too busy to encode every capture adds nothing here. Not in the snapshot.
    std::atomic<uint64_t> frames_lost{0};
    std::atomic<uint64_t> encode_us_total{0};
    std::atomic<uint64_t> max_encode_us{0};
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<uint64_t> frames_decoded{0};
    std::atomic<uint64_t> decode_us_total{0};
    std::atomic<uint64_t> frames_delivered{0};
    std::atomic<uint64_t> bytes_sent_total{0};
    std::atomic<uint64_t> bytes_received_total{0};
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    static std::shared_ptr<PipelineMetrics> create() { return std::make_shared<PipelineMetrics>(); }

    // Raises max_encode_us to `us` when larger.
    void record_encode(uint64_t us);
    void record_decode(uint64_t us);

    // The sixteen-key snapshot. `now` is injectable for tests.
    json::Json snapshot(uint64_t rtt_us, bool paused,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

}  // namespace vz::core
