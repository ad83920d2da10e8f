// The X11 backend against a private Xvfb server.
#include <gtest/gtest.h>
// After gtest: X.h defines names (None, Bool, CursorShape) that clash with C++ code.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#undef CursorShape

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/tests/x11_test_window.hpp"
#include "capture/x11/cursor.hpp"
#include "capture/x11/display_capturer.hpp"
#include "tests/support/process.hpp"

namespace vz::capture {
namespace {

using vz::capture::testing::TestWindow;

class X11Capture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xvfb_ = new vz::testing::XvfbServer(1280, 720);
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    static void paint_root(const char* colour) {
        int status = 0;
        vz::testing::run_capture(
            "DISPLAY=" + xvfb_->display() + " xsetroot -solid '" + colour + "'", &status);
        ASSERT_EQ(status, 0);
    }
    static const uint8_t* pixel(const CapturedFrame& f, uint32_t x, uint32_t y) {
        return f.data.data() + static_cast<size_t>(y) * f.stride + x * 4;
    }
    // Frames until one arrives (the first call after a change may still see the old picture).
    static CapturedFrame next_frame(ScreenCapturer& c) {
        for (int i = 0; i < 20; ++i) {
            auto r = c.capture_frame();
            EXPECT_TRUE(r) << r.error().text();
            if (r && *r) return std::move(**r);
        }
        ADD_FAILURE() << "no frame";
        return {};
    }
    static vz::testing::XvfbServer* xvfb_;
};
vz::testing::XvfbServer* X11Capture::xvfb_ = nullptr;

TEST_F(X11Capture, ListsTheScreenAsOnePrimaryDisplay) {
    auto displays = enumerate_displays();
    ASSERT_TRUE(displays) << displays.error().text();
    ASSERT_EQ(displays->size(), 1u);
    const DisplayInfo& d = displays->front();
    EXPECT_EQ(d.index, 0u);
    EXPECT_EQ(d.output_index, 0u);
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.width, 1280u);
    EXPECT_EQ(d.height, 720u);
    EXPECT_TRUE(d.is_primary);
    EXPECT_FALSE(d.name.empty());
}

