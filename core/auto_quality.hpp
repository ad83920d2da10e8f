#pragma once
// Automatic quality on the host: every 2 s (after a first wait of 5 s) the round-trip time and
// the share of pictures the network cost (see adjust_quality) decide whether the quality preset
// moves one step towards Emergency (two bad readings in a row) or towards Ultra (five good ones),
// with a 3 s cooldown after every change.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "core/metrics.hpp"
#include "core/side_stop.hpp"

namespace vz::core {

struct QualityReading {
    double rtt_ms = 0;
    float loss = 0;
};

struct QualityController {
    std::chrono::steady_clock::time_point last_change;
    std::shared_ptr<std::atomic<uint8_t>> quality;  // Ultra 0 ... Emergency 4
    float cooldown_secs = 3.0f;
    uint32_t improve_after = 5;
    uint32_t degrade_after = 2;
    uint32_t good_streak = 0;
    uint32_t bad_streak = 0;
    bool auto_enabled = true;

    static QualityController create(std::shared_ptr<std::atomic<uint8_t>> quality,
                                    std::chrono::steady_clock::time_point now);

    // One evaluation at `now`; the new preset when it changed.
    std::optional<uint8_t> evaluate(std::chrono::steady_clock::time_point now, uint64_t rtt_us,
                                    uint64_t frames_captured, uint64_t frames_encoded);
};

// rtt in ms and loss = (captured - encoded) / captured (0 without captured frames). The session's
// controller gives as "encoded" the pictures captured less those lost on their way.
QualityReading quality_reading(uint64_t rtt_us, uint64_t frames_captured, uint64_t frames_encoded);

struct AutoQualityInputs {
    QualityController controller;
    std::shared_ptr<std::atomic<uint64_t>> rtt_us;
    std::shared_ptr<PipelineMetrics> metrics;
    SessionStopSignal stop;
    std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(5);
    std::chrono::steady_clock::duration interval = std::chrono::seconds(2);
};

// Runs until the session is over.
async::Task<> adjust_quality(AutoQualityInputs in);

}  // namespace vz::core
