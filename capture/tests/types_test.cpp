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

}  // namespace
}  // namespace vz::capture
