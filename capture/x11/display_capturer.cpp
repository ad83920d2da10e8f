#include "capture/x11/display_capturer.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "base/lock.hpp"
#include "base/log.hpp"

namespace vz::capture::x11 {
namespace {

constexpr const char* kDisplayTarget = "vuzeruduze_capture::x11::display";
constexpr auto kWait = std::chrono::milliseconds(100);
constexpr auto kPoll = std::chrono::milliseconds(5);
// How long the screen stays still after a frame before the frame buffers back from the encoder
// are brought up to it: longer than the gap between frames of motion or video, which rewrite
// most of each buffer anyway.
constexpr auto kQuiet = std::chrono::milliseconds(50);

bool bgrx_layout(const XImage* img) {
    return img && img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
           img->red_mask == 0xFF0000 && img->green_mask == 0x00FF00 && img->blue_mask == 0x0000FF;
}

// Four pixels at a time: the compiler keeps plain loops over pixels scalar at this
// optimisation level, and these loops run over whole screens.
using Pixels4 = uint32_t __attribute__((vector_size(16)));
constexpr size_t kPerBlock = 16;  // pixels a block of the loops below takes
// Frames are BGRA with an opaque alpha; the server leaves the fourth byte 0.
constexpr uint32_t kOpaque = 0xFF000000u;

Pixels4 load4(const uint8_t* p) {
    Pixels4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A row of BGRX pixels compared with a row of BGRA pixels whose alpha we set to 255.
bool row_differs(const uint8_t* src, const uint8_t* prev, uint32_t width) {
    Pixels4 diff{};
    size_t x = 0;
    for (; x + kPerBlock <= width; x += kPerBlock) {
        for (size_t k = 0; k < kPerBlock; k += 4)
            diff |= (load4(src + (x + k) * 4) | kOpaque) ^ load4(prev + (x + k) * 4);
    }
    uint32_t rest = diff[0] | diff[1] | diff[2] | diff[3];
    const auto* s = reinterpret_cast<const uint32_t*>(src);
    const auto* p = reinterpret_cast<const uint32_t*>(prev);
    for (; x < width; ++x) rest |= (s[x] | kOpaque) ^ p[x];
    return rest != 0;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> changed_rows(const uint8_t* src, uint32_t src_stride,
                                                          const uint8_t* prev, uint32_t prev_stride,
                                                          uint32_t width, uint32_t height) {
    auto differs = [&](uint32_t y) {
        return row_differs(src + static_cast<size_t>(y) * src_stride,
                           prev + static_cast<size_t>(y) * prev_stride, width);
    };
    uint32_t first = 0;
    while (first < height && !differs(first)) ++first;
    if (first == height) return std::nullopt;
    uint32_t last = height;
    while (last > first + 1 && !differs(last - 1)) --last;
    return std::pair{first, last};
}

namespace {

void copy_opaque(uint32_t* __restrict dst, const uint32_t* __restrict src, size_t n) {
    const auto* from = reinterpret_cast<const uint8_t*>(src);
    auto* to = reinterpret_cast<uint8_t*>(dst);
    size_t i = 0;
    for (; i + kPerBlock <= n; i += kPerBlock) {
        for (size_t k = 0; k < kPerBlock; k += 4) {
            const Pixels4 v = load4(from + (i + k) * 4) | kOpaque;
            std::memcpy(to + (i + k) * 4, &v, sizeof v);
        }
    }
    for (; i < n; ++i) dst[i] = src[i] | kOpaque;
}

// A part at least this tall is grabbed in bands of at least half of it, at most kBands of them.
constexpr uint32_t kBandedRows = 256;
constexpr uint32_t kBands = 4;

}  // namespace

// One thread that runs the jobs given to it in order, while the capturer's thread goes on.
class BandWorker {
  public:
    BandWorker() : thread_([this] { serve(); }) {}
    ~BandWorker() {
        {
            vz::Lock lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    BandWorker(const BandWorker&) = delete;
    BandWorker& operator=(const BandWorker&) = delete;

    void post(std::function<void()> job) {
        {
            vz::Lock lock(mutex_);
            jobs_.push_back(std::move(job));
            ++pending_;
        }
        wake_.notify_one();
    }
    // Returns once every job given so far has run.
    void wait() {
        vz::Lock lock(mutex_);
        idle_.wait(lock, [&] { return pending_ == 0; });
    }

  private:
    void serve() {
        vz::Lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (--pending_ == 0) idle_.notify_all();
        }
    }

    vz::Mutex mutex_;
    vz::CondVar wake_, idle_;
    std::deque<std::function<void()>> jobs_;
    size_t pending_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

CaptureResult<std::vector<DisplayInfo>> list_displays(Display* d) {
    Window root = DefaultRootWindow(d);
    std::vector<DisplayInfo> out;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n);
        for (int i = 0; i < n && mons; ++i) {
            DisplayInfo info;
            if (char* name = XGetAtomName(d, mons[i].name)) {
                info.name = name;
                XFree(name);
            }
            info.index = static_cast<uint32_t>(out.size());
            info.output_index = static_cast<uint32_t>(i);
            info.width = static_cast<uint32_t>(mons[i].width);
            info.height = static_cast<uint32_t>(mons[i].height);
            info.x = mons[i].x;
            info.y = mons[i].y;
            info.is_primary = info.x == 0 && info.y == 0;
            if (info.width && info.height) out.push_back(std::move(info));
        }
        if (mons) XRRFreeMonitors(mons);
    }
    if (out.empty()) {
        // No monitor list from the server: the whole screen is the one display.
        DisplayInfo info = screen_display(d);
        if (info.width && info.height) out.push_back(std::move(info));
    }
    if (out.empty()) return capture_fail(CaptureError::no_displays());
    return out;
}

DisplayInfo screen_display(Display* d) {
    int screen = DefaultScreen(d);
    DisplayInfo info;
    info.name = "screen";
    info.width = static_cast<uint32_t>(DisplayWidth(d, screen));
    info.height = static_cast<uint32_t>(DisplayHeight(d, screen));
    info.is_primary = true;
    return info;
}

CaptureResult<std::unique_ptr<X11DisplayCapturer>> X11DisplayCapturer::create(
    const std::optional<DisplayInfo>& display) {
    std::unique_ptr<X11DisplayCapturer> c(new X11DisplayCapturer());
    if (auto r = c->init(display, false); !r) return std::unexpected(r.error());
    return c;
}

CaptureResult<std::unique_ptr<X11DisplayCapturer>> X11DisplayCapturer::create_screen() {
    std::unique_ptr<X11DisplayCapturer> c(new X11DisplayCapturer());
    if (auto r = c->init(std::nullopt, true); !r) return std::unexpected(r.error());
    return c;
}

CaptureResult<void> X11DisplayCapturer::init(const std::optional<DisplayInfo>& display,
                                             bool whole_screen) {
    std::string why;
    auto conn = open_connection(&why);
    if (!conn) return capture_fail(CaptureError::init_failed(why));
    conn_ = std::move(*conn);
    Display* d = conn_.get();
    root_ = DefaultRootWindow(d);
    output_index_ = display ? display->output_index : 0;
    whole_screen_ = whole_screen;

    auto displays = whole_screen ? CaptureResult<std::vector<DisplayInfo>>{{screen_display(d)}}
                                 : list_displays(d);
    if (!displays) return std::unexpected(displays.error());
    const DisplayInfo* chosen = nullptr;
    for (const auto& info : *displays) {
        if (info.output_index == output_index_) chosen = &info;
    }
    if (!chosen || !chosen->width || !chosen->height)
        return capture_fail(CaptureError::display_not_available(output_index_));
    x_ = chosen->x;
    y_ = chosen->y;
    width_ = chosen->width;
    height_ = chosen->height;

    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, root_, &attrs)) {
        return capture_fail(
            CaptureError::init_failed("XGetWindowAttributes: root window unreadable"));
    }
    root_width_ = attrs.width;
    root_height_ = attrs.height;
    if (x_ < 0 || y_ < 0 || static_cast<int64_t>(x_) + width_ > root_width_ ||
        static_cast<int64_t>(y_) + height_ > root_height_) {
        // A monitor that reaches beyond the screen cannot be read in one piece.
        return capture_fail(CaptureError::display_not_available(output_index_));
    }
    // Resolution changes end this capturer, as they end a duplication on other platforms.
    XSelectInput(d, root_, StructureNotifyMask);
    int rr_err = 0;
    if (XRRQueryExtension(d, &rr_event_base_, &rr_err)) {
        XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    } else {
        rr_event_base_ = -1;
    }

    int damage_err = 0;
    if (XDamageQueryExtension(d, &damage_event_base_, &damage_err)) {
        damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
        // Where the drawing was, so that a grab reads only those rows.
        int fixes_event = 0, fixes_error = 0;
        if (XFixesQueryExtension(d, &fixes_event, &fixes_error))
            damage_region_ = XFixesCreateRegion(d, nullptr, 0);
    }

    use_shm_ = setup_shm();
    if (!use_shm_) {
        // Check that the plain path delivers the layout we hand on.
        ErrorTrap trap(d);
        XImage* probe = XGetImage(d, root_, x_, y_, 1, 1, AllPlanes, ZPixmap);
        bool ok = !trap.failed_after_sync() && bgrx_layout(probe);
        if (probe) XDestroyImage(probe);
        if (!ok)
            return capture_fail(
                CaptureError::init_failed("unsupported pixel layout (32-bit BGRX needed)"));
    }
    vz::log::debug(kDisplayTarget, "X11 capture initialized",
                   {{"width", width_},
                    {"height", height_},
                    {"output_index", output_index_},
                    {"shm", use_shm_}});
    created_ = std::chrono::steady_clock::now();
    return {};
}

bool X11DisplayCapturer::setup_shm() {
    Display* d = conn_.get();
    if (!XShmQueryExtension(d)) return false;
    int screen = DefaultScreen(d);
    image_ =
        XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                        ZPixmap, nullptr, &shm_, width_, height_);
    if (!image_ || !bgrx_layout(image_)) {
        release_shm();
        return false;
    }
    // The image, then room for a part half as wide as the area.
    const size_t bytes = static_cast<size_t>(image_->bytes_per_line) * image_->height;
    const size_t spare = (static_cast<size_t>(width_) / 2 * 4) * height_;
    shm_.shmid = shmget(IPC_PRIVATE, bytes + spare, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        release_shm();
        return false;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        shm_.shmid = -1;
        release_shm();
        return false;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    ErrorTrap trap(d);
    bool attached = XShmAttach(d, &shm_) && !trap.failed_after_sync();
    // Marked for removal now: the segment goes away with the last detach, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
        release_shm();
        return false;
    }
    shm_attached_ = true;
    spare_offset_ = spare != 0 ? bytes : 0;
    return true;
}

void X11DisplayCapturer::release_shm() {
    spare_offset_ = 0;
    if (shm_attached_) {
        XShmDetach(conn_.get(), &shm_);
        XSync(conn_.get(), False);
        shm_attached_ = false;
    }
    if (shm_.shmaddr) {
        shmdt(shm_.shmaddr);
        shm_.shmaddr = nullptr;
    }
    if (image_) {
        image_->data = nullptr;  // not Xlib's memory
        XDestroyImage(image_);
        image_ = nullptr;
    }
}

void X11DisplayCapturer::show_window_contents(Window window) {
    Display* d = conn_.get();
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(d, &event_base, &error_base) ||
        !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2))
        return;
    ErrorTrap trap(d);
    // Automatic: the server still draws the window on the screen as before.
    XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
    if (damage_) window_damage_ = XDamageCreate(d, window, XDamageReportNonEmpty);
    if (trap.failed_after_sync()) {
        vz::log::debug(kDisplayTarget, "window contents not kept off the screen",
                       {{"error", trap.error_text()}});
        if (window_damage_) {
            XDamageDestroy(d, window_damage_);
            window_damage_ = 0;
        }
        XSync(d, False);
        return;
    }
    window_ = window;
    redirected_ = true;
    last_ = SharedBuffer{};  // the next frame comes whole
}

