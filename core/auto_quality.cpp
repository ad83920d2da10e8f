/*
 * Steps a shared quality preset up or down by one according to round-trip time and frame loss.
 * adjust_quality is the loop: after a first wait it sleeps, reads the shared counters and calls
 * evaluate, which feeds two streak counters and swaps the preset atomically once a streak is long
 * enough. The free functions clamp and name presets and report the state as JSON. The preset and
 * the choice are shared atomics, so either may change between two rounds or during one.
 */
#include "core/auto_quality.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "codec/types.hpp"
#include "core/session.hpp"

namespace vz::core {

namespace {

// Numbers above 4 are named as preset 4, so the cast stays within the known presets.
std::string lower_preset_name(uint8_t quality) {
    auto preset = static_cast<codec::QualityPreset>(std::min<uint8_t>(quality, 4));
    std::string name(codec::quality_preset_name(preset));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

// Smaller numbers are better presets, so the ceiling is the lowest number allowed: 255 gives 0, 2
// gives 2 and 9 gives 4.
uint8_t quality_ceiling(uint8_t choice) {
    return choice == kQualityAuto ? 0 : std::min<uint8_t>(choice, 4);
}

bool quality_lowered(uint8_t quality, uint8_t choice) {
    return choice != kQualityAuto && quality > quality_ceiling(choice);
}

json::Json quality_state_json(uint8_t quality, uint8_t choice) {
    json::Json j = json::Json::object();
    j["quality"] = lower_preset_name(quality);
    j["choice"] = choice == kQualityAuto ? std::string("auto") : lower_preset_name(choice);
    j["lowered"] = quality_lowered(quality, choice);
    return j;
}

QualityController QualityController::create(std::shared_ptr<std::atomic<uint8_t>> quality,
                                            std::chrono::steady_clock::time_point now,
                                            std::shared_ptr<std::atomic<uint8_t>> choice) {
    QualityController c;
    // The cooldown starts at creation, so with the default of 3 s an evaluation before that
    // changes nothing.
    c.last_change = now;
    c.quality = std::move(quality);
    c.choice = std::move(choice);
    return c;
}

QualityReading quality_reading(uint64_t rtt_us, uint64_t captured, uint64_t encoded) {
    QualityReading r;
    r.rtt_ms = static_cast<double>(rtt_us) / 1000.0;
    if (captured != 0) {
        // Guards the unsigned subtraction, which would wrap to a huge loss if `encoded` were
        // ahead. 200 captured and 190 encoded give a loss of 0.05; 190 and 200 give 0.
        uint64_t missing = captured > encoded ? captured - encoded : 0;
        r.loss = static_cast<float>(missing) / static_cast<float>(captured);
    }
    return r;
}

std::optional<uint8_t> QualityController::evaluate(std::chrono::steady_clock::time_point now,
                                                   uint64_t rtt_us, uint64_t captured,
                                                   uint64_t encoded) {
    auto reading = quality_reading(rtt_us, captured, encoded);
    if (!auto_enabled) return std::nullopt;
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_change).count();
    float since_secs = static_cast<float>(since / 1'000'000'000) +
                       static_cast<float>(since % 1'000'000'000) / 1e9f;
    // Readings within the cooldown leave the streaks alone. With a round every 2 s, the one 2 s
    // after a change is skipped and the one at 4 s counts again.
    if (since_secs < cooldown_secs) return std::nullopt;

    uint8_t q = quality->load();
    const uint8_t ceiling = quality_ceiling(choice ? choice->load() : kQualityAuto);
    float rtt = static_cast<float>(reading.rtt_ms);
    // One high figure is enough for a bad reading, while a good one needs both to be low. A round
    // trip of 80 ms without loss is neither.
    bool bad = rtt > 150.0f || reading.loss > 0.05f;
    bool good = !bad && rtt < 50.0f && reading.loss < 0.01f;
    std::optional<uint8_t> changed;
    if (bad) {
        ++bad_streak;
        good_streak = 0;
        if (q <= 3 && bad_streak >= degrade_after) {
            changed = static_cast<uint8_t>(q + 1);
            // Cleared even if the exchange below fails, so a step that lost against a newly stored
            // preset has to be earned again from zero.
            bad_streak = 0;
        }
    } else if (good) {
        ++good_streak;
        bad_streak = 0;
        // As the ceiling is at least 0, this test also keeps the unsigned preset from wrapping
        // below 0.
        if (q > ceiling && good_streak >= improve_after) {
            changed = static_cast<uint8_t>(q - 1);
            good_streak = 0;
        }
    } else if (bad_streak > 0) {
        // A middling reading takes back one bad mark and leaves the good streak as it is: bad,
        // middling, bad counts 1, 0, 1 and moves nothing.
        --bad_streak;
    }
    // The person's choice stored since the load above wins over this step.
    if (changed && !quality->compare_exchange_strong(q, *changed)) changed.reset();
    if (changed) {
        last_change = now;
        auto preset = static_cast<codec::QualityPreset>(std::min<uint8_t>(*changed, 4));
        log::info(kSessionTarget, "auto quality adjusted",
                  {{"quality", std::string(codec::quality_preset_name(preset))},
                   {"rtt_ms", reading.rtt_ms},
                   {"loss", reading.loss}});
    }
    return changed;
}

void apply_test_quality_period(AutoQualityInputs& in) {
    const char* text = std::getenv("VUZERUDUZE_TEST_QUALITY_PERIOD_MS");
    if (!text || !*text) return;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // Trailing text such as "200ms" is refused as a whole. A plain 200 gives an interval of 200
    // ms, a first wait of 500 ms and a cooldown of 0.3 s; 2000 gives the default timings.
    if (*end != '\0' || ms < 10 || ms > 2000) return;
    in.interval = std::chrono::milliseconds(ms);
    in.first_wait = std::chrono::milliseconds(ms * 5 / 2);
    in.controller.cooldown_secs = static_cast<float>(ms) * 1.5f / 1000.0f;
}

async::Task<> adjust_quality(AutoQualityInputs in) {
    if (!in.now) in.now = [] { return std::chrono::steady_clock::now(); };
    auto first = async::sleep_for(in.first_wait);
    if (!co_await unless_stopped(std::move(first), in.stop)) co_return;
    for (;;) {
        auto nap = async::sleep_for(in.interval);
        if (!co_await unless_stopped(std::move(nap), in.stop)) co_return;
        // Loss is what the network cost: the pictures dropped on their way. Captures that a busy
        // encoder never took (a host short of processor time) and what the rate control left
        // out to hold the bitrate are no loss: a lower bitrate would not make the encoding any
        // cheaper. A link too slow for the preset shows in the round trip, its queue included.
        const uint64_t captured = in.metrics->frames_captured.load(std::memory_order_relaxed);
        // The two counters are loaded separately, so the lost count may be ahead of the captured
        // one; the cap keeps `captured - lost` from wrapping.
        const uint64_t lost =
            std::min(in.metrics->frames_lost.load(std::memory_order_relaxed), captured);
        auto moved = in.controller.evaluate(in.now(), in.rtt_us->load(std::memory_order_relaxed),
                                            captured, captured - lost);
        if (moved && in.on_change) in.on_change(*moved);
    }
}

}  // namespace vz::core
