#include "desktop/shell/picture_surface.hpp"

#include <gdk/gdkx.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "desktop/log_target.hpp"

// Xlib last: its macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace vz::shell {

namespace {

// The page covers its canvas with a few things at a time (the cursor, a panel or two, a notice,
// the bar in fullscreen).
constexpr size_t kMaxCovered = 64;
constexpr double kMaxCoordinate = 1 << 16;
// A part of this many pixels or more goes onto the window in bands, at most kPutBands of them
// and none under kMinBandRows rows. Each band costs a wake of the workers, and the server's
// copy slows the scaling beside it: a 720p part gains nothing, a 1080p one about a tenth of its
// scale and put, with two to four bands alike.
constexpr size_t kBandPixels = 512 * 1024;
constexpr int kPutBands = 3;
constexpr int kMinBandRows = 64;

}  // namespace

std::optional<SurfacePlace> surface_place_of(std::span<const double> numbers, double zoom) {
    if (numbers.size() < 4 || numbers.size() % 4 != 0 || numbers.size() / 4 - 1 > kMaxCovered)
        return std::nullopt;
    if (!std::isfinite(zoom) || zoom <= 0 || zoom > 16) return std::nullopt;
    auto rect = [&](size_t i) -> std::optional<SurfaceRect> {
        double v[4];
        for (size_t k = 0; k < 4; ++k) {
            v[k] = numbers[i + k] * zoom;
            if (!std::isfinite(v[k]) || std::abs(v[k]) > kMaxCoordinate) return std::nullopt;
        }
        if (v[2] < 0 || v[3] < 0) return std::nullopt;
        // The edges as the engine places the canvas's pixels: on whole pixels.
        const int left = static_cast<int>(std::lround(v[0])),
                  top = static_cast<int>(std::lround(v[1]));
        const int right = static_cast<int>(std::lround(v[0] + v[2]));
        const int bottom = static_cast<int>(std::lround(v[1] + v[3]));
        return SurfaceRect{left, top, right - left, bottom - top};
    };
    auto box = rect(0);
    if (!box || box->width <= 0 || box->height <= 0) return std::nullopt;
    SurfacePlace place{*box, {}};
    for (size_t i = 4; i < numbers.size(); i += 4) {
        auto part = rect(i);
        if (!part) return std::nullopt;
        if (part->width > 0 && part->height > 0) place.covered.push_back(*part);
    }
    return place;
}

void scale_picture_rows(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* bgra,
                        int box_width, int box_height, int x0, int y0, int x1, int y1,
                        codec::RowWorkers* workers) {
    const int dw = box_width;
    const bool one_to_one = dw == static_cast<int>(width) && box_height == static_cast<int>(height);
    // Each band's part of the box comes from the whole picture, where the filter places it.
    auto band = [&](int top, int bottom) {
        if (one_to_one) {
            // A box of the picture's own size takes its pixels as they are, in one pass.
            const size_t at = (size_t(top) * dw + x0) * 4;
            libyuv::ABGRToARGB(rgba + at, dw * 4, bgra + at, dw * 4, x1 - x0, bottom - top);
            return;
        }
        libyuv::ARGBScaleClip(rgba, static_cast<int>(width) * 4, static_cast<int>(width),
                              static_cast<int>(height), bgra, dw * 4, dw, box_height, x0, top,
                              x1 - x0, bottom - top, libyuv::kFilterBilinear);
        // RGBA bytes to the window's BGRA ones.
        uint8_t* part = bgra + (size_t(top) * dw + x0) * 4;
        libyuv::ABGRToARGB(part, dw * 4, part, dw * 4, x1 - x0, bottom - top);
    };
    if (y1 <= y0 || x1 <= x0) return;
    const uint32_t parts =
        workers ? std::min<uint32_t>(workers->width(), static_cast<uint32_t>(y1 - y0) / 16) : 1;
    if (parts < 2) {
        band(y0, y1);
        return;
    }
    workers->run(parts, [&](size_t k) {
        const auto [top, bottom] = codec::row_part(static_cast<uint32_t>(y1 - y0), k, parts);
        band(y0 + static_cast<int>(top), y0 + static_cast<int>(bottom));
    });
}