void X11DisplayCapturer::overlay_window() {
    Display* d = conn_.get();
    ErrorTrap trap(d);
    XWindowAttributes attrs{};
    int wx = 0, wy = 0;
    Window child = 0;
    if (!XGetWindowAttributes(d, window_, &attrs) || trap.failed() ||
        attrs.map_state != IsViewable ||
        !XTranslateCoordinates(d, window_, root_, 0, 0, &wx, &wy, &child) || trap.failed())
        return;
    // The part of the window on the captured area, in the window's own coordinates.
    const int64_t left = std::max<int64_t>(wx, x_), top = std::max<int64_t>(wy, y_);
    const int64_t right = std::min<int64_t>(int64_t{wx} + attrs.width, int64_t{x_} + width_);
    const int64_t bottom = std::min<int64_t>(int64_t{wy} + attrs.height, int64_t{y_} + height_);
    if (right <= left || bottom <= top) return;
    XImage* img = XGetImage(d, window_, static_cast<int>(left - wx), static_cast<int>(top - wy),
                            static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!img || trap.failed() || !bgrx_layout(img)) {
        if (img) XDestroyImage(img);
        return;
    }
    const size_t row = static_cast<size_t>(right - left) * 4;
    for (int64_t y = 0; y < bottom - top; ++y) {
        std::memcpy(image_->data + static_cast<size_t>(top - y_ + y) * image_->bytes_per_line +
                        static_cast<size_t>(left - x_) * 4,
                    img->data + static_cast<size_t>(y) * img->bytes_per_line, row);
    }
    XDestroyImage(img);
}