TEST_F(X11Capture, DisplayFramesAreBgraAndAStillScreenGivesNothing) {
    paint_root("#3366cc");
    auto cap = create_display_capturer(std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    EXPECT_EQ((*cap)->dimensions(), (std::pair<uint32_t, uint32_t>{1280, 720}));
    CapturedFrame f = next_frame(**cap);
    ASSERT_EQ(f.width, 1280u);
    ASSERT_EQ(f.height, 720u);
    EXPECT_GE(f.stride, 1280u * 4);
    EXPECT_EQ(f.data.size(), static_cast<size_t>(f.stride) * f.height);
    EXPECT_EQ(f.format, PixelFormat::Bgra8);
    const uint8_t* p = pixel(f, 640, 360);
    EXPECT_EQ(p[0], 0xcc);
    EXPECT_EQ(p[1], 0x66);
    EXPECT_EQ(p[2], 0x33);
    EXPECT_EQ(p[3], 0xff);

    // Nothing changes: nothing comes back, within about the 100 ms wait.
    auto t0 = std::chrono::steady_clock::now();
    auto still = (*cap)->capture_frame();
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_FALSE(still->has_value());
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    paint_root("#10e020");
    CapturedFrame g = next_frame(**cap);
    const uint8_t* q = pixel(g, 10, 700);
    EXPECT_EQ(q[0], 0x20);
    EXPECT_EQ(q[1], 0xe0);
    EXPECT_EQ(q[2], 0x10);
    EXPECT_GT(g.timestamp_us, f.timestamp_us);
}

// Each frame is numbered and names the rows that changed since the one before; the first frame
// names none (the whole picture is new).
TEST_F(X11Capture, FramesNameTheRowsThatChangedSinceTheFrameBefore) {
    paint_root("#202020");
    auto cap = create_display_capturer(std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    CapturedFrame first = next_frame(**cap);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.changed_from, 0u);
    EXPECT_EQ(first.changed_to, UINT32_MAX);

    Display* d = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    struct Band {
        int x, y, w, h;
    };
    uint64_t sequence = first.sequence;
    // A band in the middle, one row at the top, one at the bottom, two bands apart (wider than
    // half the screen between them), two close ones.
    for (const auto& bands :
         std::vector<std::vector<Band>>{{{300, 200, 50, 60}},
                                        {{0, 0, 1280, 1}},
                                        {{10, 719, 5, 1}},
                                        {{5, 101, 5, 3}, {700, 400, 2, 9}},
                                        {{1200, 30, 80, 2}, {1000, 35, 9, 9}}}) {
        static unsigned long colour = 0x102030;
        colour += 0x203010;
        XSetForeground(d, gc, colour & 0xffffff);
        int top = 720, bottom = 0, left = 1280, right = 0;
        for (const Band& b : bands) {
            XFillRectangle(d, root, gc, b.x, b.y, static_cast<unsigned>(b.w),
                           static_cast<unsigned>(b.h));
            top = std::min(top, b.y);
            bottom = std::max(bottom, b.y + b.h);
            left = std::min(left, b.x);
            right = std::max(right, b.x + b.w);
        }
        if (right - left > 640) left = 0, right = 1280;
        XSync(d, False);
        CapturedFrame f = next_frame(**cap);
        SCOPED_TRACE(::testing::Message() << "rows " << top << " to " << bottom);
        EXPECT_EQ(f.sequence, ++sequence);
        EXPECT_EQ(f.changed_from, static_cast<uint32_t>(top));
        EXPECT_EQ(f.changed_to, static_cast<uint32_t>(bottom));
        EXPECT_EQ(f.changed_left, static_cast<uint32_t>(left));
        EXPECT_EQ(f.changed_right, static_cast<uint32_t>(right));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

// Changes of a few rows each, at different places, now and then a tall one or the whole screen,
// some inside a redraw of the whole screen that changes nothing else, with the frames handed back
// in a different order each time (some kept for many frames, as a slow encoder keeps them): every
// frame shows the whole screen as it is, each change where it was drawn and every other pixel as
// before, and a redraw that changes nothing gives no frame.
TEST_F(X11Capture, SmallChangesGiveWholeFramesWhateverFramesAreStillHeld) {
    paint_root("#405060");
    auto cap = create_display_capturer(std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    const uint32_t w = 1280, h = 720;
    std::vector<uint32_t> screen(static_cast<size_t>(w) * h, 0x405060);
    std::deque<CapturedFrame> held;
    CapturedFrame first = next_frame(**cap);
    CapturedFrame kept_long = first;  // held over many frames, then let go

    Display* d = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    uint32_t seed = 7;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // The screen copied onto itself: drawing over all of it that changes no pixel.
    auto redraw_all = [&] {
        XCopyArea(d, root, root, gc, 0, 0, w, h, 0, 0);
        XSync(d, False);
    };
    for (int i = 0; i < 40; ++i) {
        // Now and then the whole screen, or a tall part as wide as most of it (grabbed in
        // bands), or a small change within a redraw of the whole screen.
        const bool whole = i % 7 == 2;
        const bool tall = i % 7 == 5;
        const bool within_redraw = i % 5 == 1;
        const int rw = whole  ? int(w)
                       : tall ? 700 + static_cast<int>(next(580))
                              : 1 + static_cast<int>(next(300));
        const int rh = whole  ? int(h)
                       : tall ? 256 + static_cast<int>(next(465))
                              : 1 + static_cast<int>(next(120));
        const int rx = whole ? 0 : static_cast<int>(next(w + 1 - static_cast<uint32_t>(rw)));
        const int ry = whole ? 0 : static_cast<int>(next(h + 1 - static_cast<uint32_t>(rh)));
        const uint32_t colour = 0x101010u * static_cast<uint32_t>(i % 15 + 1) ^ 0x00a05a;
        if (within_redraw) XCopyArea(d, root, root, gc, 0, 0, w, h, 0, 0);
        XSetForeground(d, gc, colour);
        XFillRectangle(d, root, gc, rx, ry, static_cast<unsigned>(rw), static_cast<unsigned>(rh));
        XSync(d, False);
        for (int y = ry; y < ry + rh; ++y)
            for (int x = rx; x < rx + rw; ++x) screen[static_cast<size_t>(y) * w + x] = colour;

        CapturedFrame f = next_frame(**cap);
        SCOPED_TRACE(::testing::Message()
                     << "change " << i << ": " << rw << "x" << rh << "+" << rx << "+" << ry);
        ASSERT_EQ(f.width, w);
        ASSERT_EQ(f.height, h);
        EXPECT_EQ(f.changed_from, static_cast<uint32_t>(ry));
        EXPECT_EQ(f.changed_to, static_cast<uint32_t>(ry + rh));
        // Drawing narrower than half the screen: only its own columns; else whole rows.
        const bool rows = within_redraw || rw > int(w) / 2;
        EXPECT_EQ(f.changed_left, rows ? 0u : static_cast<uint32_t>(rx));
        EXPECT_EQ(f.changed_right, rows ? w : static_cast<uint32_t>(rx + rw));
        size_t wrong = 0;
        uint32_t wrong_x = 0, wrong_y = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = pixel(f, x, y);
                const uint32_t want = screen[static_cast<size_t>(y) * w + x];
                if (p[0] != (want & 0xff) || p[1] != ((want >> 8) & 0xff) ||
                    p[2] != ((want >> 16) & 0xff) || p[3] != 0xff) {
                    if (wrong++ == 0) {
                        wrong_x = x;
                        wrong_y = y;
                    }
                }
            }
        EXPECT_EQ(wrong, 0u) << "first wrong pixel at " << wrong_x << "," << wrong_y;
        // Frames let go in an order that changes: none, one or two of the held ones.
        held.push_back(std::move(f));
        for (uint32_t drop = next(3); drop > 0 && !held.empty(); --drop) held.pop_front();
        if (i == 20) kept_long = CapturedFrame{};
        // A still moment: the buffers let go are brought up to this frame meanwhile.
        if (i % 3 == 0) {
            if (i % 2 == 0) redraw_all();
            auto still = (*cap)->capture_frame();
            ASSERT_TRUE(still) << still.error().text();
            EXPECT_FALSE(*still);
        }
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

// A shared window under another one still gives its own picture, and its drawing while covered
// comes through as a change; the parts of the screen around it do not matter.
TEST_F(X11Capture, ACoveredWindowGivesItsOwnPicture) {
    paint_root("#000000");
    TestWindow win(xvfb_->display(), "vz covered window", 200, 100, 240, 160, 0xff0000);
    auto cap = create_window_capturer(static_cast<int64_t>(win.id()), std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    TestWindow cover(xvfb_->display(), "vz cover", 0, 0, 1280, 720, 0x0000ff);
    XRaiseWindow(cover.dpy(), cover.id());
    XSync(cover.dpy(), False);
    auto centre = [&](const CapturedFrame& f) {
        const uint8_t* p = pixel(f, f.width / 2, f.height / 2);
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    CapturedFrame f = next_frame(**cap);
    ASSERT_EQ(f.width, 240u);
    EXPECT_EQ(centre(f), 0xff0000u);
    // Repainted while covered: the next frame shows it.
    XSetWindowBackground(win.dpy(), win.id(), 0x00ff00);
    XClearWindow(win.dpy(), win.id());
    XSync(win.dpy(), False);
    CapturedFrame g = next_frame(**cap);
    EXPECT_EQ(centre(g), 0x00ff00u);
}

TEST_F(X11Capture, UnknownOutputIsNotAvailable) {
    DisplayInfo d;
    d.output_index = 3;
    auto cap = create_display_capturer(d);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().text(), "display not available: 3");
}

TEST_F(X11Capture, WindowIsListedAndCroppedToItsSize) {
    paint_root("#000000");
    TestWindow win(xvfb_->display(), "vz capture test \xE2\x9C\x93", 100, 50, 300, 200, 0xff8000);
    auto windows = enumerate_windows();
    ASSERT_TRUE(windows) << windows.error().text();
    const WindowInfo* mine = nullptr;
    for (const auto& w : *windows)
        if (w.handle == static_cast<int64_t>(win.id())) mine = &w;
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->title, "vz capture test \xE2\x9C\x93");
    EXPECT_EQ(mine->process_name, program_invocation_short_name);
    EXPECT_EQ(mine->width, 300u);
    EXPECT_EQ(mine->height, 200u);

    auto cap = create_window_capturer(mine->handle, std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    EXPECT_EQ((*cap)->dimensions(), (std::pair<uint32_t, uint32_t>{300, 200}));
    CapturedFrame f = next_frame(**cap);
    ASSERT_EQ(f.width, 300u);
    ASSERT_EQ(f.height, 200u);
    EXPECT_EQ(f.stride, 1200u);
    ASSERT_EQ(f.data.size(), 300u * 200 * 4);
    for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {299, 199}, {150, 100}}) {
        const uint8_t* p = pixel(f, x, y);
        EXPECT_EQ(p[0], 0x00);
        EXPECT_EQ(p[1], 0x80);
        EXPECT_EQ(p[2], 0xff);
    }

    // Half off the left edge: only the visible part is captured.
    win.move(-100, 50);
    EXPECT_EQ((*cap)->dimensions(), (std::pair<uint32_t, uint32_t>{200, 200}));
    CapturedFrame g = next_frame(**cap);
    EXPECT_EQ(g.width, 200u);

    // Entirely off the display.
    win.move(5000, 50);
    auto off = (*cap)->capture_frame();
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().text(), "frame capture failed: window is outside the captured display");
    EXPECT_EQ((*cap)->dimensions(), (std::pair<uint32_t, uint32_t>{0, 0}));
    win.move(100, 50);

    // Hidden, shown again, then closed.
    win.unmap();
    auto hidden = (*cap)->capture_frame();
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().text(), "frame capture failed: target window is no longer visible");
    auto again = create_window_capturer(mine->handle, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "capture initialization failed: window is not visible");
    win.map();
    auto shown = (*cap)->capture_frame();
    ASSERT_TRUE(shown) << shown.error().text();
    win.destroy();
    auto closed = (*cap)->capture_frame();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "frame capture failed: target window is no longer visible");
}

TEST_F(X11Capture, SystemTitlesAreSkippedAndTheProcessIsFoundWithoutItsPidProperty) {
    TestWindow program_manager(xvfb_->display(), "Program Manager", 10, 10, 50, 50, 0x123456);
    TestWindow input(xvfb_->display(), "Windows Input Experience", 20, 20, 50, 50, 0x123456);
    TestWindow quiet(xvfb_->display(), "vz without pid", 30, 30, 50, 50, 0x123456);
    XDeleteProperty(quiet.dpy(), quiet.id(), XInternAtom(quiet.dpy(), "_NET_WM_PID", False));
    XSync(quiet.dpy(), False);
    auto windows = enumerate_windows();
    ASSERT_TRUE(windows) << windows.error().text();
    const WindowInfo* found = nullptr;
    for (const auto& w : *windows) {
        EXPECT_NE(w.handle, static_cast<int64_t>(program_manager.id()));
        EXPECT_NE(w.handle, static_cast<int64_t>(input.id()));
        if (w.handle == static_cast<int64_t>(quiet.id())) found = &w;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->process_name, program_invocation_short_name);
}

TEST_F(X11Capture, HiddenAndMinimisedAndUntitledWindowsAreNotListed) {
    TestWindow hidden(xvfb_->display(), "vz hidden", 10, 10, 50, 50, 0x123456);
    hidden.unmap();
    auto windows = enumerate_windows();
    ASSERT_TRUE(windows);
    for (const auto& w : *windows) EXPECT_NE(w.handle, static_cast<int64_t>(hidden.id()));
}

// With a window manager the list comes from its client list, and minimised clients are left out.
TEST_F(X11Capture, WindowManagerClientListIsUsed) {
    TestWindow listed(xvfb_->display(), "vz listed", 10, 10, 60, 40, 0x112233);
    TestWindow minimised(xvfb_->display(), "vz minimised", 20, 20, 60, 40, 0x445566);
    TestWindow unmanaged(xvfb_->display(), "vz unmanaged", 30, 30, 60, 40, 0x778899);
    Display* d = listed.dpy();
    Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    XChangeProperty(d, minimised.id(), XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&hidden), 1);
    long clients[] = {static_cast<long>(listed.id()), static_cast<long>(minimised.id())};
    Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    XChangeProperty(d, DefaultRootWindow(d), client_list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(clients), 2);
    XSync(d, False);

    auto windows = enumerate_windows();
    XDeleteProperty(d, DefaultRootWindow(d), client_list);
    XSync(d, False);
    ASSERT_TRUE(windows) << windows.error().text();
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ(windows->front().handle, static_cast<int64_t>(listed.id()));
    EXPECT_EQ(windows->front().title, "vz listed");

    // Without the client list, the root's named children are listed again (still without the
    // minimised one), top of the stack first.
    auto fallback = enumerate_windows();
    ASSERT_TRUE(fallback);
    ASSERT_EQ(fallback->size(), 2u);
    EXPECT_EQ(fallback->back().handle, static_cast<int64_t>(listed.id()));
    EXPECT_EQ(fallback->front().handle, static_cast<int64_t>(unmanaged.id()));
}

