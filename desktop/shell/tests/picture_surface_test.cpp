// Where the page asks the window to paint the pictures: the page's numbers become whole pixel
// boxes of the widget, and anything that is not a sound description paints nothing. The picture
// scaled to the box in bands at once is the picture scaled whole.
#include "desktop/shell/picture_surface.hpp"
#include "desktop/shell/tests/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vz::shell {
namespace {

TEST(SurfacePlace, BoxAndCoveredPartsBecomeWholePixelsOfTheWidget) {
    const std::vector<double> numbers{10.4, 59.5, 1280.2, 720.0, 600, 300, 32, 32, 1000, 0, 0, 5};
    auto place = surface_place_of(numbers, 1.0);
    ASSERT_TRUE(place);
    // Edges rounded as the engine places the canvas's pixels.
    EXPECT_EQ(place->box, (SurfaceRect{10, 60, 1281, 720}));
    // An empty part covers nothing and is left out.
    ASSERT_EQ(place->covered.size(), 1u);
    EXPECT_EQ(place->covered[0], (SurfaceRect{600, 300, 32, 32}));

    auto zoomed = surface_place_of({{100, 50, 200, 100}}, 1.5);
    ASSERT_TRUE(zoomed);
    EXPECT_EQ(zoomed->box, (SurfaceRect{150, 75, 300, 150}));
}

TEST(SurfacePlace, UnsoundDescriptionsPaintNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> bad{
        {},                   // nothing: the page paints
        {1, 2, 3},            // no whole box
        {0, 0, 100, 100, 5},  // a part cut short
        {0, 0, 0, 100},       // an empty box
        {0, 0, -10, 100},     // a negative size
        {nan, 0, 100, 100},   // not numbers
        {0, 0, inf, 100},
        {0, 0, 100, 100, 0, 0, nan, 10},
        {1e9, 0, 100, 100},  // far outside any window
        {0, 0, 100, 100, 0, 0, -5, 10},
    };
    for (const auto& numbers : bad)
        EXPECT_FALSE(surface_place_of(numbers, 1.0)) << "numbers: " << numbers.size();
    // More covered parts than a page ever has.
    std::vector<double> many{0, 0, 100, 100};
    for (int i = 0; i < 65; ++i) many.insert(many.end(), {1, 1, 2, 2});
    EXPECT_FALSE(surface_place_of(many, 1.0));
    many.resize(4 + 64 * 4);
    EXPECT_TRUE(surface_place_of(many, 1.0));
    // A zoom that is no zoom.
    EXPECT_FALSE(surface_place_of({{0, 0, 100, 100}}, 0));
    EXPECT_FALSE(surface_place_of({{0, 0, 100, 100}}, nan));
}

using testing::noise;

// A 1080p picture of noise (so that every band edge shows) scaled down to a box, as the window
// scales the pictures it paints: in bands by two and by three threads, whole and only a part of
// its rows and columns, the result is the same pixels as one scaling on the caller's thread, in
// BGRA, and nothing outside the part is touched.
TEST(ScalePictureRows, BandsAtOnceGiveThePicturesOneScalingGives) {
    const uint32_t w = 1920, h = 1080;
    const int bw = 1843, bh = 1001;
    const std::vector<uint8_t> rgba = noise(size_t(w) * h * 4, 99);
    std::vector<uint8_t> whole(size_t(bw) * bh * 4, 0);
    scale_picture_rows(rgba.data(), w, h, whole.data(), bw, bh, 0, 0, bw, bh, nullptr);
    // Red and blue trade places; a flat picture keeps its colour, within the filter's rounding.
    std::vector<uint8_t> flat(size_t(w) * h * 4);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 200, flat[i + 1] = 100, flat[i + 2] = 30, flat[i + 3] = 255;
    }
    std::vector<uint8_t> flat_box(size_t(bw) * bh * 4, 0);
    scale_picture_rows(flat.data(), w, h, flat_box.data(), bw, bh, 0, 0, bw, bh, nullptr);
    EXPECT_NEAR(flat_box[size_t(500) * bw * 4 + 40], 30, 2);
    EXPECT_NEAR(flat_box[size_t(500) * bw * 4 + 41], 100, 2);
    EXPECT_NEAR(flat_box[size_t(500) * bw * 4 + 42], 200, 2);

    for (unsigned extra : {1u, 2u}) {
        codec::RowWorkers workers(extra);
        struct Part {
            int x0, y0, x1, y1;
        };
        for (auto [x0, y0, x1, y1] :
             {Part{0, 0, bw, bh}, Part{0, 137, bw, 612}, Part{0, bh - 40, bw, bh},
              Part{611, 400, 923, 713}, Part{0, 0, 1, 1}, Part{bw - 37, 1, bw, 90}}) {
            SCOPED_TRACE(::testing::Message() << extra + 1 << " threads, columns " << x0 << " to "
                                              << x1 << ", rows " << y0 << " to " << y1);
            std::vector<uint8_t> banded(whole.size(), 0);
            scale_picture_rows(rgba.data(), w, h, banded.data(), bw, bh, x0, y0, x1, y1, &workers);
            size_t wrong = 0;
            for (int y = 0; y < bh; ++y)
                for (int x = 0; x < bw; ++x) {
                    const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                    const size_t at = (size_t(y) * bw + x) * 4;
                    for (int c = 0; c < 4; ++c)
                        if (banded[at + c] != (inside ? whole[at + c] : 0)) ++wrong;
                }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// A box of the picture's own size (a full-screen window on a screen of the host's size) shows
// the picture's pixels exactly, red and blue swapped, in the part asked for and nowhere else.
TEST(ScalePictureRows, ABoxOfThePicturesSizeTakesItsPixelsAsTheyAre) {
    const uint32_t w = 641, h = 363;
    const std::vector<uint8_t> rgba = noise(size_t(w) * h * 4, 7);
    codec::RowWorkers workers(2);
    struct Part {
        int x0, y0, x1, y1;
    };
    for (auto* pool : {static_cast<codec::RowWorkers*>(nullptr), &workers})
        for (auto [x0, y0, x1, y1] : {Part{0, 0, int(w), int(h)}, Part{100, 50, 333, 301},
                                      Part{int(w) - 1, int(h) - 1, int(w), int(h)}}) {
            SCOPED_TRACE(::testing::Message()
                         << (pool ? "3 threads" : "1 thread") << ", columns " << x0 << " to " << x1
                         << ", rows " << y0 << " to " << y1);
            std::vector<uint8_t> box(rgba.size(), 0);
            scale_picture_rows(rgba.data(), w, h, box.data(), int(w), int(h), x0, y0, x1, y1, pool);
            size_t wrong = 0;
            for (int y = 0; y < int(h); ++y)
                for (int x = 0; x < int(w); ++x) {
                    const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                    const size_t at = (size_t(y) * w + x) * 4;
                    const uint8_t want[4] = {rgba[at + 2], rgba[at + 1], rgba[at], rgba[at + 3]};
                    for (int c = 0; c < 4; ++c)
                        if (box[at + c] != (inside ? want[c] : 0)) ++wrong;
                }
            EXPECT_EQ(wrong, 0u);
        }
}

}  // namespace
}  // namespace vz::shell