X11DisplayCapturer::~X11DisplayCapturer() {
    if (!conn_) return;
    if (window_damage_) XDamageDestroy(conn_.get(), window_damage_);
    if (redirected_) {
        ErrorTrap trap(conn_.get());  // the window may be gone
        XCompositeUnredirectWindow(conn_.get(), window_, CompositeRedirectAutomatic);
        XSync(conn_.get(), False);
    }
    if (damage_) XDamageDestroy(conn_.get(), damage_);
    if (damage_region_) XFixesDestroyRegion(conn_.get(), damage_region_);
    if (use_shm_) {
        release_shm();
    } else if (image_) {
        XDestroyImage(image_);
        image_ = nullptr;
    }
}

bool X11DisplayCapturer::geometry_changed() {
    Display* d = conn_.get();
    bool check = false;
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
            if (ev.xconfigure.width != root_width_ || ev.xconfigure.height != root_height_)
                return true;
            check = true;
        } else if (rr_event_base_ >= 0 && ev.type == rr_event_base_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&ev);
            check = true;
        } else if (damage_ && ev.type == damage_event_base_ + XDamageNotify) {
            // Re-arm: the next drawing after this point reports again. The root's drawing is
            // kept until the grab asks where it was.
            const auto damage = reinterpret_cast<XDamageNotifyEvent&>(ev).damage;
            if (damage != damage_ || !damage_region_) {
                XDamageSubtract(d, damage, None, None);
                if (damage == damage_) whole_damaged_ = true;
            }
            damaged_ = true;
        }
    }
    // The whole screen changes only with the root window's size, which ConfigureNotify reports.
    if (!check || whole_screen_) return false;
    auto displays = list_displays(d);
    if (!displays) return true;
    for (const auto& info : *displays) {
        if (info.output_index == output_index_) {
            return info.x != x_ || info.y != y_ || info.width != width_ || info.height != height_;
        }
    }
    return true;
}

