#pragma once
// Display capture on X11: grabs one monitor's rectangle of the root window through MIT-SHM
// (XGetImage when shared memory is not available) and returns it as a BGRA frame.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#undef CursorShape

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "capture/types.hpp"
#include "capture/x11/connection.hpp"

namespace vz::capture::x11 {

// The monitors of the screen as display records (XRandR monitors; the whole screen when the
// server has none to report).
CaptureResult<std::vector<DisplayInfo>> list_displays(Display* d);
// The whole X screen (the root window) as one display record.
DisplayInfo screen_display(Display* d);
// The rows [first, last) of `height` rows of BGRX pixels that hold every pixel differing from the
// same rows of BGRA pixels (whose alpha is 255); nothing when no pixel differs.
std::optional<std::pair<uint32_t, uint32_t>> changed_rows(const uint8_t* src, uint32_t src_stride,
                                                          const uint8_t* prev, uint32_t prev_stride,
                                                          uint32_t width, uint32_t height);

class BandWorker;

class X11DisplayCapturer final : public ScreenCapturer {
  public:
    // The display at `display->output_index` of the monitor list, or the first one.
    static CaptureResult<std::unique_ptr<X11DisplayCapturer>> create(
        const std::optional<DisplayInfo>& display);
    // The whole X screen, every monitor on it: what a shared window is cut from, wherever it is.
    static CaptureResult<std::unique_ptr<X11DisplayCapturer>> create_screen();
    ~X11DisplayCapturer() override;

    CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
    std::pair<uint32_t, uint32_t> dimensions() override { return {width_, height_}; }

    // From now on the frames show `window`'s own contents where it lies on the screen, even
    // where other windows cover it: the server keeps them off the screen for it (Composite),
    // and its drawing counts as a change. Without the extension the screen is shown as it is.
    void show_window_contents(Window window);

    // The capturer's own connection (the window capturer asks it about its window).
    Display* connection() const { return conn_.get(); }
    Window root() const { return root_; }
    int32_t origin_x() const { return x_; }
    int32_t origin_y() const { return y_; }

  private:
    X11DisplayCapturer() = default;
    CaptureResult<void> init(const std::optional<DisplayInfo>& display, bool whole_screen);
    bool setup_shm();
    void release_shm();
    // Reads pending events; true when the captured area no longer matches the screen.
    bool geometry_changed();
    void wait_for_events(std::chrono::steady_clock::duration limit);
    // A part of the captured area: rows [first, last), columns [left, right).
    struct Part {
        uint32_t first, last, left, right;
    };
    // Into image_: the part of the captured area (all of it when it is a whole grab), the rest of
    // image_ left as the grabs before left it. A part narrower than half the area comes through
    // the spare room of the shared memory, so that only its own pixels are read; a wider one in
    // whole rows.
    CaptureResult<void> grab(const Part& part);
    bool through_spare(const Part& part) const;
    // The part of the captured area drawn on since the last call (all of it when that is not
    // known), the drawing's record emptied; nothing when nothing was drawn there.
    std::optional<Part> take_damaged();
    // Copies the shown window's own contents over its place in image_.
    void overlay_window();
    // True when the grab shows the last frame's picture; else notes the rows that changed, and
    // the columns grabbed (outside the grab, image_ still shows the last frame's picture).
    bool same_as_last(const Part& part);
    // A tall part grabbed in bands, each band compared with the last frame and copied into a
    // frame buffer by the band worker while the server writes the next one; sets what
    // same_as_last would. The frame buffer when the grab shows a new picture, else nothing.
    bool in_bands(const Part& part) const;
    CaptureResult<std::optional<SharedBuffer::Builder>> grab_in_bands(const Part& part);
    // The next frame: a frame buffer from the pool brought up to image_, or `out`, which is.
    CapturedFrame copy_frame(std::optional<SharedBuffer::Builder> out = std::nullopt);
    // The part that changed after picture `held` up to picture `sequence` (all of it when that
    // is not known).
    Part changed_since(uint64_t held, uint64_t sequence) const;
    // Brings the frame buffer at `to`, which holds picture `held` (0: none known), up to picture
    // `sequence` by copying from `from` (that picture, laid out as the image) what changed since.
    void bring_up_to_date(uint8_t* to, uint64_t held, uint64_t sequence, const uint8_t* from) const;
    // The frame buffers back from the encoder brought up to the last frame, in a quiet moment
    // after it, so that the next frame copies only its own change.
    void catch_up();

    Connection conn_;
    Window root_ = 0;
    int rr_event_base_ = -1;
    unsigned long damage_ = 0;  // XDamage object on the root, 0 without the extension
    int damage_event_base_ = 0;
    bool damaged_ = false;
    bool whole_damaged_ = false;       // drawing whose place is not known (its record was emptied)
    unsigned long damage_region_ = 0;  // XFixes region the root's damage is moved into
    uint32_t output_index_ = 0;
    int32_t x_ = 0, y_ = 0;
    uint32_t width_ = 0, height_ = 0;
    int root_width_ = 0, root_height_ = 0;
    bool lost_ = false;
    bool whole_screen_ = false;        // the root window whole, not one monitor
    Window window_ = 0;                // the window whose own contents are shown, if any
    unsigned long window_damage_ = 0;  // XDamage object on it
    bool redirected_ = false;          // its contents are kept off the screen for us

    XImage* image_ = nullptr;  // the shared-memory image, or the last XGetImage result
    bool use_shm_ = false;
    XShmSegmentInfo shm_{};
    size_t spare_offset_ = 0;  // where the spare room for a narrow part starts in it (0: none)
    bool shm_attached_ = false;

    SharedBuffer last_;  // the last frame handed out, to tell a still screen
    BufferPool pool_;    // frame buffers, back for reuse once the encoder is done with them
    uint32_t last_stride_ = 0;
    uint64_t sequence_ = 0;                            // frames handed out
    std::pair<uint32_t, uint32_t> changed_{};          // rows of the grab that differ from last_
    std::pair<uint32_t, uint32_t> changed_columns_{};  // the columns those differences lie in
    // Which picture (by sequence) each pooled frame buffer holds, and the changed part of the
    // last few pictures, so that a buffer back from the encoder is brought up to date by copying
    // only what changed since the picture it holds.
    HeldPictures held_;
    size_t held_size_ = 0;  // the bytes of each of those buffers
    static constexpr size_t kHistory = 8;
    Part history_[kHistory]{};  // the changed part, by sequence % kHistory
    std::chrono::steady_clock::time_point created_;
    std::chrono::steady_clock::time_point last_frame_at_;
    bool catch_up_due_ = false;  // frame buffers may still hold pictures older than last_'s
    std::unique_ptr<BandWorker> band_worker_;  // started at the first grab in bands
};

}  // namespace vz::capture::x11