struct PictureSurface::XShared {
    Display* display = nullptr;
    GC gc = nullptr;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    // Where the puts go: the window and the box's corner on it, in device pixels; the GC clips
    // them to the shown part.
    Window window = 0;
    int x = 0, y = 0;
    // Puts sent that the server may not have copied yet.
    bool unsynced = false;
};

PictureSurface::PictureSurface(GtkWidget* widget, std::span<const uint8_t> memory, Drawn drawn)
    : widget_(widget), reader_(memory), drawn_(std::move(drawn)) {
    GdkDisplay* gdk = gtk_widget_get_display(widget);
    if (GDK_IS_X11_DISPLAY(gdk)) {
        Display* d = GDK_DISPLAY_XDISPLAY(gdk);
        if (XShmQueryExtension(d)) {
            x_ = new XShared;
            x_->display = d;
        }
    }
}

PictureSurface::~PictureSurface() {
    drop_scaled();
    if (x_ && x_->gc) XFreeGC(x_->display, x_->gc);
    delete x_;
}

void PictureSurface::drop_scaled() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (x_ && x_->image) {
        XShmDetach(x_->display, &x_->segment);
        XSync(x_->display, False);
        x_->image->data = nullptr;
        XDestroyImage(x_->image);
        x_->image = nullptr;
        shmdt(x_->segment.shmaddr);
        x_->segment = {};
        x_->unsynced = false;
    }
    scaled_ = nullptr;
    own_scaled_.clear();
    own_scaled_.shrink_to_fit();
    scaled_width_ = scaled_height_ = 0;
    scaled_number_ = 0;
}

bool PictureSurface::make_scaled(int width, int height) {
    const size_t bytes = size_t(width) * height * 4;
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(widget_));
    if (x_ && top && GDK_IS_X11_WINDOW(top)) {
        Visual* visual = gdk_x11_visual_get_xvisual(gdk_window_get_visual(top));
        const int depth = gdk_visual_get_depth(gdk_window_get_visual(top));
        XImage* image =
            (depth == 24 || depth == 32)
                ? XShmCreateImage(x_->display, visual, static_cast<unsigned>(depth), ZPixmap,
                                  nullptr, &x_->segment, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height))
                : nullptr;
        // The image must lay its pixels out as the scaled picture does: 4 bytes, B G R first.
        if (image && image->bits_per_pixel == 32 && image->bytes_per_line == width * 4 &&
            image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
            image->blue_mask == 0xff) {
            x_->segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (x_->segment.shmid >= 0) {
                x_->segment.shmaddr = static_cast<char*>(shmat(x_->segment.shmid, nullptr, 0));
                x_->segment.readOnly = True;
                const bool attached = x_->segment.shmaddr != reinterpret_cast<char*>(-1) &&
                                      XShmAttach(x_->display, &x_->segment);
                XSync(x_->display, False);
                // Gone with the last detach: nothing is left behind whatever ends the program.
                shmctl(x_->segment.shmid, IPC_RMID, nullptr);
                if (attached) {
                    image->data = x_->segment.shmaddr;
                    x_->image = image;
                    scaled_ = reinterpret_cast<uint8_t*>(image->data);
                    if (!x_->gc)
                        x_->gc = XCreateGC(x_->display, gdk_x11_window_get_xid(top), 0, nullptr);
                    return true;
                }
                if (x_->segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(x_->segment.shmaddr);
                x_->segment = {};
            }
        }
        if (image) XDestroyImage(image);
    }
    own_scaled_.assign(bytes, 0);
    scaled_ = own_scaled_.data();
    return true;
}

bool PictureSurface::aim_at_window() {
    if (!x_ || !x_->image || !gtk_widget_is_drawable(widget_)) return false;
    GtkWidget* top_widget = gtk_widget_get_toplevel(widget_);
    GdkWindow* top = gtk_widget_get_window(top_widget);
    int ox = 0, oy = 0;
    if (!top || !gtk_widget_translate_coordinates(widget_, top_widget, 0, 0, &ox, &oy))
        return false;
    const SurfaceRect& b = where_->box;
    const int s = scale_;
    cairo_region_t* region = shown_region();
    std::vector<XRectangle> clip;
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        clip.push_back(XRectangle{
            static_cast<short>((r.x + ox) * s), static_cast<short>((r.y + oy) * s),
            static_cast<unsigned short>(r.width * s), static_cast<unsigned short>(r.height * s)});
    }
    cairo_region_destroy(region);
    XSetClipRectangles(x_->display, x_->gc, 0, 0, clip.data(), static_cast<int>(clip.size()),
                       Unsorted);
    x_->window = gdk_x11_window_get_xid(top);
    x_->x = (b.x + ox) * s;
    x_->y = (b.y + oy) * s;
    return true;
}