void X11DisplayCapturer::wait_for_events(std::chrono::steady_clock::duration limit) {
    Display* d = conn_.get();
    XFlush(d);
    if (XEventsQueued(d, QueuedAlready) > 0) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
}

std::optional<X11DisplayCapturer::Part> X11DisplayCapturer::take_damaged() {
    const Part all{0, height_, 0, width_};
    if (!damage_) return all;
    if (!damage_region_ || whole_damaged_) {
        whole_damaged_ = false;
        return all;
    }
    Display* d = conn_.get();
    // Moves the drawing so far into the region, leaving the damage empty (and re-armed).
    XDamageSubtract(d, damage_, None, damage_region_);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(d, damage_region_, &count, &bounds);
    if (rects) XFree(rects);
    // A window's own contents are read whole, wherever the screen was drawn on.
    if (redirected_) return all;
    if (count <= 0) return std::nullopt;
    const int64_t left = std::max<int64_t>(bounds.x, x_);
    const int64_t right = std::min<int64_t>(int64_t{bounds.x} + bounds.width, int64_t{x_} + width_);
    const int64_t top = std::max<int64_t>(bounds.y, y_);
    const int64_t bottom =
        std::min<int64_t>(int64_t{bounds.y} + bounds.height, int64_t{y_} + height_);
    if (right <= left || bottom <= top) return std::nullopt;
    return Part{static_cast<uint32_t>(top - y_), static_cast<uint32_t>(bottom - y_),
                static_cast<uint32_t>(left - x_), static_cast<uint32_t>(right - x_)};
}

