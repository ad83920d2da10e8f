/*
 * Lists the windows a user could pick to share, and follows or captures one of them by its X id.
 * Listing takes candidates from the window manager's root properties, or from the window tree
 * without them, and drops those that are hidden, untitled or part of the desktop. The chosen id
 * travels as an integer handle to the two make functions, which check its range before using it.
 * Windows belong to other clients and can vanish between two requests, so the direct Xlib queries
 * on them run under an ErrorTrap and a failure reads as "no such window".
 */
#include "capture/x11/window.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/log.hpp"

namespace vz::capture::x11 {
namespace {

constexpr const char* kWindowTarget = "vuzeruduze_capture::x11::window";
constexpr long kMaxTitleBytes = 4096;
constexpr long kMaxWindows = 65536;

// The names array and the assignments from `a` must keep the same order, since the index is their
// one link. Passing False for only_if_exists makes the server create a missing atom, so a lookup
// does not yield None merely because no window manager has used the name yet.
struct Atoms {
    Atom client_list_stacking, client_list, net_wm_name, net_wm_pid, net_wm_state, state_hidden,
        window_type, type_desktop, type_dock;
    explicit Atoms(Display* d) {
        const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                               "_NET_CLIENT_LIST",
                               "_NET_WM_NAME",
                               "_NET_WM_PID",
                               "_NET_WM_STATE",
                               "_NET_WM_STATE_HIDDEN",
                               "_NET_WM_WINDOW_TYPE",
                               "_NET_WM_WINDOW_TYPE_DESKTOP",
                               "_NET_WM_WINDOW_TYPE_DOCK"};
        Atom a[9];
        XInternAtoms(d, const_cast<char**>(names), 9, False, a);
        client_list_stacking = a[0];
        client_list = a[1];
        net_wm_name = a[2];
        net_wm_pid = a[3];
        net_wm_state = a[4];
        state_hidden = a[5];
        window_type = a[6];
        type_desktop = a[7];
        type_dock = a[8];
    }
};

struct Geometry {
    int32_t left, top;
    uint32_t width, height;
    bool viewable;
};

// Position and size of the window's inside, without its border, in root coordinates; nothing when
// the window is gone.
std::optional<Geometry> window_geometry(Display* d, Window w) {
    ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || trap.failed()) return std::nullopt;
    int rx = 0, ry = 0;
    Window child = 0;
    // The x and y in the attributes are relative to the parent, which is often a window manager's
    // frame. Translating the window's own corner gives the place on the screen: at (4, 24) inside
    // a frame whose inside starts at (100, 50), it becomes (104, 74).
    if (!XTranslateCoordinates(d, w, attrs.root, 0, 0, &rx, &ry, &child) || trap.failed())
        return std::nullopt;
    // An InputOnly window can be mapped but has no pixels, so it does not count as viewable.
    return Geometry{rx, ry, static_cast<uint32_t>(attrs.width), static_cast<uint32_t>(attrs.height),
                    attrs.map_state == IsViewable && attrs.c_class == InputOutput};
}

// An empty _NET_WM_NAME is treated like a missing one, so the older WM_NAME still gets its turn.
std::optional<std::string> window_title(Display* d, const Atoms& atoms, Window w) {
    if (auto t = get_text(d, w, atoms.net_wm_name, kMaxTitleBytes); t && !t->empty()) return t;
    return get_text(d, w, XA_WM_NAME, kMaxTitleBytes);
}

bool has_atom(const std::optional<std::vector<unsigned long>>& list, Atom a) {
    return list && std::find(list->begin(), list->end(), a) != list->end();
}

// Titles of system windows that the Windows backend leaves out; left out here too, so the two
// lists agree.
bool is_skipped_title(std::string_view title) {
    return title == "Program Manager" || title == "Windows Input Experience";
}

