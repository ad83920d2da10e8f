#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/host_pipeline.hpp"

using namespace vz::core;

// Which pictures the video sender holds until acknowledged. Each case is runs of pictures of one
// sealed size; in each run the large ones come first, and there are between `least` and `most`.
TEST(LargePictures, OnlyPicturesFarLargerThanTheRecentOnesAreHeld) {
    struct Run {
        size_t size;
        int count;
        int least, most;
    };
    struct Case {
        std::string name;
        std::vector<Run> runs;
    };
    const std::vector<Case> cases = {
        {"the first picture", {{1'000, 1, 1, 1}}},
        {"a key frame, then smaller pictures", {{200'000, 1, 1, 1}, {8'000, 30, 0, 0}}},
        {"steady small pictures", {{8'000, 30, 1, 1}}},
        {"one picture ten times the others",
         {{8'000, 30, 1, 1}, {80'000, 1, 1, 1}, {8'000, 10, 0, 0}}},
        {"two such pictures apart", {{8'000, 30, 1, 1}, {80'000, 1, 1, 1}, {8'000, 30, 0, 0},
                                     {80'000, 1, 1, 1}, {8'000, 5, 0, 0}}},
        {"pictures growing a tenth at a time",
         {{8'000, 20, 1, 1}, {8'800, 1, 0, 0}, {9'680, 1, 0, 0}, {10'648, 1, 0, 0}}},
        // A still screen, then motion: the mean catches up within a few pictures.
        {"a still screen, then motion", {{200, 40, 1, 1}, {20'000, 30, 1, 4}}},
    };
    for (const auto& c : cases) {
        LargePictures pictures;
        for (size_t r = 0; r < c.runs.size(); ++r) {
            const auto& run = c.runs[r];
            int large = 0;
            bool small_seen = false;
            for (int i = 0; i < run.count; ++i) {
                const bool held = pictures.leaves_once_acknowledged(run.size);
                if (held) {
                    EXPECT_FALSE(small_seen) << c.name << ", run " << r << ": picture " << i
                                             << " is held after one that was not";
                    ++large;
                } else {
                    small_seen = true;
                }
            }
            EXPECT_GE(large, run.least) << c.name << ", run " << r;
            EXPECT_LE(large, run.most) << c.name << ", run " << r;
        }
    }
}