bool X11DisplayCapturer::through_spare(const Part& part) const {
    return use_shm_ && spare_offset_ != 0 && !redirected_ && part.right - part.left <= width_ / 2;
}

CaptureResult<void> X11DisplayCapturer::grab(const Part& part) {
    const uint32_t first = part.first, last = part.last;
    Display* d = conn_.get();
    ErrorTrap trap(d);
    const uint32_t columns = part.right - part.left;
    if (through_spare(part)) {
        // The server writes the part's rows one after another into the spare room; they are
        // copied to their place in the image from there.
        char* const data = image_->data;
        const int width = image_->width, height = image_->height;
        const int bytes_per_line = image_->bytes_per_line;
        image_->data = data + spare_offset_;
        image_->width = static_cast<int>(columns);
        image_->height = static_cast<int>(last - first);
        image_->bytes_per_line = static_cast<int>(columns * 4);
        const Status ok = XShmGetImage(d, root_, image_, x_ + static_cast<int>(part.left),
                                       y_ + static_cast<int>(first), AllPlanes);
        image_->data = data;
        image_->width = width;
        image_->height = height;
        image_->bytes_per_line = bytes_per_line;
        if (!ok || trap.failed()) {
            return capture_fail(CaptureError::capture_failed(
                call_failed("XShmGetImage", trap.failed() ? trap.error_text() : "request failed")));
        }
        const size_t row = size_t(columns) * 4;
        for (uint32_t r = 0; r < last - first; ++r)
            std::memcpy(data + size_t(first + r) * bytes_per_line + size_t(part.left) * 4,
                        data + spare_offset_ + r * row, row);
        return {};
    }
    if (use_shm_) {
        // A band of whole rows lands in its own place of the image: the server writes rows of
        // the image's width, which are the image's rows.
        char* const data = image_->data;
        const int height = image_->height;
        image_->data = data + static_cast<size_t>(first) * image_->bytes_per_line;
        image_->height = static_cast<int>(last - first);
        const Status ok =
            XShmGetImage(d, root_, image_, x_, y_ + static_cast<int>(first), AllPlanes);
        image_->data = data;
        image_->height = height;
        if (!ok || trap.failed()) {
            return capture_fail(CaptureError::capture_failed(
                call_failed("XShmGetImage", trap.failed() ? trap.error_text() : "request failed")));
        }
        if (redirected_) overlay_window();
        return {};
    }
    XImage* img = XGetImage(d, root_, x_, y_, width_, height_, AllPlanes, ZPixmap);
    if (!img || trap.failed() || !bgrx_layout(img)) {
        if (img) XDestroyImage(img);
        return capture_fail(CaptureError::capture_failed(
            call_failed("XGetImage", trap.failed() ? trap.error_text() : "request failed")));
    }
    if (image_) XDestroyImage(image_);
    image_ = img;
    if (redirected_) overlay_window();
    return {};
}

