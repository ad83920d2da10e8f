// Pointer sampling on X11 through XFixes: position, the cursor's name mapped to a shape, and
// whether the cursor image shows anything at all.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#undef CursorShape

#include <algorithm>
#include <string_view>

#include "base/log.hpp"
#include "capture/x11/cursor.hpp"

namespace vz::capture::x11 {
namespace {

// Each sampler owns its own X connection and moves through three steps: create() subscribes to
// events, wait_for_change() blocks until one of them hints at a change, and sample() asks the
// server for the current pointer. The events carry no data onward; they only say that a new sample
// is worthwhile, so position and shape come from the cursor image alone. The value of xi_opcode_
// set during creation decides whether waiting is possible at all.
constexpr const char* kCursorTarget = "vuzeruduze_capture::x11::cursor";

// Several names map to one shape because toolkits and themes label the same cursor differently;
// some themes use a hash as the name.
struct NamedShape {
    std::string_view name;
    CursorShape shape;
};

// Cursor names of the core cursor font, the freedesktop cursor spec and the common theme hashes.
constexpr NamedShape kNames[] = {
    {"left_ptr", CursorShape::Default},
    {"default", CursorShape::Default},
    {"arrow", CursorShape::Default},
    {"top_left_arrow", CursorShape::Default},
    {"hand1", CursorShape::Pointer},
    {"hand2", CursorShape::Pointer},
    {"hand", CursorShape::Pointer},
    {"pointer", CursorShape::Pointer},
    {"pointing_hand", CursorShape::Pointer},
    {"e29285e634086352946a0e7090d73106", CursorShape::Pointer},
    {"9d800788f1b08800ae810202380a0822", CursorShape::Pointer},
    {"xterm", CursorShape::Text},
    {"text", CursorShape::Text},
    {"ibeam", CursorShape::Text},
    {"vertical-text", CursorShape::Text},
    {"watch", CursorShape::Wait},
    {"wait", CursorShape::Wait},
    {"progress", CursorShape::Wait},
    {"left_ptr_watch", CursorShape::Wait},
    {"half-busy", CursorShape::Wait},
    {"08e8e1c95fe2fc01f976f1e063a24ccd", CursorShape::Wait},
    {"3ecb610c1bf2410f44200f48c40d3599", CursorShape::Wait},
    {"crosshair", CursorShape::Crosshair},
    {"cross", CursorShape::Crosshair},
    {"tcross", CursorShape::Crosshair},
    {"cross_reverse", CursorShape::Crosshair},
    {"diamond_cross", CursorShape::Crosshair},
    {"fleur", CursorShape::Move},
    {"move", CursorShape::Move},
    {"all-scroll", CursorShape::Move},
    {"size_all", CursorShape::Move},
    {"not-allowed", CursorShape::NotAllowed},
    {"no-drop", CursorShape::NotAllowed},
    {"forbidden", CursorShape::NotAllowed},
    {"crossed_circle", CursorShape::NotAllowed},
    {"circle", CursorShape::NotAllowed},
    {"03b6e0fcb3499374a867c041f52298f0", CursorShape::NotAllowed},
    {"sb_v_double_arrow", CursorShape::ResizeNS},
    {"v_double_arrow", CursorShape::ResizeNS},
    {"ns-resize", CursorShape::ResizeNS},
    {"row-resize", CursorShape::ResizeNS},
    {"size_ver", CursorShape::ResizeNS},
    {"n-resize", CursorShape::ResizeNS},
    {"s-resize", CursorShape::ResizeNS},
    {"top_side", CursorShape::ResizeNS},
    {"bottom_side", CursorShape::ResizeNS},
    {"00008160000006810000408080010102", CursorShape::ResizeNS},
    {"sb_h_double_arrow", CursorShape::ResizeWE},
    {"h_double_arrow", CursorShape::ResizeWE},
    {"ew-resize", CursorShape::ResizeWE},
    {"col-resize", CursorShape::ResizeWE},
    {"size_hor", CursorShape::ResizeWE},
    {"e-resize", CursorShape::ResizeWE},
    {"w-resize", CursorShape::ResizeWE},
    {"left_side", CursorShape::ResizeWE},
    {"right_side", CursorShape::ResizeWE},
    {"028006030e0e7ebffc7f7070c0600140", CursorShape::ResizeWE},
    {"nesw-resize", CursorShape::ResizeNESW},
    {"size_bdiag", CursorShape::ResizeNESW},
    {"fd_double_arrow", CursorShape::ResizeNESW},
    {"ne-resize", CursorShape::ResizeNESW},
    {"sw-resize", CursorShape::ResizeNESW},
    {"top_right_corner", CursorShape::ResizeNESW},
    {"bottom_left_corner", CursorShape::ResizeNESW},
    {"fcf1c3c7cd4491d801f1e1c78f100000", CursorShape::ResizeNESW},
    {"nwse-resize", CursorShape::ResizeNWSE},
    {"size_fdiag", CursorShape::ResizeNWSE},
    {"bd_double_arrow", CursorShape::ResizeNWSE},
    {"nw-resize", CursorShape::ResizeNWSE},
    {"se-resize", CursorShape::ResizeNWSE},
    {"top_left_corner", CursorShape::ResizeNWSE},
    {"bottom_right_corner", CursorShape::ResizeNWSE},
    {"c7088f0f3e6c8088236ef8e1e3e70000", CursorShape::ResizeNWSE},
};

}  // namespace

// Exact, case-sensitive linear search: "size_ver" gives ResizeNS, while "Size_Ver" runs off the
// table and gives Default.
CursorShape shape_from_cursor_name(std::string_view name) {
    for (const auto& n : kNames) {
        if (n.name == name) return n.shape;
    }
    return CursorShape::Default;
}

// A missing display or an XFixes that is too old fails creation; missing XInput 2 does not, it
// only leaves xi_opcode_ at -1.
CaptureResult<std::unique_ptr<X11CursorSampler>> X11CursorSampler::create() {
    std::string why;
    auto conn = open_connection(&why);
    if (!conn) return capture_fail(CaptureError::init_failed(why));
    int ev = 0, err = 0, major = 0, minor = 0;
    // Cursor names arrived with XFixes 2, and sample() derives the shape from the name.
    if (!XFixesQueryExtension(conn->get(), &ev, &err) ||
        !XFixesQueryVersion(conn->get(), &major, &minor) || major < 2) {
        return capture_fail(
            CaptureError::init_failed("XFixes 2 or later is needed for the pointer image"));
    }
    // The constructor is private, so make_unique cannot reach it. The connection moves into the
    // sampler here, which is why the display is read back from conn_ afterwards.
    std::unique_ptr<X11CursorSampler> s(new X11CursorSampler(std::move(*conn)));
    Display* d = s->conn_.get();
    Window root = DefaultRootWindow(d);
    // Extension event numbers are assigned by the server at run time, so drain_events() needs this
    // base to recognise a cursor notification.
    s->fixes_event_base_ = ev;
    XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    int opcode = 0, xi_ev = 0, xi_err = 0, xi_major = 2, xi_minor = 0;
    // XIQueryVersion takes the version the client wants, here 2.0, and overwrites it with what the
    // server supports.
    if (XQueryExtension(d, "XInputExtension", &opcode, &xi_ev, &xi_err) &&
        XIQueryVersion(d, &xi_major, &xi_minor) == Success) {
        // Raw motion is delivered through the root window wherever the pointer is, so no other
        // client's window has to be watched.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        // XISelectEvents only queues a request, so a refusal shows up after the sync. The opcode
        // is stored only once the server has accepted the selection.
        ErrorTrap trap(d);
        XISelectEvents(d, root, &mask, 1);
        if (!trap.failed_after_sync()) s->xi_opcode_ = opcode;
    }
    return s;
}

// Empties the whole queue instead of stopping at the first sign, so a burst of ten motion events
// yields one true and leaves nothing behind to trigger the next wait.
bool X11CursorSampler::drain_events() {
    Display* d = conn_.get();
    bool changed = false;
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_)
            changed = true;
        else if (ev.type == fixes_event_base_ + XFixesCursorNotify)
            changed = true;
    }
    return changed;
}