TEST_F(X11Capture, CursorPositionShapeAndVisibility) {
    TestWindow win(xvfb_->display(), "vz cursor", 200, 100, 200, 200, 0xffffff);
    Display* d = win.dpy();
    Cursor text = XCreateFontCursor(d, XC_xterm);
    XFixesSetCursorName(d, text, "xterm");
    XDefineCursor(d, win.id(), text);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 250, 150);
    XSync(d, False);

    auto sampler = x11::X11CursorSampler::create();
    ASSERT_TRUE(sampler) << sampler.error().text();
    auto s = (*sampler)->sample();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->x, 250);
    EXPECT_EQ(s->y, 150);
    EXPECT_TRUE(s->visible);
    EXPECT_EQ(s->shape, CursorShape::Text);

    // An empty pointer image counts as hidden, and a hidden pointer is always Default.
    Pixmap empty = XCreatePixmap(d, win.id(), 1, 1, 1);
    XColor black{};
    Cursor blank = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
    XFixesSetCursorName(d, blank, "xterm");
    XDefineCursor(d, win.id(), blank);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 260, 160);
    XSync(d, False);
    auto h = (*sampler)->sample();
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->x, 260);
    EXPECT_FALSE(h->visible);
    EXPECT_EQ(h->shape, CursorShape::Default);
    XFreeCursor(d, blank);
    XFreeCursor(d, text);
    XFreePixmap(d, empty);
}

