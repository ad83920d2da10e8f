#pragma once
// The remote screen drawn by the window itself, straight from the picture memory, where the
// page's canvas lies: the page paints everything else (its bar, panels, the host's cursor,
// notices) and says where the canvas is and which parts of it it draws over; the window paints
// the newest picture, scaled to the canvas's box, into the rest of the box after the page's own
// painting. The page's engine then never paints the pictures (in memory, in software, that costs
// more than a picture's decode), and a picture reaches the screen with one scale and one copy.
//
// Main thread only.
#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codec/workers.hpp"
#include "desktop/picture_board.hpp"

namespace vz::shell {

struct SurfaceRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const SurfaceRect&) const = default;
};

// Where the page wants the pictures: the canvas's box and the parts of it the page draws over
// itself, in the widget's coordinates.
struct SurfacePlace {
    SurfaceRect box;
    std::vector<SurfaceRect> covered;
    bool operator==(const SurfacePlace&) const = default;
};

// The page's description, as numbers: [x, y, width, height, (x, y, width, height of a covered
// part)...] in page pixels, times `zoom` for the widget's. Nothing when it is not one (too
// many parts, sizes out of bounds, not whole boxes).
std::optional<SurfacePlace> surface_place_of(std::span<const double> numbers, double zoom);

// The part [x0, x1) x [y0, y1) of an RGBA picture `width` x `height` scaled (bilinear) to
// `box_width` x `box_height` BGRA pixels at `bgra`, in bands worked on at once by `workers` (when
// given); the same pixels there as one scaling of the whole picture.
void scale_picture_rows(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* bgra,
                        int box_width, int box_height, int x0, int y0, int x1, int y1,
                        codec::RowWorkers* workers);

class PictureSurface {
  public:
    // `drawn`: a picture of that number has just been painted for the first time.
    using Drawn = std::function<void(uint64_t number)>;

    PictureSurface(GtkWidget* widget, std::span<const uint8_t> memory, Drawn drawn);
    ~PictureSurface();
    PictureSurface(const PictureSurface&) = delete;
    PictureSurface& operator=(const PictureSurface&) = delete;

    // Where to paint from now on; nothing: the page draws the pictures itself again, and what was
    // painted goes at once.
    void place(std::optional<SurfacePlace> where);
    bool active() const { return where_.has_value(); }

    // Takes the newest picture from the memory, when it is newer than the one painted, and asks
    // for the changed part of the box to be painted.
    void refresh();

    // Before the page's own drawing: keeps it off the part of the box that the picture will
    // cover (the page's painting there would only be painted over).
    void before_page(cairo_t* cr);
    // Paints the picture into the box, outside the covered parts (the widget's drawing, after
    // the page's own).
    void paint(cairo_t* cr);

  private:
    // The box's size in device pixels and the widget's scale.
    struct Scaled {
        int width, height, scale;
    };
    Scaled box_size() const;
    // A part of the box, in device pixels: [x0, x1) x [y0, y1).
    struct Part {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool empty() const { return x1 <= x0 || y1 <= y0; }
    };
    // Scales the changed part of a picture, as the memory holds it, into the surface of the box
    // size `want` (made when there is none), and puts it on the window where it goes straight
    // there; the part of the box it reaches.
    Part scale_rows(const Scaled& want, const desktop::PictureRead& read, const uint8_t* rgba);
    // Shows a part of the surface: done once the server has copied what scale_rows put, else at
    // the widget's next draw.
    void show(const Part& part);
    void drop_scaled();
    // The part of the box the picture shows in (the box less the covered parts).
    cairo_region_t* shown_region() const;

    // The scaled picture's memory: shared with the X server where the window is on one that
    // takes images through shared memory (the picture then goes straight onto the window when it
    // arrives), else the program's own.
    bool make_scaled(int width, int height);
    // Whether the surface goes straight onto the window now; if so, the puts are aimed at the
    // box's place there, clipped to the shown part.
    bool aim_at_window();
    void put_on_window(const Part& part);
    // Returns once the server has copied every put image.
    void wait_for_puts();
    struct XShared;

    GtkWidget* widget_;
    XShared* x_ = nullptr;
    desktop::PictureReader reader_;
    Drawn drawn_;
    std::optional<SurfacePlace> where_;
    // The newest picture taken (scaled straight from the memory): its number and size.
    uint64_t number_ = 0;
    uint32_t width_ = 0, height_ = 0;
    // The picture scaled to the box (in device pixels), as the window paints it.
    uint8_t* scaled_ = nullptr;
    std::vector<uint8_t> own_scaled_;
    cairo_surface_t* surface_ = nullptr;
    int scaled_width_ = 0, scaled_height_ = 0, scale_ = 1;
    // The number of the picture the surface holds and of the last one painted.
    uint64_t scaled_number_ = 0;
    uint64_t painted_number_ = 0;
    // before_page() left its clip on the drawing for paint() to take off.
    cairo_t* clipped_ = nullptr;
    // A large picture is scaled in bands of rows at once, by as many threads as its decoding
    // is converted with.
    codec::PictureWorkers workers_;
};

}  // namespace vz::shell
