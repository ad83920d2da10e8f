// Automatic quality against a fake clock: each reading is given with the time it is taken at.
#include <gtest/gtest.h>

#include <vector>

#include "core/auto_quality.hpp"

using namespace vz::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Reading {
    Clock::duration at;  // since the controller was made
    uint64_t rtt_us;
    uint64_t captured;
    uint64_t encoded;
    uint8_t quality_after;
    uint32_t bad_after;
    uint32_t good_after;
};

struct Case {
    const char* name;
    uint8_t start;
    std::vector<Reading> readings;
};

constexpr uint64_t kBadRtt = 200'000;   // 200 ms
constexpr uint64_t kGoodRtt = 10'000;   // 10 ms
constexpr uint64_t kNeutral = 100'000;  // 100 ms

TEST(AutoQuality, FollowsTheEdgeCases) {
    const Case cases[] = {
        {"two bad readings step down, the next one in the cooldown is ignored",
         1,
         {{7s, kBadRtt, 0, 0, 1, 1, 0},
          {9s, kBadRtt, 0, 0, 2, 0, 0},
          {11s, kBadRtt, 0, 0, 2, 0, 0}}},
        {"five good readings step up; a neutral one does not break the run",
         2,
         {{7s, kGoodRtt, 0, 0, 2, 0, 1},
          {9s, kGoodRtt, 0, 0, 2, 0, 2},
          {11s, kNeutral, 0, 0, 2, 0, 2},
          {13s, kGoodRtt, 0, 0, 2, 0, 3},
          {15s, kGoodRtt, 0, 0, 2, 0, 4},
          {17s, kGoodRtt, 0, 0, 1, 0, 0}}},
        {"a bad reading breaks a good run",
         2,
         {{7s, kGoodRtt, 0, 0, 2, 0, 1},
          {9s, kBadRtt, 0, 0, 2, 1, 0},
          {11s, kGoodRtt, 0, 0, 2, 0, 1}}},
        {"bad, neutral, bad: no change",
         1,
         {{7s, kBadRtt, 0, 0, 1, 1, 0},
          {9s, kNeutral, 0, 0, 1, 0, 0},
          {11s, kBadRtt, 0, 0, 1, 1, 0}}},
        {"at Emergency bad readings change nothing and the streak grows",
         4,
         {{7s, kBadRtt, 0, 0, 4, 1, 0},
          {9s, kBadRtt, 0, 0, 4, 2, 0},
          {11s, kBadRtt, 0, 0, 4, 3, 0}}},
        {"at Ultra good readings change nothing and the streak grows",
         0,
         {{7s, kGoodRtt, 0, 0, 0, 0, 1},
          {9s, kGoodRtt, 0, 0, 0, 0, 2},
          {21s, kGoodRtt, 0, 0, 0, 0, 3},
          {23s, kGoodRtt, 0, 0, 0, 0, 4},
          {25s, kGoodRtt, 0, 0, 0, 0, 5},
          {27s, kGoodRtt, 0, 0, 0, 0, 6}}},
        {"no measurement yet (rtt 0) with little loss is good", 3, {{7s, 0, 1000, 995, 3, 0, 1}}},
        {"no frames captured yet is no loss", 3, {{7s, 0, 0, 0, 3, 0, 1}}},
        {"loss above 5% is bad", 3, {{7s, 0, 100, 94, 3, 1, 0}}},
        {"more encoded than captured is no loss", 3, {{7s, 0, 100, 120, 3, 0, 1}}},
        {"exactly 150 ms and exactly 5% loss are not bad, and not good",
         3,
         {{7s, 150'000, 100, 95, 3, 0, 0}}},
        {"exactly 50 ms is not good", 3, {{7s, 50'000, 0, 0, 3, 0, 0}}},
        {"exactly 1% loss is not good", 3, {{7s, 0, 100, 99, 3, 0, 0}}},
        {"within the first 3 s nothing is evaluated", 1, {{2999ms, kBadRtt, 0, 0, 1, 0, 0}}},
    };
    for (const auto& c : cases) {
        auto t0 = Clock::time_point{} + 1000s;
        auto cell = std::make_shared<std::atomic<uint8_t>>(c.start);
        auto q = QualityController::create(cell, t0);
        int step = 0;
        for (const auto& r : c.readings) {
            q.evaluate(t0 + r.at, r.rtt_us, r.captured, r.encoded);
            EXPECT_EQ(cell->load(), r.quality_after) << c.name << ", reading " << step;
            EXPECT_EQ(q.bad_streak, r.bad_after) << c.name << ", reading " << step;
            EXPECT_EQ(q.good_streak, r.good_after) << c.name << ", reading " << step;
            ++step;
        }
    }
}

TEST(AutoQuality, AChangeBySetQualityIsTakenAsTheNewStart) {
    auto t0 = Clock::time_point{} + 1000s;
    auto cell = std::make_shared<std::atomic<uint8_t>>(1);
    auto q = QualityController::create(cell, t0);
    q.evaluate(t0 + 7s, kBadRtt, 0, 0);
    cell->store(3);  // the user's choice meanwhile
    EXPECT_EQ(q.evaluate(t0 + 9s, kBadRtt, 0, 0), std::optional<uint8_t>(4));
}

// A preset chosen by hand is the ceiling: the controller lowers it under a bad link and brings
// it back up to the chosen one, never above; automatic has no ceiling.
TEST(AutoQuality, AHandChosenPresetIsTheCeiling) {
    struct Step {
        Clock::duration at;
        uint64_t rtt_us;
        uint8_t quality_after;
    };
    struct Ceiling {
        const char* name;
        uint8_t choice;
        uint8_t start;
        std::vector<Step> steps;
    };
    const Ceiling cases[] = {
        {"Low stays Low on a good link",
         3,
         3,
         {{7s, kGoodRtt, 3},
          {9s, kGoodRtt, 3},
          {11s, kGoodRtt, 3},
          {13s, kGoodRtt, 3},
          {15s, kGoodRtt, 3},
          {17s, kGoodRtt, 3},
          {19s, kGoodRtt, 3},
          {61s, kGoodRtt, 3}}},
        {"Low falls to Emergency on a bad link and comes back to Low, no further",
         3,
         3,
         {{7s, kBadRtt, 3},
          {9s, kBadRtt, 4},
          {13s, kGoodRtt, 4},
          {15s, kGoodRtt, 4},
          {17s, kGoodRtt, 4},
          {19s, kGoodRtt, 4},
          {21s, kGoodRtt, 3},
          {25s, kGoodRtt, 3},
          {27s, kGoodRtt, 3},
          {29s, kGoodRtt, 3},
          {31s, kGoodRtt, 3},
          {33s, kGoodRtt, 3}}},
        {"High falls to Medium and climbs back to High, not to Ultra",
         1,
         1,
         {{7s, kBadRtt, 1},
          {9s, kBadRtt, 2},
          {13s, kGoodRtt, 2},
          {15s, kGoodRtt, 2},
          {17s, kGoodRtt, 2},
          {19s, kGoodRtt, 2},
          {21s, kGoodRtt, 1},
          {25s, kGoodRtt, 1},
          {27s, kGoodRtt, 1},
          {29s, kGoodRtt, 1},
          {31s, kGoodRtt, 1},
          {33s, kGoodRtt, 1}}},
        {"Ultra chosen by hand falls and climbs back to Ultra",
         0,
         0,
         {{7s, kBadRtt, 0},
          {9s, kBadRtt, 1},
          {13s, kGoodRtt, 1},
          {15s, kGoodRtt, 1},
          {17s, kGoodRtt, 1},
          {19s, kGoodRtt, 1},
          {21s, kGoodRtt, 0}}},
        {"Emergency chosen by hand never rises",
         4,
         4,
         {{7s, kGoodRtt, 4},
          {9s, kGoodRtt, 4},
          {11s, kGoodRtt, 4},
          {13s, kGoodRtt, 4},
          {15s, kGoodRtt, 4},
          {17s, kGoodRtt, 4}}},
        {"automatic climbs from High to Ultra",
         kQualityAuto,
         1,
         {{7s, kGoodRtt, 1},
          {9s, kGoodRtt, 1},
          {11s, kGoodRtt, 1},
          {13s, kGoodRtt, 1},
          {15s, kGoodRtt, 0}}},
        {"automatic from Low climbs past Low",
         kQualityAuto,
         3,
         {{7s, kGoodRtt, 3},
          {9s, kGoodRtt, 3},
          {11s, kGoodRtt, 3},
          {13s, kGoodRtt, 3},
          {15s, kGoodRtt, 2},
          {19s, kGoodRtt, 2},
          {21s, kGoodRtt, 2},
          {23s, kGoodRtt, 2},
          {25s, kGoodRtt, 2},
          {27s, kGoodRtt, 1}}},
    };
    for (const auto& c : cases) {
        auto t0 = Clock::time_point{} + 1000s;
        auto cell = std::make_shared<std::atomic<uint8_t>>(c.start);
        auto choice = std::make_shared<std::atomic<uint8_t>>(c.choice);
        auto q = QualityController::create(cell, t0, choice);
        int step = 0;
        for (const auto& r : c.steps) {
            q.evaluate(t0 + r.at, r.rtt_us, 0, 0);
            EXPECT_EQ(cell->load(), r.quality_after) << c.name << ", reading " << step;
            ++step;
        }
    }
}

// A choice made while the controller is at work holds: a run of good readings that was about to
// raise the preset raises nothing once the person has chosen the preset in effect.
TEST(AutoQuality, TheChoiceMadeMeanwhileHolds) {
    auto t0 = Clock::time_point{} + 1000s;
    auto cell = std::make_shared<std::atomic<uint8_t>>(2);
    auto choice = std::make_shared<std::atomic<uint8_t>>(kQualityAuto);
    auto q = QualityController::create(cell, t0, choice);
    for (int i = 0; i < 4; ++i) q.evaluate(t0 + std::chrono::seconds(7 + 2 * i), kGoodRtt, 0, 0);
    choice->store(3);
    cell->store(3);
    EXPECT_EQ(q.evaluate(t0 + 15s, kGoodRtt, 0, 0), std::nullopt);
    EXPECT_EQ(cell->load(), 3);
}

TEST(AutoQuality, TheStateShownSaysWhatIsInEffect) {
    struct Shown {
        uint8_t quality, choice;
        const char* json;
    };
    const Shown cases[] = {
        {1, kQualityAuto, R"({"quality":"high","choice":"auto","lowered":false})"},
        {0, kQualityAuto, R"({"quality":"ultra","choice":"auto","lowered":false})"},
        {4, kQualityAuto, R"({"quality":"emergency","choice":"auto","lowered":false})"},
        {3, 3, R"({"quality":"low","choice":"low","lowered":false})"},
        {4, 3, R"({"quality":"emergency","choice":"low","lowered":true})"},
        {2, 1, R"({"quality":"medium","choice":"high","lowered":true})"},
        {0, 0, R"({"quality":"ultra","choice":"ultra","lowered":false})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vz::json::dump_compact(quality_state_json(c.quality, c.choice)), c.json);
}

TEST(AutoQuality, DisabledControllerNeverChanges) {
    auto t0 = Clock::time_point{} + 1000s;
    auto cell = std::make_shared<std::atomic<uint8_t>>(1);
    auto q = QualityController::create(cell, t0);
    q.auto_enabled = false;
    for (int i = 0; i < 5; ++i) q.evaluate(t0 + std::chrono::seconds(7 + 2 * i), kBadRtt, 0, 0);
    EXPECT_EQ(cell->load(), 1);
    EXPECT_EQ(q.bad_streak, 0u);
}

// The preset that adjust_quality reaches from `start` after twenty readings two seconds apart,
// with the pipeline's counters as given and a good round trip.
uint8_t preset_after_readings(uint8_t start, uint64_t captured, uint64_t encoded, uint64_t skipped,
                              uint64_t lost) {
    auto t0 = Clock::time_point{} + 1000s;
    auto cell = std::make_shared<std::atomic<uint8_t>>(start);
    auto metrics = PipelineMetrics::create();
    metrics->frames_captured = captured;
    metrics->frames_encoded = encoded;
    metrics->frames_skipped = skipped;
    metrics->frames_lost = lost;
    vz::async::StopSource stop;
    int evaluations = 0;
    AutoQualityInputs in{QualityController::create(cell, t0),
                         std::make_shared<std::atomic<uint64_t>>(kGoodRtt), metrics,
                         SessionStopSignal::from_token(stop.token()),
                         [&] {
                             // Each evaluation two seconds after the one before; twenty in all.
                             if (++evaluations == 20) stop.request_stop();
                             return t0 + std::chrono::seconds(5 + 2 * evaluations);
                         },
                         0s,
                         1ms,
                         {}};
    vz::async::block_on(vz::async::Runtime::shared().executor(), adjust_quality(std::move(in)));
    return cell->load();
}

// Pictures the encoder's rate control leaves out to hold the bitrate are no loss: a session whose
// encoder keeps up, with half its pictures skipped that way and a good round trip, climbs to Ultra
// (it would fall to Emergency if the skips counted as pictures the encoder never turned out).
TEST(AutoQuality, RateControlSkipsAreNotLoss) {
    EXPECT_EQ(preset_after_readings(2, 1000, 500, 500, 0), 0);
}

// A host short of processor time captures more pictures than it encodes: that is no loss on the
// network, and a lower preset would not make the encoding cheaper, so the quality does not fall.
// What the network costs (pictures dropped on their way) still lowers it.
TEST(AutoQuality, OnlyWhatTheNetworkCostsIsLoss) {
    struct Counts {
        const char* name;
        uint64_t captured, encoded, skipped, lost;
        bool falls;
    };
    const Counts cases[] = {
        // Two busy cores: 55 captures a second, 47 encoded (counts of a measured session).
        {"busy host: 55 captured, 47 encoded a second", 5500, 4700, 0, 0, false},
        {"busy host whose encoder took only half", 1000, 500, 0, 0, false},
        {"busy host with rate-control skips", 1000, 600, 100, 0, false},
        {"a tenth of the pictures dropped on the way", 1000, 1000, 0, 100, true},
        {"a busy host that also drops pictures on the way", 1000, 700, 0, 100, true},
        {"a few pictures dropped, under the threshold", 1000, 1000, 0, 5, false},
    };
    for (const Counts& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t after = preset_after_readings(1, c.captured, c.encoded, c.skipped, c.lost);
        if (c.falls)
            EXPECT_GT(after, 1);
        else
            EXPECT_LE(after, 1);
    }
}

}  // namespace
