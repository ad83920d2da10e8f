#include "capture/window_capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vz::capture {
namespace {

// A 100x80 display whose pixels hold their column in the first byte.
struct FakeDisplay : ScreenCapturer {
    bool has_frame = true;
    CaptureResult<std::optional<CapturedFrame>> capture_frame() override {
        if (!has_frame) return std::nullopt;
        std::vector<uint8_t> px(100 * 4 * 80, 0);
        for (uint32_t y = 0; y < 80; ++y)
            for (uint32_t x = 0; x < 100; ++x) px[(y * 100 + x) * 4] = static_cast<uint8_t>(x);
        CapturedFrame f;
        f.data = SharedBuffer::copy_of(px);
        f.width = 100;
        f.height = 80;
        f.stride = 400;
        return f;
    }
    std::pair<uint32_t, uint32_t> dimensions() override { return {100, 80}; }
};

struct FakeWindow : WindowTracker {
    bool shown = true;
    std::optional<Rect> where;
    bool visible() override { return shown; }
    std::optional<Rect> rect() override { return where; }
};

struct Capturer {
    FakeDisplay* display = new FakeDisplay;
    FakeWindow* window = new FakeWindow;
    WindowCapturer capturer;
    // The display's top-left corner is at (1000, 0) of the virtual desktop.
    Capturer()
        : capturer(std::unique_ptr<ScreenCapturer>(display), 1000, 0,
                   std::unique_ptr<WindowTracker>(window), "vuzeruduze_capture::test", 7) {}
};

TEST(WindowCapturer, CutsTheDisplayFrameToTheWindow) {
    Capturer c;
    c.window->where = WindowTracker::Rect{1010, 20, 1040, 60};
    EXPECT_EQ(c.capturer.dimensions(), (std::pair<uint32_t, uint32_t>{30, 40}));
    auto frame = c.capturer.capture_frame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->width, 30u);
    EXPECT_EQ((*frame)->height, 40u);
    EXPECT_EQ((*frame)->data.data()[0], 10);  // column 10 of the display

    // The window moves half off the display's left edge: the part on the display remains.
    c.window->where = WindowTracker::Rect{990, 0, 1005, 10};
    EXPECT_EQ(c.capturer.dimensions(), (std::pair<uint32_t, uint32_t>{5, 10}));

    // No new display picture: nothing, not an error.
    c.display->has_frame = false;
    frame = c.capturer.capture_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->has_value());
}

TEST(WindowCapturer, WindowsThatCannotBeCapturedEndTheCapture) {
    struct Case {
        const char* name;
        bool shown;
        std::optional<WindowTracker::Rect> where;
        const char* error;
    };
    const Case cases[] = {
        {"hidden", false, WindowTracker::Rect{1010, 20, 1040, 60},
         "target window is no longer visible"},
        {"closed", true, std::nullopt, "window no longer exists"},
        {"on another display", true, WindowTracker::Rect{10, 20, 40, 60},
         "window is outside the captured display"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Capturer c;
        c.window->shown = k.shown;
        c.window->where = k.where;
        auto frame = c.capturer.capture_frame();
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error(), CaptureError::capture_failed(k.error));
        if (k.shown) {
            EXPECT_EQ(c.capturer.dimensions(), (std::pair<uint32_t, uint32_t>{0, 0}));
        }
    }
}

}  // namespace
}  // namespace vz::capture