// A still pointer gives no sign of change; a new cursor image and a pointer move each give one.
TEST_F(X11Capture, CursorWaitEndsOnImageChangeAndMotion) {
    TestWindow win(xvfb_->display(), "vz cursor wait", 100, 100, 300, 300, 0xffffff);
    Display* d = win.dpy();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 200);
    XSync(d, False);
    auto sampler = x11::X11CursorSampler::create();
    ASSERT_TRUE(sampler) << sampler.error().text();
    ASSERT_TRUE((*sampler)->sample());
    // Whatever happened before settles; then a still pointer waits out the limit.
    for (int i = 0; i < 50 && (*sampler)->wait_for_change(std::chrono::milliseconds(50)); ++i) {
    }
    EXPECT_FALSE((*sampler)->wait_for_change(std::chrono::milliseconds(100)));

    Cursor hand = XCreateFontCursor(d, XC_hand2);
    XFixesSetCursorName(d, hand, "hand2");

    struct Step {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"cursor image", [&] { XDefineCursor(d, win.id(), hand); }},
        // As injected input moves it (a warp raises no motion event; the session's cursor
        // thread looks at a still pointer now and then for that).
        {"pointer motion", [&] { XTestFakeMotionEvent(d, -1, 220, 230, CurrentTime); }},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        XSync(d, False);
        // Generous: only a guard against a wait that never ends.
        EXPECT_TRUE((*sampler)->wait_for_change(std::chrono::seconds(10)));
        while ((*sampler)->wait_for_change(std::chrono::milliseconds(50))) {
        }
    }
    auto s = (*sampler)->sample();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->x, 220);
    EXPECT_EQ(s->y, 230);
    EXPECT_EQ(s->shape, CursorShape::Pointer);
    XFreeCursor(d, hand);
}

