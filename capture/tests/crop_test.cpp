/*
 * Checks the clipping of window rectangles to a display through a table of positions, and the row
 * copying through a small frame whose pixel values reveal where each one came from.
 */
#include "capture/crop.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vz::capture {
namespace {

TEST(CropOnDisplay, Cases) {
    // The window's edges are in virtual-desktop coordinates while want is relative to the display:
    // with dx at -1280, a left edge of -1000 becomes 280.
    struct Case {
        const char* name;
        int32_t l, t, r, b, dx, dy;
        uint32_t dw, dh;
        std::optional<CropRect> want;
    } cases[] = {
        {"inside", 10, 20, 110, 70, 0, 0, 1920, 1080, CropRect{10, 20, 100, 50}},
        {"half off the left", -50, 10, 50, 60, 0, 0, 1920, 1080, CropRect{0, 10, 50, 50}},
        {"half off the bottom right", 1900, 1000, 2000, 1200, 0, 0, 1920, 1080,
         CropRect{1900, 1000, 20, 80}},
        {"display with an offset", 2000, 100, 2100, 200, 1920, 0, 1280, 1024,
         CropRect{80, 100, 100, 100}},
        {"display left of the primary", -1000, -10, -900, 90, -1280, 0, 1280, 1024,
         CropRect{280, 0, 100, 90}},
        {"on another display", 2000, 100, 2100, 200, 0, 0, 1920, 1080, std::nullopt},
        {"zero width", 10, 10, 10, 50, 0, 0, 1920, 1080, std::nullopt},
        {"far away", INT32_MIN, INT32_MIN, INT32_MIN + 5, INT32_MIN + 5, 100, 100, 1920, 1080,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crop_on_display(c.l, c.t, c.r, c.b, c.dx, c.dy, c.dw, c.dh), c.want);
    }
}

TEST(CropFrame, CopiesRowsFromPaddedStrideAndZeroesMissingRows) {
    // 4x3 display with a stride of 24 (8 bytes of padding per row); pixel value = row * 16 +
    // column.
    CapturedFrame display;
    // The padding keeps 0xEE, which no pixel value (0 to 35) equals, so padding copied by mistake
    // would show.
    std::vector<uint8_t> px(24 * 3, 0xEE);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) px[y * 24 + x * 4 + c] = static_cast<uint8_t>(y * 16 + x);
    display.data = SharedBuffer::copy_of(px);
    display.width = 4;
    display.height = 3;
    display.stride = 24;
    display.timestamp_us = 77;

    CapturedFrame f = crop_frame(display, CropRect{1, 1, 2, 2});
    EXPECT_EQ(f.width, 2u);
    EXPECT_EQ(f.height, 2u);
    EXPECT_EQ(f.stride, 8u);
    EXPECT_EQ(f.timestamp_us, 77u);
    ASSERT_EQ(f.data.size(), 16u);
    // The cut starts at byte 1 * 24 + 1 * 4 = 28, which is row 1, column 1, with the value 1 * 16
    // + 1 = 17.
    EXPECT_EQ(f.data.data()[0], 17);
    EXPECT_EQ(f.data.data()[4], 18);
    EXPECT_EQ(f.data.data()[8], 33);
    EXPECT_EQ(f.data.data()[12], 34);

    // A rectangle reaching past the buffer: the rows that do not fit come out zero.
    CapturedFrame g = crop_frame(display, CropRect{0, 2, 4, 2});
    // Display row 2 ends at byte 48 + 16 = 64 of 72 and is copied; the next would start at 72, so
    // it is zeroed.
    ASSERT_EQ(g.data.size(), 32u);
    EXPECT_EQ(g.data.data()[0], 32);
    for (size_t i = 16; i < 32; ++i) EXPECT_EQ(g.data.data()[i], 0);
}

}  // namespace
}  // namespace vz::capture
