// The window's own painting of the pictures on a real X display: a large change goes onto the
// window as it is scaled (in bands, each copied by the server while the next is scaled), and the
// window then shows exactly the picture scaled to the box, outside the parts the page covers,
// with no paint of the window's own in between.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "desktop/picture_board.hpp"
#include "desktop/shell/picture_surface.hpp"
#include "desktop/shell/tests/noise.hpp"
#include "tests/support/process.hpp"

// Xlib last: its macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace vz::shell {
namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;

// Opaque pixels of noise, the same for the same seed.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> out = testing::noise(n, seed);
    for (size_t i = 3; i < n; i += 4) out[i] = 255;
    return out;
}

// The window's pixels (0xRRGGBB) in [x0, x1) x [y0, y1) that are not `want` there (BGRA rows of
// `want_width` pixels, its corner at the window's), outside `skip`.
size_t wrong_pixels(Display* d, Window w, const std::vector<uint8_t>& want, int want_width, int x0,
                    int y0, int x1, int y1, std::optional<SurfaceRect> skip = std::nullopt) {
    XImage* img = XGetImage(d, w, x0, y0, static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!img) return size_t(-1);
    size_t wrong = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            if (skip && x >= skip->x && x < skip->x + skip->width && y >= skip->y &&
                y < skip->y + skip->height)
                continue;
            const uint8_t* p = want.data() + (size_t(y) * want_width + x) * 4;
            const unsigned long rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            if ((XGetPixel(img, x - x0, y - y0) & 0xffffff) != rgb) ++wrong;
        }
    XDestroyImage(img);
    return wrong;
}

TEST(PictureSurfaceWindow, ALargeChangeShowsOnTheWindowAsScaledOutsideTheCoveredParts) {
    vz::testing::XvfbServer x(kWidth, kHeight);
    setenv("DISPLAY", x.display().c_str(), 1);
    unsetenv("GDK_SCALE");
    // No accessibility bridge: its bus client keeps memory until exit, which the leak check counts.
    setenv("NO_AT_BRIDGE", "1", 1);
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto memory = desktop::PictureMemory::create();
    ASSERT_TRUE(memory);
    desktop::PictureWriter writer(memory->bytes());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), int(kWidth), int(kHeight));
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    uint64_t drawn = 0;
    PictureSurface surface(area, memory->bytes(), [&](uint64_t n) { drawn = n; });
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer s) {
                         static_cast<PictureSurface*>(s)->paint(cr);
                         return FALSE;
                     }),
                     &surface);
    gtk_widget_show_all(window);
    auto settle = [] {
        for (int i = 0; i < 50; ++i) {
            while (gtk_events_pending()) gtk_main_iteration();
            g_usleep(2000);
        }
    };
    settle();
    ASSERT_TRUE(gtk_widget_get_mapped(area));
    Display* d = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
    const Window xw = gdk_x11_window_get_xid(gtk_widget_get_window(window));

    // The first picture, 1:1 in a box of the window's size, part of it covered by the page.
    const SurfaceRect covered{700, 400, 300, 200};
    std::vector<uint8_t> first = noise(size_t(kWidth) * kHeight * 4, 1);
    auto n1 = writer.publish(first, kWidth, kHeight);
    ASSERT_TRUE(n1);
    surface.place(SurfacePlace{{0, 0, int(kWidth), int(kHeight)}, {covered}});
    // Put on the window as it was placed, not left to a later paint.
    ASSERT_EQ(drawn, *n1) << "the display took no shared-memory image";
    EXPECT_EQ(wrong_pixels(d, xw, first, kWidth, 0, 0, kWidth, kHeight, covered), 0u);
    settle();

    // A change of most of the rows: the window shows the new rows and keeps the old ones, and
    // the covered part shows neither picture's rows.
    std::vector<uint8_t> second = first;
    const std::vector<uint8_t> change = noise(size_t(kWidth) * 800 * 4, 2);
    std::copy(change.begin(), change.end(), second.begin() + size_t(kWidth) * 150 * 4);
    auto n2 = writer.publish(second, kWidth, kHeight);
    ASSERT_TRUE(n2);
    surface.refresh();
    ASSERT_EQ(drawn, *n2);
    EXPECT_EQ(wrong_pixels(d, xw, second, kWidth, 0, 0, kWidth, kHeight, covered), 0u);
    const size_t under = size_t(covered.width) * covered.height;
    EXPECT_EQ(wrong_pixels(d, xw, second, kWidth, covered.x, covered.y, covered.x + covered.width,
                           covered.y + covered.height),
              under)
        << "the picture shows through the covered part";

    // A smaller box: the whole picture scaled into it, the same pixels as one scaling of it.
    const int bw = 1843, bh = 1001;
    drawn = 0;
    surface.place(SurfacePlace{{0, 0, bw, bh}, {}});
    ASSERT_EQ(drawn, *n2);
    std::vector<uint8_t> rgba = second;
    for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    std::vector<uint8_t> scaled(size_t(bw) * bh * 4);
    scale_picture_rows(rgba.data(), kWidth, kHeight, scaled.data(), bw, bh, 0, 0, bw, bh, nullptr);
    EXPECT_EQ(wrong_pixels(d, xw, scaled, bw, 0, 0, bw, bh), 0u);

    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace vz::shell
