// Where the page asks the window to paint the pictures: the page's numbers become whole pixel
// boxes of the widget, and anything that is not a sound description paints nothing.
#include "desktop/shell/picture_surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
        {},                                  // nothing: the page paints
        {1, 2, 3},                           // no whole box
        {0, 0, 100, 100, 5},                 // a part cut short
        {0, 0, 0, 100},                      // an empty box
        {0, 0, -10, 100},                    // a negative size
        {nan, 0, 100, 100},                  // not numbers
        {0, 0, inf, 100},
        {0, 0, 100, 100, 0, 0, nan, 10},
        {1e9, 0, 100, 100},                  // far outside any window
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

}  // namespace
}  // namespace vz::shell
