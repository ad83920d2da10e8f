#include "desktop/shell/picture_surface.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace vz::shell {

namespace {

// The page covers its canvas with a few things at a time (the cursor, a panel or two, a notice,
// the bar in fullscreen).
constexpr size_t kMaxCovered = 64;
constexpr double kMaxCoordinate = 1 << 16;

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
        const int left = static_cast<int>(std::lround(v[0])), top = static_cast<int>(std::lround(v[1]));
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

PictureSurface::PictureSurface(GtkWidget* widget, std::span<const uint8_t> memory, Drawn drawn)
    : widget_(widget), reader_(memory), drawn_(std::move(drawn)) {}

PictureSurface::~PictureSurface() {
    drop_scaled();
}

void PictureSurface::drop_scaled() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    scaled_.clear();
    scaled_.shrink_to_fit();
    scaled_width_ = scaled_height_ = 0;
    scaled_number_ = 0;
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
        picture_.clear();
        picture_.shrink_to_fit();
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

void PictureSurface::refresh() {
    if (!where_) return;
    auto read = reader_.read(number_, width_, height_, [this](uint32_t w, uint32_t h) -> uint8_t* {
        const size_t bytes = size_t(w) * h * 4;
        if (picture_.size() != bytes) picture_.assign(bytes, 0);
        return picture_.data();
    });
    if (read && (read->number != number_ || read->width != width_ || read->height != height_)) {
        const bool resized = read->width != width_ || read->height != height_;
        number_ = read->number;
        width_ = read->width;
        height_ = read->height;
        if (resized)
            rescale(0, height_);
        else if (read->bottom > read->top)
            rescale(read->top, read->bottom);
        else
            scaled_number_ = number_;
    } else if (!surface_ && number_ != 0) {
        rescale(0, height_);
    }
}

void PictureSurface::rescale(uint32_t top, uint32_t bottom) {
    if (!where_ || width_ == 0 || height_ == 0) return;
    const SurfaceRect& b = where_->box;
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
    const int dw = b.width * scale, dh = b.height * scale;
    if (!surface_ || dw != scaled_width_ || dh != scaled_height_ || scale != scale_) {
        drop_scaled();
        scaled_.assign(size_t(dw) * dh * 4, 0);
        surface_ = cairo_image_surface_create_for_data(scaled_.data(), CAIRO_FORMAT_RGB24, dw, dh,
                                                       dw * 4);
        cairo_surface_set_device_scale(surface_, scale, scale);
        scaled_width_ = dw;
        scaled_height_ = dh;
        scale_ = scale;
        top = 0;
        bottom = height_;
    }
    // The rows of the box that the changed rows reach, and one more on each side for the
    // filter's neighbours.
    const double ratio = static_cast<double>(dh) / height_;
    const int y0 = std::clamp(static_cast<int>(std::floor(top * ratio)) - 1, 0, dh);
    const int y1 = std::clamp(static_cast<int>(std::ceil(bottom * ratio)) + 1, 0, dh);
    if (y1 <= y0) return;
    cairo_surface_flush(surface_);
    uint8_t* rows = scaled_.data() + size_t(y0) * dw * 4;
    libyuv::ARGBScaleClip(picture_.data(), static_cast<int>(width_) * 4,
                          static_cast<int>(width_), static_cast<int>(height_), scaled_.data(),
                          dw * 4, dw, dh, 0, y0, dw, y1 - y0, libyuv::kFilterBilinear);
    // RGBA bytes to the window's BGRA ones.
    libyuv::ABGRToARGB(rows, dw * 4, rows, dw * 4, dw, y1 - y0);
    cairo_surface_mark_dirty_rectangle(surface_, 0, y0, dw, y1 - y0);
    scaled_number_ = number_;
    gtk_widget_queue_draw_area(widget_, b.x, b.y + y0 / scale, b.width,
                               (y1 - y0 + scale - 1) / scale + 1);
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
    cairo_region_t* region = shown_region();
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_region_destroy(region);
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