bool X11CursorSampler::wait_for_change(std::chrono::milliseconds limit) {
    if (xi_opcode_ < 0) return true;
    // Events Xlib has already read into its queue no longer make the socket readable, so polling
    // first could sleep through a change that has arrived.
    if (drain_events()) return true;
    pollfd p{ConnectionNumber(conn_.get()), POLLIN, 0};
    // A negative timeout would make poll() block indefinitely, hence the clamp to 0. Timeout and
    // poll failure both count as no change.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0))) <= 0) return false;
    // The socket may have woken for something other than a sign of change, so this can return
    // false before the limit is over.
    return drain_events();
}

CaptureResult<CursorSample> X11CursorSampler::sample() {
    XFixesCursorImage* img = XFixesGetCursorImage(conn_.get());
    if (!img) return capture_fail(CaptureError::capture_failed("XFixesGetCursorImage failed"));
    CursorSample s;
    s.x = img->x;
    s.y = img->y;
    // An application hides the pointer by giving it an empty image.
    const size_t pixels = static_cast<size_t>(img->width) * img->height;
    s.visible = false;
    // One pixel with non-zero alpha is enough: 0x80FFFFFF masks to 0x80000000 and ends the loop. A
    // fully transparent image, or one without pixels, stays invisible.
    for (size_t i = 0; i < pixels && img->pixels; ++i) {
        if ((img->pixels[i] & 0xFF000000ul) != 0) {
            s.visible = true;
            break;
        }
    }
    // An invisible pointer reports Default whatever its name.
    s.shape = s.visible && img->name ? shape_from_cursor_name(img->name) : CursorShape::Default;
    // The name belongs to the image's memory, so the shape has to be looked up before this.
    XFree(img);
    if (vz::log::enabled(kCursorTarget, vz::log::Level::Trace)) {
        vz::log::trace(kCursorTarget, "cursor captured",
                       {{"x", s.x},
                        {"y", s.y},
                        {"shape", cursor_shape_name(s.shape)},
                        {"visible", s.visible}});
    }
    return s;
}

}  // namespace vz::capture::x11
