#pragma once
// Automatic quality on the host: every 2 s (after a first wait of 5 s) the round-trip time and
// the share of pictures the network cost (see adjust_quality) decide whether the quality preset
// moves one step towards Emergency (two bad readings in a row) or towards Ultra (five good ones),
// with a 3 s cooldown after every change. A preset chosen by hand is the ceiling: the controller
// may lower it and bring it back up to the chosen one, never above; "auto" has no ceiling.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async.hpp"
#include "base/json.hpp"
#include "core/metrics.hpp"
#include "core/side_stop.hpp"

namespace vz::core {

struct QualityReading {
    double rtt_ms = 0;
    float loss = 0;
};

// The person's choice of quality: a preset (Ultra 0 ... Emergency 4) or automatic.
inline constexpr uint8_t kQualityAuto = 255;

// The best preset automatic quality may reach under `choice` (Ultra for automatic).
uint8_t quality_ceiling(uint8_t choice);
// Whether automatic quality runs the session below what the person chose by hand.
bool quality_lowered(uint8_t quality, uint8_t choice);
// {"quality": the preset in effect in lower case, "choice": "auto" or the chosen preset in lower
// case, "lowered": quality_lowered}: the answer of get_quality_state and the payload of the
// "quality-changed" event.
json::Json quality_state_json(uint8_t quality, uint8_t choice);
inline constexpr std::string_view kQualityChangedEvent = "quality-changed";

struct QualityController {
    std::chrono::steady_clock::time_point last_change;
    std::shared_ptr<std::atomic<uint8_t>> quality;  // Ultra 0 ... Emergency 4
    // The person's choice (kQualityAuto or a preset); automatic when empty.
    std::shared_ptr<std::atomic<uint8_t>> choice;
    float cooldown_secs = 3.0f;
    uint32_t improve_after = 5;
    uint32_t degrade_after = 2;
    uint32_t good_streak = 0;
    uint32_t bad_streak = 0;
    bool auto_enabled = true;

    static QualityController create(std::shared_ptr<std::atomic<uint8_t>> quality,
                                    std::chrono::steady_clock::time_point now,
                                    std::shared_ptr<std::atomic<uint8_t>> choice = {});

    // One evaluation at `now`; the new preset when it changed. A preset stored meanwhile by the
    // person is never overwritten (the change is then dropped).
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
    // Told each preset the controller moves to.
    std::function<void(uint8_t)> on_change;
};

// Sets the timings of `in` from VUZERUDUZE_TEST_QUALITY_PERIOD_MS when it holds a period of 10 to
// 2000 ms: tests play a minute of a session in a few seconds with it. The first wait becomes 2.5
// periods and the cooldown 1.5, as 5 s and 3 s are to 2 s. Nothing changes without it.
void apply_test_quality_period(AutoQualityInputs& in);

// Runs until the session is over.
async::Task<> adjust_quality(AutoQualityInputs in);

}  // namespace vz::core