bool X11DisplayCapturer::same_as_last(const Part& part) {
    const uint32_t first = part.first, last = part.last;
    changed_ = {0, height_};
    changed_columns_ = {0, width_};
    if (last_.empty()) return false;
    // Outside the part grabbed the image still shows the last frame's picture (a grab in whole
    // rows is compared in whole rows).
    const bool narrow = through_spare(part);
    const uint32_t left = narrow ? part.left : 0, right = narrow ? part.right : width_;
    const size_t image_stride = static_cast<size_t>(image_->bytes_per_line);
    auto rows = changed_rows(
        reinterpret_cast<const uint8_t*>(image_->data) + first * image_stride + size_t(left) * 4,
        static_cast<uint32_t>(image_stride),
        last_.data() + static_cast<size_t>(first) * last_stride_ + size_t(left) * 4, last_stride_,
        right - left, last - first);
    if (!rows) return true;
    changed_ = {rows->first + first, rows->second + first};
    changed_columns_ = {left, right};
    return false;
}

X11DisplayCapturer::Part X11DisplayCapturer::changed_since(uint64_t held, uint64_t sequence) const {
    // A buffer that held one of the last few pictures needs only the part changed since.
    if (held == 0 || last_.empty() || held > sequence || sequence - held > kHistory)
        return Part{0, height_, 0, width_};
    Part out{height_, 0, width_, 0};
    for (uint64_t s = held + 1; s <= sequence; ++s) {
        const Part& p = history_[s % kHistory];
        out.first = std::min(out.first, p.first);
        out.last = std::max(out.last, p.last);
        out.left = std::min(out.left, p.left);
        out.right = std::max(out.right, p.right);
    }
    out.last = std::max(out.last, out.first);
    out.right = std::max(out.right, out.left);
    return out;
}

void X11DisplayCapturer::bring_up_to_date(uint8_t* out, uint64_t held, uint64_t sequence,
                                          const uint8_t* source) const {
    const uint32_t stride = static_cast<uint32_t>(image_->bytes_per_line);
    const auto [from, to, left, right] = changed_since(held, sequence);
    // The server leaves the fourth byte 0; frames are BGRA with an opaque alpha.
    if (left == 0 && right == width_) {
        const size_t skip = static_cast<size_t>(from) * stride;
        copy_opaque(reinterpret_cast<uint32_t*>(out + skip),
                    reinterpret_cast<const uint32_t*>(source + skip),
                    static_cast<size_t>(to - from) * stride / 4);
    } else {
        for (uint32_t r = from; r < to; ++r) {
            const size_t at = static_cast<size_t>(r) * stride + size_t(left) * 4;
            copy_opaque(reinterpret_cast<uint32_t*>(out + at),
                        reinterpret_cast<const uint32_t*>(source + at), right - left);
        }
    }
}

bool X11DisplayCapturer::in_bands(const Part& part) const {
    const size_t size = static_cast<size_t>(image_->bytes_per_line) * height_;
    return use_shm_ && !redirected_ && !through_spare(part) && !last_.empty() &&
           last_.size() == size && held_size_ == size &&
           last_stride_ == static_cast<uint32_t>(image_->bytes_per_line) &&
           part.last - part.first >= kBandedRows;
}