// Rows of the scaled picture onto the window, outside the covered parts; the server copies them
// while the caller goes on.
void PictureSurface::put_on_window(const Part& part) {
    XShmPutImage(x_->display, x_->window, x_->gc, x_->image, part.x0, part.y0, x_->x + part.x0,
                 x_->y + part.y0, static_cast<unsigned>(part.x1 - part.x0),
                 static_cast<unsigned>(part.y1 - part.y0), False);
    XFlush(x_->display);
    x_->unsynced = true;
}

void PictureSurface::wait_for_puts() {
    if (!x_ || !x_->unsynced) return;
    // The server has copied the rows once this returns: the next picture may be scaled into them.
    XSync(x_->display, False);
    x_->unsynced = false;
}

void PictureSurface::place(std::optional<SurfacePlace> where) {
    if (where == where_) return;
    const bool moved = !where || !where_ || where->box != where_->box;
    if (where_ && moved) {
        const SurfaceRect& b = where_->box;
        gtk_widget_queue_draw_area(widget_, b.x, b.y, b.width, b.height);
    } else if (where_) {
        // Only what the page covers moved (its cursor, a panel): those parts are painted anew.
        for (const auto* parts : {&where_->covered, &where->covered})
            for (const SurfaceRect& c : *parts)
                gtk_widget_queue_draw_area(widget_, c.x, c.y, c.width, c.height);
        where_ = std::move(where);
        refresh();
        return;
    }
    where_ = std::move(where);
    if (!where_) {
        // The page draws again; the memory is read anew when it hands the pictures back.
        drop_scaled();
        number_ = 0;
        width_ = height_ = 0;
        painted_number_ = 0;
        return;
    }
    if (moved) {
        // A new box: the picture is scaled to it whole.
        drop_scaled();
        painted_number_ = 0;
    }
    refresh();
    const SurfaceRect& b = where_->box;
    gtk_widget_queue_draw_area(widget_, b.x, b.y, b.width, b.height);
}

PictureSurface::Scaled PictureSurface::box_size() const {
    const SurfaceRect& b = where_->box;
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
    return {b.width * scale, b.height * scale, scale};
}

void PictureSurface::refresh() {
    if (!where_) return;
    const Scaled want = box_size();
    if (surface_ &&
        (want.width != scaled_width_ || want.height != scaled_height_ || want.scale != scale_))
        drop_scaled();
    // A new surface takes the whole picture; one that holds picture n, the rows changed since.
    const uint64_t since = surface_ ? number_ : 0;
    Part part;
    auto read = reader_.look(since, width_, height_,
                             [&](const desktop::PictureRead& r, const uint8_t* rgba) {
                                 part = scale_rows(want, r, rgba);
                             });
    if (!read) {
        // Rows put from a picture overwritten while read: the next picture's read puts them anew.
        wait_for_puts();
        return;
    }
    number_ = read->number;
    width_ = read->width;
    height_ = read->height;
    if (!part.empty()) {
        show(part);
    } else {
        wait_for_puts();
        scaled_number_ = number_;
    }
}