// Two virtual monitors side by side: the right one is listed with its offset, is not primary,
// and its frames and window crops are relative to its own corner.
TEST_F(X11Capture, ZY_SecondMonitorHasItsOwnOriginAndASharedWindowShowsOnAnyMonitor) {
    int status = 0;
    auto out = vz::testing::run_capture(
        "DISPLAY=" + xvfb_->display() +
            " xrandr --setmonitor VZ-LEFT 640/100x720/100+0+0 none && DISPLAY=" + xvfb_->display() +
            " xrandr --setmonitor VZ-RIGHT 640/100x720/100+640+0 none 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    paint_root("#000000");
    TestWindow win(xvfb_->display(), "vz right", 700, 100, 100, 80, 0x20c040);

    auto displays = enumerate_displays();
    ASSERT_TRUE(displays) << displays.error().text();
    std::optional<DisplayInfo> right;
    for (size_t i = 0; i < displays->size(); ++i) {
        const auto& d = (*displays)[i];
        EXPECT_EQ(d.index, i);
        EXPECT_EQ(d.is_primary, d.x == 0 && d.y == 0);
        if (d.name == "VZ-RIGHT") right = d;
    }
    ASSERT_TRUE(right);
    EXPECT_EQ(right->x, 640);
    EXPECT_EQ(right->width, 640u);
    EXPECT_FALSE(right->is_primary);

    auto cap = create_display_capturer(right);
    ASSERT_TRUE(cap) << cap.error().text();
    EXPECT_EQ((*cap)->dimensions(), (std::pair<uint32_t, uint32_t>{640, 720}));
    CapturedFrame f = next_frame(**cap);
    const uint8_t* p = pixel(f, 60 + 50, 100 + 40);  // the window's centre, relative to the monitor
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(p[1], 0xc0);
    EXPECT_EQ(p[2], 0x20);

    // The window is shared wherever it is on the screen: on either monitor, across both, and its
    // visible part past the screen's edge; only wholly off the screen is it outside.
    auto wcap = create_window_capturer(static_cast<int64_t>(win.id()), right);
    ASSERT_TRUE(wcap) << wcap.error().text();
    struct Case {
        const char* name;
        int x;
        uint32_t w;  // of the picture
    };
    const Case cases[] = {
        {"on the right monitor", 700, 100},       {"past the screen's right edge", 1230, 50},
        {"on the left monitor", 100, 100},        {"across both monitors", 600, 100},
        {"past the screen's left edge", -30, 70},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        win.move(k.x, 100);
        EXPECT_EQ((*wcap)->dimensions(), (std::pair<uint32_t, uint32_t>{k.w, 80}));
        CapturedFrame g;
        for (int i = 0; i < 20 && g.width != k.w; ++i) g = next_frame(**wcap);
        ASSERT_EQ(g.width, k.w);
        ASSERT_EQ(g.height, 80u);
        for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {k.w - 1, 79}}) {
            const uint8_t* q = pixel(g, x, y);
            EXPECT_EQ(q[0], 0x40);
            EXPECT_EQ(q[1], 0xc0);
            EXPECT_EQ(q[2], 0x20);
        }
    }
    win.move(5000, 100);
    auto off = (*wcap)->capture_frame();
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().text(), "frame capture failed: window is outside the captured display");
    win.move(700, 100);
    auto back = (*wcap)->capture_frame();
    EXPECT_TRUE(back) << back.error().text();
}