CaptureResult<std::optional<SharedBuffer::Builder>> X11DisplayCapturer::grab_in_bands(
    const Part& part) {
    if (!band_worker_) band_worker_ = std::make_unique<BandWorker>();
    const size_t stride = static_cast<size_t>(image_->bytes_per_line);
    const uint8_t* image = reinterpret_cast<const uint8_t*>(image_->data);
    const uint8_t* last = last_.data();
    SharedBuffer::Builder out = pool_.take(held_size_);
    uint8_t* to = out.data();
    // Besides what this grab finds changed, the rows that changed after the picture the buffer
    // holds (whole rows: a narrow part's neighbours come along).
    const Part stale = changed_since(held_.picture_of(pool_, to), sequence_);
    auto copy_rows = [image, to, stride](uint32_t from, uint32_t until) {
        if (until <= from) return;
        copy_opaque(reinterpret_cast<uint32_t*>(to + from * stride),
                    reinterpret_cast<const uint32_t*>(image + from * stride),
                    (until - from) * stride / 4);
    };
    const uint32_t rows = part.last - part.first;
    const uint32_t bands = std::min(kBands, rows / (kBandedRows / 2));
    std::optional<std::pair<uint32_t, uint32_t>> changed[kBands];
    for (uint32_t k = 0; k < bands; ++k) {
        const uint32_t top = part.first + static_cast<uint32_t>(uint64_t(rows) * k / bands);
        const uint32_t bottom =
            part.first + static_cast<uint32_t>(uint64_t(rows) * (k + 1) / bands);
        if (auto r = grab(Part{top, bottom, 0, width_}); !r) {
            band_worker_->wait();
            return std::unexpected(r.error());
        }
        // The server has written the band: compared and copied while it writes the next one.
        band_worker_->post([=, this, &changed] {
            auto c = changed_rows(image + top * stride, static_cast<uint32_t>(stride),
                                  last + top * last_stride_, last_stride_, width_, bottom - top);
            const uint32_t s0 = std::max(top, stale.first), s1 = std::min(bottom, stale.last);
            if (!c) {
                copy_rows(s0, s1);
                return;
            }
            const uint32_t c0 = top + c->first, c1 = top + c->second;
            changed[k] = std::pair{c0, c1};
            if (s1 <= s0) {
                copy_rows(c0, c1);
            } else if (s0 <= c1 && c0 <= s1) {
                copy_rows(std::min(s0, c0), std::max(s1, c1));
            } else {
                copy_rows(s0, s1);
                copy_rows(c0, c1);
            }
        });
    }
    // Outside the part the image still shows the last frame's picture.
    copy_rows(stale.first, std::min(stale.last, part.first));
    copy_rows(std::max(stale.first, part.last), stale.last);
    band_worker_->wait();

    changed_columns_ = {0, width_};
    changed_ = {height_, 0};
    for (uint32_t k = 0; k < bands; ++k) {
        if (!changed[k]) continue;
        changed_.first = std::min(changed_.first, changed[k]->first);
        changed_.second = std::max(changed_.second, changed[k]->second);
    }
    if (changed_.second <= changed_.first) {
        // The same picture as the last frame, which the buffer now holds whole.
        changed_ = {0, height_};
        held_.hold(pool_, to, sequence_);
        return std::optional<SharedBuffer::Builder>{};
    }
    return std::optional<SharedBuffer::Builder>{std::move(out)};
}

void X11DisplayCapturer::catch_up() {
    if (last_.empty() || last_.size() != held_size_) return;
    pool_.for_each_free([&](uint8_t* buffer) {
        const uint64_t held = held_.picture_of(pool_, buffer);
        if (held == sequence_) return;
        bring_up_to_date(buffer, held, sequence_, last_.data());
        held_.hold(pool_, buffer, sequence_);
    });
}