PictureSurface::Part PictureSurface::scale_rows(const Scaled& want,
                                                const desktop::PictureRead& read,
                                                const uint8_t* rgba) {
    const int dw = want.width, dh = want.height;
    if (!surface_) {
        make_scaled(dw, dh);
        surface_ = cairo_image_surface_create_for_data(scaled_, CAIRO_FORMAT_RGB24, dw, dh, dw * 4);
        cairo_surface_set_device_scale(surface_, want.scale, want.scale);
        scaled_width_ = dw;
        scaled_height_ = dh;
        scale_ = want.scale;
    }
    // The part of the box that the changed part reaches, and one more pixel on each side for
    // the filter's neighbours.
    const double ry = static_cast<double>(dh) / read.height;
    const double rx = static_cast<double>(dw) / read.width;
    Part part;
    part.y0 = std::clamp(static_cast<int>(std::floor(read.top * ry)) - 1, 0, dh);
    part.y1 = std::clamp(static_cast<int>(std::ceil(read.bottom * ry)) + 1, 0, dh);
    part.x0 = std::clamp(static_cast<int>(std::floor(read.left * rx)) - 1, 0, dw);
    part.x1 = std::clamp(static_cast<int>(std::ceil(read.right * rx)) + 1, 0, dw);
    if (part.empty()) return {};
    // A read again (the writer overtook the last one): the server first copies what was put
    // from it.
    wait_for_puts();
    cairo_surface_flush(surface_);
    // Straight onto the window when it can take the image: a large part in bands, each put while
    // the next is scaled, so the server's copy of the last band alone comes after the scaling.
    const bool direct = aim_at_window();
    const int rows = part.y1 - part.y0;
    const size_t pixels = size_t(part.x1 - part.x0) * static_cast<size_t>(rows);
    const int bands = direct ? std::max(1, std::min({static_cast<int>(pixels / kBandPixels),
                                                     kPutBands, rows / kMinBandRows}))
                             : 1;
    codec::RowWorkers* workers = workers_.get(read.width, read.height);
    for (int k = 0; k < bands; ++k) {
        Part band = part;
        band.y0 = part.y0 + rows * k / bands;
        band.y1 = part.y0 + rows * (k + 1) / bands;
        scale_picture_rows(rgba, read.width, read.height, scaled_, dw, dh, band.x0, band.y0,
                           band.x1, band.y1, workers);
        if (!direct) continue;
        if (k + 1 == bands && log::enabled(desktop::kPicturesTarget, log::Level::Trace))
            log::trace(desktop::kPicturesTarget, "scaled picture", {{"picture", read.number}});
        put_on_window(band);
    }
    cairo_surface_mark_dirty_rectangle(surface_, part.x0, part.y0, part.x1 - part.x0,
                                       part.y1 - part.y0);
    return part;
}

void PictureSurface::show(const Part& part) {
    scaled_number_ = number_;
    if (x_ && x_->unsynced) {
        // Put on the window as it was scaled, with no wait for the window's next frame; its own
        // later paints of the box paint the same picture.
        wait_for_puts();
        if (log::enabled(desktop::kPicturesTarget, log::Level::Trace))
            log::trace(desktop::kPicturesTarget, "put picture", {{"picture", scaled_number_}});
        if (painted_number_ != scaled_number_) {
            painted_number_ = scaled_number_;
            if (drawn_) drawn_(painted_number_);
        }
        return;
    }
    const SurfaceRect& b = where_->box;
    gtk_widget_queue_draw_area(widget_, b.x + part.x0 / scale_, b.y + part.y0 / scale_,
                               (part.x1 - part.x0 + scale_ - 1) / scale_ + 1,
                               (part.y1 - part.y0 + scale_ - 1) / scale_ + 1);
}

cairo_region_t* PictureSurface::shown_region() const {
    const SurfaceRect& b = where_->box;
    cairo_rectangle_int_t box{b.x, b.y, b.width, b.height};
    cairo_region_t* region = cairo_region_create_rectangle(&box);
    for (const SurfaceRect& c : where_->covered) {
        cairo_rectangle_int_t part{c.x, c.y, c.width, c.height};
        cairo_region_subtract_rectangle(region, &part);
    }
    return region;
}

namespace {

// Adds the rectangles of `region` to the path of `cr`, and frees the region.
void add_rectangles(cairo_t* cr, cairo_region_t* region) {
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_region_destroy(region);
}

}  // namespace

void PictureSurface::before_page(cairo_t* cr) {
    clipped_ = nullptr;
    if (!where_ || !surface_) return;
    cairo_save(cr);
    clipped_ = cr;
    // Everything but the shown part: the widget's whole area with the shown part's rectangles
    // (which never overlap) cut out.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget_),
                    gtk_widget_get_allocated_height(widget_));
    add_rectangles(cr, shown_region());
    cairo_clip(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

void PictureSurface::paint(cairo_t* cr) {
    if (clipped_ == cr) cairo_restore(cr);
    clipped_ = nullptr;
    if (!where_ || !surface_) return;
    const SurfaceRect& b = where_->box;
    cairo_region_t* region = shown_region();
    cairo_save(cr);
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_region_destroy(region);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface_, b.x, b.y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    if (scaled_number_ != painted_number_) {
        painted_number_ = scaled_number_;
        if (drawn_) drawn_(painted_number_);
    }
}

}  // namespace vz::shell
