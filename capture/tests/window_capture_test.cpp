#include "capture/window_capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vz::capture {
namespace {

// A 100x80 display whose pixels hold their column in the first byte and `mark` in the second.
struct FakeDisplay : ScreenCapturer {
    bool has_frame = true;
    uint8_t mark = 0;
    CaptureResult<std::optional<CapturedFrame>> capture_frame() override {
        if (!has_frame) return std::nullopt;
        std::vector<uint8_t> px(100 * 4 * 80, 0);
        for (uint32_t y = 0; y < 80; ++y)
            for (uint32_t x = 0; x < 100; ++x) {
                px[(y * 100 + x) * 4] = static_cast<uint8_t>(x);
                px[(y * 100 + x) * 4 + 1] = mark;
            }
        return bgra_frame_of(px, 100, 80);
    }
    std::pair<uint32_t, uint32_t> dimensions() override { return {100, 80}; }
};

struct FakeWindow : WindowTracker {
    bool shown = true;
    std::optional<Rect> where;
    bool visible() override { return shown; }
    std::optional<Rect> rect() override { return where; }
};

DisplayInfo display_at(int32_t x, int32_t y, const char* name = "") {
    DisplayInfo d;
    d.name = name;
    d.x = x;
    d.y = y;
    d.width = 100;
    d.height = 80;
    return d;
}

struct Capturer {
    FakeDisplay* display = new FakeDisplay;
    FakeWindow* window = new FakeWindow;
    WindowCapturer capturer;
    // The display's top-left corner is at (1000, 0) of the virtual desktop; there is no other.
    Capturer()
        : capturer(std::unique_ptr<ScreenCapturer>(display), display_at(1000, 0), DisplaySource{},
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

TEST(WindowCapturer, ChoosesTheDisplayShowingMostOfTheWindow) {
    // Left at (0, 0), right at (100, 0), each 100x80.
    const std::vector<DisplayInfo> displays = {display_at(0, 0), display_at(100, 0)};
    struct Case {
        const char* name;
        WindowTracker::Rect where;
        std::optional<size_t> current;
        std::optional<size_t> chosen;
    };
    const Case cases[] = {
        {"wholly on the right", {110, 10, 150, 50}, 0, 1},
        {"mostly on the right", {90, 10, 150, 50}, 0, 1},
        {"mostly on the left", {50, 10, 110, 50}, 1, 0},
        {"even split keeps the current one", {80, 10, 120, 50}, 1, 1},
        {"even split without a current one takes the first", {80, 10, 120, 50}, std::nullopt, 0},
        {"past the right edge of the screen", {180, 10, 260, 50}, 0, 1},
        {"wholly off the screen", {300, 10, 340, 50}, 0, std::nullopt},
        {"far off, no wrap-around",
         {INT32_MIN, INT32_MIN, INT32_MIN + 5, INT32_MIN + 5},
         0,
         std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(display_for_window(k.where, displays, k.current), k.chosen);
    }
}

TEST(WindowCapturer, FollowsTheWindowToTheDisplayThatShowsIt) {
    FakeDisplay* first = new FakeDisplay;
    FakeWindow* window = new FakeWindow;
    std::vector<DisplayInfo> displays = {display_at(0, 0, "left"), display_at(100, 0, "right")};
    int listed = 0;
    std::vector<std::string> opened;
    DisplaySource source{
        [&]() -> CaptureResult<std::vector<DisplayInfo>> {
            ++listed;
            return displays;
        },
        [&](const DisplayInfo& d) -> CaptureResult<std::unique_ptr<ScreenCapturer>> {
            opened.push_back(d.name);
            if (d.name == "broken") return capture_fail(CaptureError::init_failed("no"));
            auto c = std::make_unique<FakeDisplay>();
            c->mark = static_cast<uint8_t>(opened.size());
            return std::unique_ptr<ScreenCapturer>(std::move(c));
        }};
    window->where = WindowTracker::Rect{10, 10, 50, 50};
    WindowCapturer c(std::unique_ptr<ScreenCapturer>(first), displays[0], source,
                     std::unique_ptr<WindowTracker>(window), "vuzeruduze_capture::test", 7);
    auto frame = c.capture_frame();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(listed, 0);  // wholly on its display: nothing to look for

    // Onto the right display, partly past its right edge: the part on it, cut from its frames.
    window->where = WindowTracker::Rect{170, 20, 230, 60};
    frame = c.capture_frame();
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_TRUE(*frame);
    EXPECT_EQ((*frame)->width, 30u);
    EXPECT_EQ((*frame)->height, 40u);
    EXPECT_EQ((*frame)->data.data()[0], 70);  // column 70 of the right display
    EXPECT_EQ((*frame)->data.data()[1], 1);   // the capturer opened for it
    EXPECT_EQ(c.display().name, "right");
    EXPECT_EQ(c.display().x, 100);
    EXPECT_EQ(opened, std::vector<std::string>{"right"});

    // Still there: the displays are not listed again for every frame.
    const int before = listed;
    ASSERT_TRUE(c.capture_frame());
    EXPECT_EQ(listed, before);

    // Wholly off every display: reported, and captured again once back on one.
    window->where = WindowTracker::Rect{500, 20, 560, 60};
    frame = c.capture_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(),
              CaptureError::capture_failed("window is outside the captured display"));
    window->where = WindowTracker::Rect{20, 20, 60, 60};
    frame = c.capture_frame();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(c.display().name, "left");
    EXPECT_EQ((*frame)->data.data()[0], 20);

    // A display that cannot be opened: the capturer stays where it was.
    displays[1].name = "broken";
    window->where = WindowTracker::Rect{120, 20, 160, 60};
    frame = c.capture_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(),
              CaptureError::capture_failed("window is outside the captured display"));
    EXPECT_EQ(c.display().name, "left");
}

}  // namespace
}  // namespace vz::capture
