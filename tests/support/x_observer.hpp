#pragma once
// A plain Xlib window covering a test X server's screen (or a titled part of it that the test
// can move): it holds the input focus, records the key and button events that reach it and reads
// the pointer and the keyboard state. Header-only, for tests that link X11 themselves.
#include <poll.h>

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vz::testing {

class XObserver {
  public:
    // A window of width x height at (x, y) of the screen, named `title` when one is given.
    XObserver(const std::string& display, int width, int height, int x = 0, int y = 0,
              const std::string& title = "") {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y,
                                      static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      0, 0, 0);
        if (!title.empty()) XStoreName(display_, window_, title.c_str());
        XSelectInput(display_, window_,
                     ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                         StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent ev;
        do XNextEvent(display_, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~XObserver() {
        if (display_) XCloseDisplay(display_);
    }
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;
    bool ok() const { return display_ != nullptr; }

    // Paints the whole window in one colour (0xRRGGBB on a 24-bit test screen).
    void fill(unsigned long rgb) {
        XSetWindowBackground(display_, window_, rgb);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

    // Moves the window so its top-left corner is at (x, y) of the screen (a test server runs no
    // window manager, so the move is done once the server has it).
    void move_to(int x, int y) {
        XMoveWindow(display_, window_, x, y);
        XSync(display_, False);
    }

    // Hides the window (unmapped) and shows it again.
    void unmap() {
        XUnmapWindow(display_, window_);
        XSync(display_, False);
    }
    void map() {
        XMapWindow(display_, window_);
        XSync(display_, False);
    }

    // The next button or key event, waiting at most `timeout`.
    std::optional<XEvent> next(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type == ButtonPress || ev.type == ButtonRelease || ev.type == KeyPress ||
                    ev.type == KeyRelease)
                    return ev;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(left.count()));
        }
    }

    // The keysyms the server maps to `keycode` right now (a round trip, no cached keymap);
    // the first is the unshifted one.
    std::vector<KeySym> keysyms_of(unsigned int keycode) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per);
        std::vector<KeySym> out(syms, syms + (syms ? per : 0));
        if (syms) XFree(syms);
        if (out.empty()) out.push_back(NoSymbol);
        return out;
    }
    KeySym keysym_of(unsigned int keycode) { return keysyms_of(keycode)[0]; }

    std::pair<int, int> pointer() {
        auto p = query_pointer();
        return {p.x, p.y};
    }

    // Where the pointer stands, the buttons held and whether this window is the one under it,
    // for failure messages.
    std::string pointer_state() {
        auto p = query_pointer();
        XWindowAttributes a{};
        XGetWindowAttributes(display_, window_, &a);
        return "pointer at " + std::to_string(p.x) + "," + std::to_string(p.y) + ", buttons held " +
               std::to_string(p.mask >> 8 & 0x1f) + ", " +
               (p.child == window_ ? "over this window" : "over another window") +
               ", this window at " + std::to_string(a.x) + "," + std::to_string(a.y);
    }

    // Polls the pointer until it stands at (x, y).
    bool pointer_reaches(int x, int y,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pointer() == std::pair{x, y}) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Whether any key of the keyboard is down right now.
    bool any_key_down() {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        for (char k : keys)
            if (k != 0) return true;
        return false;
    }

  private:
    struct PointerQuery {
        int x = -1, y = -1;
        Window child = 0;  // the root's child under the pointer
        unsigned int mask = 0;
    };
    PointerQuery query_pointer() {
        PointerQuery p;
        Window root;
        int wx, wy;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &p.child, &p.x, &p.y, &wx, &wy,
                      &p.mask);
        return p;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
};

}  // namespace vz::testing