// The process of the client that created the window, as the X server knows it (X Resource
// extension 1.2), for windows that do not announce _NET_WM_PID.
std::optional<uint32_t> client_pid(Display* d, Window w) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XResQueryExtension(d, &event_base, &error_base)) return std::nullopt;
    ErrorTrap trap(d);
    // Version 1.1 fails this test, 1.2 and 2.0 pass; the client id request does not exist before
    // 1.2.
    if (!XResQueryVersion(d, &major, &minor) || trap.failed() || major < 1 ||
        (major == 1 && minor < 2))
        return std::nullopt;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success || trap.failed()) {
        if (values) XResClientIdsDestroy(count, values);
        return std::nullopt;
    }
    std::optional<uint32_t> pid;
    // The first usable id ends the loop. XResGetClientPid gives -1 for an entry that holds no
    // process id, hence the test for a positive value.
    for (long i = 0; i < count && !pid; ++i) {
        const pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<uint32_t>(p);
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

}  // namespace

std::optional<std::string> process_image_name(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    char buf[4096];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string path(buf, static_cast<size_t>(n));
        // A replaced program file reads as "<path> (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        // The suffix has to go before the name is cut out: "/usr/bin/foo (deleted)" becomes
        // "/usr/bin/foo" and then "foo".
        if (path.size() > deleted.size() && path.ends_with(deleted))
            path.resize(path.size() - deleted.size());
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // Another user's process: its short name is still readable.
    std::ifstream comm(base + "/comm");
    // The kernel cuts this name to 15 characters, so it may be shorter than the program file's
    // name.
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

// Tries the stacking list, then the plain client list, then the root's children. The later filters
// are the same for all three, except that raw children get one more test, because no window
// manager has vouched for them.
CaptureResult<std::vector<WindowInfo>> list_windows(Display* d) {
    const Atoms atoms(d);
    const Window root = DefaultRootWindow(d);
    std::vector<Window> candidates;
    bool managed = true;
    if (auto stacking =
            get_cardinals(d, root, atoms.client_list_stacking, XA_WINDOW, kMaxWindows)) {
        candidates.assign(stacking->rbegin(), stacking->rend());  // top of the stack first
    } else if (auto clients = get_cardinals(d, root, atoms.client_list, XA_WINDOW, kMaxWindows)) {
        // This list runs in the order the windows were first mapped, not by stacking, so there is
        // nothing to reverse.
        candidates.assign(clients->begin(), clients->end());
    } else {
        managed = false;
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        ErrorTrap trap(d);
        if (!XQueryTree(d, root, &root_ret, &parent, &children, &n) || trap.failed()) {
            if (children) XFree(children);
            return capture_fail(
                CaptureError::init_failed(call_failed("XQueryTree failed", trap.error_text())));
        }
        candidates.assign(children, children + n);
        std::reverse(candidates.begin(), candidates.end());  // XQueryTree lists bottom first
        if (children) XFree(children);
    }

    std::vector<WindowInfo> out;
    for (Window w : candidates) {
        // Menus and tooltips set override_redirect to bypass the window manager; among raw
        // children they would otherwise pass as ordinary windows.
        if (!managed) {
            ErrorTrap trap(d);
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(d, w, &attrs) || trap.failed() || attrs.override_redirect)
                continue;
        }
        auto geo = window_geometry(d, w);
        // A window that closed since the list was read is skipped, so it does not fail the whole
        // listing.
        if (!geo || !geo->viewable || geo->width == 0 || geo->height == 0) continue;
        auto state = get_cardinals(d, w, atoms.net_wm_state, XA_ATOM, 64);
        if (has_atom(state, atoms.state_hidden)) continue;  // minimised
        auto types = get_cardinals(d, w, atoms.window_type, XA_ATOM, 64);
        if (has_atom(types, atoms.type_desktop) || has_atom(types, atoms.type_dock)) continue;
        auto title = window_title(d, atoms, w);
        if (!title || title->empty() || is_skipped_title(*title)) continue;
        WindowInfo info;
        info.title = std::move(*title);
        std::optional<uint32_t> pid;
        if (auto announced = get_cardinals(d, w, atoms.net_wm_pid, XA_CARDINAL, 1);
            announced && !announced->empty()) {
            pid = static_cast<uint32_t>((*announced)[0]);
        } else {
            pid = client_pid(d, w);
        }
        // A window whose process cannot be named is still listed, with an empty process name.
        if (pid) info.process_name = process_image_name(*pid).value_or("");
        info.handle = static_cast<int64_t>(w);
        info.width = geo->width;
        info.height = geo->height;
        out.push_back(std::move(info));
    }
    vz::log::debug(kWindowTarget, "enumerated windows", {{"count", out.size()}});
    return out;
}