// Rows of several widths, so that the pixels compared in blocks and those left over after the
// last block are both reached: one pixel differs at a time, in each column and channel, and the
// fourth byte (which the server leaves 0 and frames hold as 255) never counts.
TEST(ChangedRows, EveryPixelAndChannelCountsButTheFourthByte) {
    for (uint32_t width : {1u, 15u, 16u, 17u, 31u, 33u, 1920u}) {
        const uint32_t height = 5, stride = width * 4 + 8;
        std::vector<uint8_t> prev(static_cast<size_t>(stride) * height, 0x40);
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x) prev[y * stride + x * 4 + 3] = 0xff;
        std::vector<uint8_t> src = prev;
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x) src[y * stride + x * 4 + 3] = 0;
        SCOPED_TRACE(::testing::Message() << "width " << width);
        EXPECT_FALSE(x11::changed_rows(src.data(), stride, prev.data(), stride, width, height));
        for (uint32_t x = 0; x < width; x += (width > 40 ? 97 : 1)) {
            for (uint32_t channel = 0; channel < 3; ++channel) {
                const uint32_t y = (x + channel) % height;
                uint8_t& byte = src[static_cast<size_t>(y) * stride + x * 4 + channel];
                byte ^= 1;
                auto rows =
                    x11::changed_rows(src.data(), stride, prev.data(), stride, width, height);
                byte ^= 1;
                ASSERT_TRUE(rows) << "column " << x << ", channel " << channel;
                EXPECT_EQ(*rows, (std::pair<uint32_t, uint32_t>{y, y + 1}))
                    << "column " << x << ", channel " << channel;
            }
        }
        // What lies between a row's end and the next row is not the picture.
        src[stride - 1] ^= 0xff;
        EXPECT_FALSE(x11::changed_rows(src.data(), stride, prev.data(), stride, width, height));
    }
}

