#include "capture/types.hpp"

#include <gtest/gtest.h>

namespace vz::capture {
namespace {

TEST(CaptureError, Texts) {
    EXPECT_EQ(CaptureError::init_failed("x").text(), "capture initialization failed: x");
    EXPECT_EQ(CaptureError::capture_failed("access lost (display mode changed?)").text(),
              "frame capture failed: access lost (display mode changed?)");
    EXPECT_EQ(CaptureError::no_displays().text(), "no displays found");
    EXPECT_EQ(CaptureError::display_not_available(3).text(), "display not available: 3");
    EXPECT_EQ(CaptureError::platform_not_supported().text(), "platform not supported");
}

TEST(CursorShape, ValuesAndNames) {
    const std::pair<CursorShape, std::pair<int, const char*>> table[] = {
        {CursorShape::Default, {1, "Default"}},
        {CursorShape::Pointer, {2, "Pointer"}},
        {CursorShape::Text, {3, "Text"}},
        {CursorShape::Wait, {4, "Wait"}},
        {CursorShape::Crosshair, {5, "Crosshair"}},
        {CursorShape::Move, {6, "Move"}},
        {CursorShape::NotAllowed, {7, "NotAllowed"}},
        {CursorShape::ResizeNS, {8, "ResizeNS"}},
        {CursorShape::ResizeWE, {9, "ResizeWE"}},
        {CursorShape::ResizeNESW, {10, "ResizeNESW"}},
        {CursorShape::ResizeNWSE, {11, "ResizeNWSE"}},
    };
    for (auto [shape, v] : table) {
        EXPECT_EQ(static_cast<int>(shape), v.first);
        EXPECT_EQ(cursor_shape_name(shape), v.second);
    }
}

// A pooled buffer comes back only once no SharedBuffer made from it is left, and a change of
// size starts the pool afresh.
TEST(BufferPool, ReusesOnlyReleasedBuffers) {
    BufferPool pool(2);
    auto a = pool.take(64);
    const uint8_t* first = a.data();
    SharedBuffer held = std::move(a).freeze();
    auto b = pool.take(64);
    EXPECT_NE(b.data(), first);  // still held
    const uint8_t* second = b.data();
    SharedBuffer copy = held;  // a second share keeps it busy too
    held = SharedBuffer{};
    auto c = pool.take(64);
    EXPECT_NE(c.data(), first);
    EXPECT_NE(c.data(), second);  // b's builder still holds it
    EXPECT_EQ(pool.pooled(), 2u);  // c is a buffer of its own beyond the pool
    EXPECT_TRUE(pool.holds(first));
    EXPECT_TRUE(pool.holds(second));
    EXPECT_FALSE(pool.holds(c.data()));
    copy = SharedBuffer{};
    auto d = pool.take(64);
    EXPECT_EQ(d.data(), first);
    EXPECT_EQ(d.size(), 64u);
    auto e = pool.take(32);
    EXPECT_EQ(e.size(), 32u);
    EXPECT_EQ(pool.pooled(), 1u);
    EXPECT_FALSE(pool.holds(second));  // the pool of the old size is gone
    EXPECT_TRUE(pool.holds(e.data()));
}

}  // namespace
}  // namespace vz::capture
