// The capture thread's pace against sources that draw at, below and above the capture rate, on a
// clock of its own: when each drawing is taken, and how many are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/host_pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using vz::core::CapturePace;
using Clock = CapturePace::Clock;

struct Taken {
    std::vector<std::chrono::microseconds> lag;  // behind the drawing, per drawing taken
    int pictures = 0;
};

// A source that finishes a drawing every `period`, starting at `first`, and a capture thread
// that looks for a change as soon as the pace allows and it is free, waits for the drawing,
// grabs it for `grab` and tells the pace when its look began.
Taken run(CapturePace& pace, Clock::time_point start, std::chrono::microseconds first,
          std::chrono::microseconds period, std::chrono::microseconds grab, int drawings) {
    Taken out;
    Clock::time_point free = start;  // when the capture thread is done with its last grab
    for (int n = 0; n < drawings; ++n) {
        const auto drawn = start + first + n * period;
        const auto look = std::max(free, pace.earliest());
        // A drawing not grabbed before the next one is done is overtaken by it.
        const auto grabbed = std::max(look, drawn);
        if (grabbed >= drawn + period) continue;
        out.lag.push_back(std::chrono::duration_cast<std::chrono::microseconds>(grabbed - drawn));
        ++out.pictures;
        pace.taken(look);
        free = grabbed + grab;
    }
    return out;
}

TEST(CapturePace, ASourceDrawingAtTheRateIsTakenAsSoonAsEachDrawingIsDone) {
    // The worst start: the first drawing is done just after a picture was taken, so the pace
    // first holds the capture back by most of an interval.
    const auto interval = 16'666us;
    for (auto grab : {0us, 3'500us, 8'000us}) {
        SCOPED_TRACE(grab.count());
        CapturePace pace(interval);
        const Clock::time_point start{1s};
        pace.taken(start);
        auto t = run(pace, start, 1us, 16'667us, grab, 600);
        ASSERT_GE(t.pictures, 590);
        // Within the first second the lag is gone for good.
        auto settled = std::vector(t.lag.begin() + 60, t.lag.end());
        EXPECT_EQ(*std::max_element(settled.begin(), settled.end()), 0us);
    }
}

TEST(CapturePace, AFasterSourceIsTakenAtNoMoreThanAlmostTheRate) {
    // 144 Hz drawn for 10 s against 60 fps: at most a twentieth more than 600 pictures.
    CapturePace pace(16'666us);
    const Clock::time_point start{1s};
    auto t = run(pace, start, 0us, 6'944us, 3'000us, 1440);
    EXPECT_GE(t.pictures, 600);
    EXPECT_LE(t.pictures, 632);
}

TEST(CapturePace, ASlowerSourceIsTakenWhole) {
    // 30 Hz against 60 fps: every drawing, none late.
    CapturePace pace(16'666us);
    const Clock::time_point start{1s};
    auto t = run(pace, start, 5'000us, 33'333us, 3'000us, 300);
    EXPECT_EQ(t.pictures, 300);
    EXPECT_EQ(*std::max_element(t.lag.begin(), t.lag.end()), 0us);
}

}  // namespace