TEST(CursorNames, MapToShapes) {
    const std::pair<const char*, CursorShape> table[] = {
        {"left_ptr", CursorShape::Default},
        {"hand2", CursorShape::Pointer},
        {"pointer", CursorShape::Pointer},
        {"xterm", CursorShape::Text},
        {"watch", CursorShape::Wait},
        {"progress", CursorShape::Wait},
        {"crosshair", CursorShape::Crosshair},
        {"fleur", CursorShape::Move},
        {"not-allowed", CursorShape::NotAllowed},
        {"sb_v_double_arrow", CursorShape::ResizeNS},
        {"ew-resize", CursorShape::ResizeWE},
        {"nesw-resize", CursorShape::ResizeNESW},
        {"bottom_right_corner", CursorShape::ResizeNWSE},
        {"my-own-cursor", CursorShape::Default},
        {"", CursorShape::Default},
    };
    for (auto [name, shape] : table) EXPECT_EQ(x11::shape_from_cursor_name(name), shape) << name;
}

// Last: it changes the display's size for good (the screen itself cannot be resized under Xvfb, so
// the output is given to a smaller monitor).
TEST_F(X11Capture, ZZ_DisplaySizeChangeLosesAccess) {
    auto cap = create_display_capturer(std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    next_frame(**cap);
    int status = 0;
    auto out = vz::testing::run_capture(
        "DISPLAY=" + xvfb_->display() +
            " xrandr --setmonitor VZ-SMALL 640/100x480/100+0+0 screen 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    auto r = (*cap)->capture_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "frame capture failed: access lost (display mode changed?)");
    auto again = (*cap)->capture_frame();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "frame capture failed: access lost (display mode changed?)");
}

}  // namespace
}  // namespace vz::capture
