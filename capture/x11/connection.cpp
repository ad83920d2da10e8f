/*
 * Opens X server connections, reads window properties and turns Xlib's process-wide error
 * callbacks into results a caller can test. Each ErrorTrap links itself into a per-thread chain,
 * and the shared handler gives an error to the innermost trap on the same display. Requests are
 * buffered and their errors arrive later, so a trap synchronizes before it is asked or removed.
 * Connections must be opened through open_connection, which installs the handlers first and keeps
 * a lost server from ending the process.
 */
#include "capture/x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace vz::capture::x11 {
namespace {

// The innermost live trap of this thread; outer_ leads to the ones around it.
thread_local ErrorTrap* t_trap = nullptr;

}  // namespace

int trap_handler(Display* display, XErrorEvent* event) {
    for (ErrorTrap* t = t_trap; t; t = t->outer_) {
        if (t->display_ == display) {
            // Only the first error is kept, since later ones are often just its consequences. With
            // traps on displays A and then B, an error on A passes over B's trap and lands in A's.
            if (t->error_code_ == 0) t->error_code_ = event->error_code;
            return 0;
        }
    }
    // Not asked for by any caller: report it and carry on (Xlib's default handler would exit).
    vz::log::debug("vuzeruduze_capture::x11", "X error outside a trap",
                   {{"error", error_text(display, event->error_code)},
                    {"request", static_cast<int>(event->request_code)}});
    return 0;
}

namespace {
// A lost server connection ends the calls on that connection, not the process: the capturer's
// next request fails and its owner decides what to do.
void connection_lost(Display* display, void*) {
    vz::log::warn("vuzeruduze_capture::x11", "X server connection lost",
                  {{"display", DisplayString(display) ? DisplayString(display) : ""}});
}
int io_error(Display*) {
    return 0;
}  // the per-connection exit handler below decides
}  // namespace

// Safe to call repeatedly and from several threads. XInitThreads has to run before other Xlib
// calls, so this comes ahead of XOpenDisplay.
void init_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(trap_handler);
        XSetIOErrorHandler(io_error);
    });
}

std::optional<Connection> open_connection(std::string* error) {
    init_xlib();
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        const char* name = XDisplayName(nullptr);
        if (error)
            *error =
                std::string("XOpenDisplay: cannot open display \"") + (name ? name : "") + "\"";
        return std::nullopt;
    }
    // Set per connection because Xlib's default exit handler ends the process once the I/O error
    // handler returns.
    XSetIOErrorExitHandler(d, connection_lost, nullptr);
    return Connection(d);
}

// Traps must end in the reverse order of their creation and on the same thread, as the destructor
// simply restores outer_.
ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(t_trap) {
    t_trap = this;
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);  // errors of our requests must reach this trap, not a later one
    t_trap = outer_;
}

// Needed after requests that have no reply: without the round trip their errors may still be on
// the way and failed() would miss them.
bool ErrorTrap::failed_after_sync() {
    XSync(display_, False);
    return failed();
}

std::string ErrorTrap::error_text() const {
    return x11::error_text(display_, error_code_);
}

std::string error_text(Display* display, int code) {
    char buf[256] = {};
    XGetErrorText(display, code, buf, sizeof buf - 1);
    return std::string(buf) + " (" + std::to_string(code) + ")";
}

std::optional<std::vector<unsigned long>> get_cardinals(Display* d, Window w, Atom property,
                                                        Atom type, long max_items) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(d);
    int rc = XGetWindowProperty(d, w, property, 0, max_items, False, type, &actual_type,
                                &actual_format, &n, &after, &data);
    // A missing property is no X error: the call succeeds with type None, which the type test
    // catches. An existing property with no items passes and gives an empty vector. The request
    // waits for its reply, so its error has already reached the trap and no extra sync is needed.
    if (rc != Success || trap.failed() || actual_type != type || actual_format != 32 || !data) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Format-32 items arrive as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // The element type must stay unsigned long: where that has 64 bits, Xlib still stores each
    // 32-bit item in a full long.
    std::vector<unsigned long> out(items, items + n);
    XFree(data);
    return out;
}

std::optional<std::string> get_text(Display* d, Window w, Atom property, long max_bytes) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(d);
    // The length is given in 4-byte units and rounded up: max_bytes 10 asks for 3 units, so up to
    // 12 bytes may come back.
    int rc = XGetWindowProperty(d, w, property, 0, (max_bytes + 3) / 4, False, AnyPropertyType,
                                &actual_type, &actual_format, &n, &after, &data);
    if (rc != Success || trap.failed() || actual_type == None || actual_format != 8 || !data) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Atom utf8_string = XInternAtom(d, "UTF8_STRING", False);
    std::optional<std::string> out;
    if (actual_type == utf8_string) {
        out = vz::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), n));
    } else if (actual_type == XA_STRING) {
        out = vz::utf8::from_latin1({data, n});
    } else {
        XTextProperty prop{data, actual_type, actual_format, n};
        char** list = nullptr;
        int count = 0;
        // Other encodings, such as compound text, are converted by Xlib. Negative results are
        // errors, while a positive one counts characters that could not be converted, so it is
        // still accepted. Only the first string is used, and out stays empty on failure.
        if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && count > 0 && list) {
            out = vz::utf8::lossy(list[0]);
        }
        if (list) XFreeStringList(list);
    }
    // prop only borrows data, so it is freed after the conversion.
    XFree(data);
    return out;
}

}  // namespace vz::capture::x11