CapturedFrame X11DisplayCapturer::copy_frame(std::optional<SharedBuffer::Builder> ready) {
    const uint32_t stride = static_cast<uint32_t>(image_->bytes_per_line);
    const size_t size = static_cast<size_t>(stride) * height_;
    // Buffers of another size are new ones, whatever their addresses.
    if (size != held_size_) held_.clear();
    held_size_ = size;
    const uint64_t sequence = sequence_ + 1;  // this frame's
    history_[sequence % kHistory] = {changed_.first, changed_.second, changed_columns_.first,
                                     changed_columns_.second};
    SharedBuffer::Builder out = ready ? std::move(*ready) : pool_.take(size);
    if (!ready)
        bring_up_to_date(out.data(), held_.picture_of(pool_, out.data()), sequence,
                         reinterpret_cast<const uint8_t*>(image_->data));
    held_.hold(pool_, out.data(), sequence);
    CapturedFrame f;
    f.data = std::move(out).freeze();
    f.width = width_;
    f.height = height_;
    f.stride = stride;
    f.format = PixelFormat::Bgra8;
    auto elapsed = std::chrono::steady_clock::now() - created_;
    f.timestamp_us =
        elapsed.count() < 0
            ? 0
            : static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    return f;
}

CaptureResult<std::optional<CapturedFrame>> X11DisplayCapturer::capture_frame() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // With Damage, a grab only when the server reports drawing (and once for the first frame), so
    // a still screen costs nothing; without it, a grab every few milliseconds. A grab that shows
    // the same picture as the last frame counts as no change.
    bool look = last_.empty();
    std::optional<SharedBuffer::Builder> banded;  // a frame buffer the grab in bands filled
    for (;;) {
        damaged_ = false;
        if (lost_ || geometry_changed()) {
            lost_ = true;
            return capture_fail(
                CaptureError::capture_failed("access lost (display mode changed?)"));
        }
        if (look || damaged_ || !damage_) {
            // The rows drawn on, or all of them for the first frame, without Damage or without
            // shared memory (XGetImage reads the whole area); none when the drawing was
            // elsewhere on the screen.
            auto part = take_damaged();
            if (look || !use_shm_) part = Part{0, height_, 0, width_};
            // A screen that shrank under us makes the grab fail before its event arrives.
            auto failed = [&](const CaptureError& e) {
                if (geometry_changed()) {
                    lost_ = true;
                    return capture_fail(
                        CaptureError::capture_failed("access lost (display mode changed?)"));
                }
                return std::unexpected(e);
            };
            if (part && in_bands(*part)) {
                auto r = grab_in_bands(*part);
                if (!r) return failed(r.error());
                if (*r) {
                    banded = std::move(*r);
                    break;
                }
            } else if (part) {
                auto r = grab(*part);
                if (!r) return failed(r.error());
                if (!same_as_last(*part)) break;
            }
        }
        look = false;
        auto now = std::chrono::steady_clock::now();
        if (catch_up_due_ && now - last_frame_at_ >= kQuiet) {
            catch_up_due_ = false;
            catch_up();
            now = std::chrono::steady_clock::now();
        }
        if (now >= deadline) return std::nullopt;
        if (damage_) {
            auto wait = deadline - now;
            if (catch_up_due_) wait = std::min(wait, last_frame_at_ + kQuiet - now);
            wait_for_events(wait);
        } else {
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
        }
    }
    CapturedFrame f = copy_frame(std::move(banded));
    f.sequence = ++sequence_;
    if (!last_.empty()) {
        f.changed_from = changed_.first;
        f.changed_to = changed_.second;
        f.changed_left = changed_columns_.first;
        f.changed_right = changed_columns_.second;
    }
    last_ = f.data;
    last_stride_ = f.stride;
    last_frame_at_ = std::chrono::steady_clock::now();
    catch_up_due_ = true;
    if (vz::log::enabled(kDisplayTarget, vz::log::Level::Trace)) {
        vz::log::trace(kDisplayTarget, "captured frame",
                       {{"width", f.width},
                        {"height", f.height},
                        {"stride", f.stride},
                        {"timestamp_us", f.timestamp_us}});
    }
    return f;
}

}  // namespace vz::capture::x11