namespace {

// Follows one top-level window through a display connection: the one of the capturer that
// reads it, or one of its own.
class X11WindowTracker final : public WindowTracker {
  public:
    // The display is borrowed here and own_ stays empty, so the connection's owner must outlive
    // the tracker.
    X11WindowTracker(Display* display, Window window) : display_(display), window_(window) {}
    X11WindowTracker(Connection own, Window window)
        : own_(std::move(own)), display_(own_.get()), window_(window) {}

    bool visible() override {
        auto geo = window_geometry(display_, window_);
        return geo && geo->viewable;
    }

    // Gives a place for an unmapped window too; callers that care ask visible() as well.
    std::optional<Rect> rect() override {
        auto geo = window_geometry(display_, window_);
        if (!geo) return std::nullopt;
        // The sums are done in 64 bits and then capped: left 2147483000 with width 1000 would give
        // 2147484000, beyond INT32_MAX, so right becomes 2147483647.
        int64_t right = static_cast<int64_t>(geo->left) + geo->width;
        int64_t bottom = static_cast<int64_t>(geo->top) + geo->height;
        return Rect{geo->left, geo->top, static_cast<int32_t>(std::min<int64_t>(right, INT32_MAX)),
                    static_cast<int32_t>(std::min<int64_t>(bottom, INT32_MAX))};
    }

  private:
    // Must stay declared before display_: members are initialised in this order, and the owning
    // constructor reads display_ out of own_.
    Connection own_;
    Display* display_;
    Window window_;
};

// X ids fit in 32 bits and 0 means None, so other values are refused before the cast to Window
// could alter them.
bool valid_window_handle(int64_t handle) {
    return handle > 0 && handle <= 0xFFFFFFFF;
}

}  // namespace

CaptureResult<std::unique_ptr<WindowCapturer>> make_window_capturer(
    int64_t handle, const std::optional<DisplayInfo>& display) {
    (void)display;  // every monitor is on the one screen captured
    if (!valid_window_handle(handle))
        return capture_fail(CaptureError::init_failed("window is not visible"));
    // The whole screen: the window is cut from it wherever it lies, on any monitor, and only
    // its part beyond the screen's edges is left out. With nothing else to move to, the
    // capturer needs no other displays.
    auto inner = X11DisplayCapturer::create_screen();
    if (!inner) return std::unexpected(inner.error());
    const DisplayInfo shown = screen_display((*inner)->connection());
    // What the window shows, even while another window covers it.
    (*inner)->show_window_contents(static_cast<Window>(handle));
    // The tracker shares the capturer's connection. Moving `inner` below hands over the pointer
    // and leaves the capturer where it is, so the tracker's Display stays valid.
    auto tracker =
        std::make_unique<X11WindowTracker>((*inner)->connection(), static_cast<Window>(handle));
    if (!tracker->visible())
        return capture_fail(CaptureError::init_failed("window is not visible"));
    return std::make_unique<WindowCapturer>(std::move(*inner), shown, DisplaySource{},
                                            std::move(tracker), kWindowTarget, handle);
}

CaptureResult<std::unique_ptr<WindowTracker>> make_window_tracker(int64_t handle) {
    if (!valid_window_handle(handle))
        return capture_fail(CaptureError::init_failed("window is not visible"));
    std::string why;
    auto conn = open_connection(&why);
    if (!conn) return capture_fail(CaptureError::init_failed(why));
    // The tracker takes the connection with it and so depends on no capturer. Visibility is not
    // tested here: a hidden or closed window still gets a tracker, whose visible() then returns
    // false.
    return std::make_unique<X11WindowTracker>(std::move(*conn), static_cast<Window>(handle));
}

}  // namespace vz::capture::x11
