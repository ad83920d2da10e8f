/*
 * Opens its own X connection and shows one window of a chosen colour, giving capture code
 * something known to find. Construction sets the title and process id before mapping, and map()
 * and unmap() return only once the server reports the new state. CursorShape is undefined after
 * the Xlib headers because their macro would break the enum of that name in capture/types.hpp.
 */
#pragma once
// A small X client for the tests: a coloured, titled top-level window of this process.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>
#undef CursorShape

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace vz::capture::testing {

class TestWindow {
  public:
    TestWindow(const std::string& display, const std::string& title, int x, int y, unsigned w,
               unsigned h, unsigned long rgb) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        XSetWindowAttributes a{};
        a.background_pixel = rgb;
        a.override_redirect = False;
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel, &a);
        XStoreName(dpy_, win_, "fallback title");
        Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so
        // an int here would be read past its end.
        long pid = getpid();
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        map();
    }
    ~TestWindow() {
        if (win_) XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }
    Display* dpy() const { return dpy_; }
    Window id() const { return win_; }

    void map() {
        XMapRaised(dpy_, win_);
        wait_for(IsViewable);
    }
    void unmap() {
        XUnmapWindow(dpy_, win_);
        wait_for(IsUnmapped);
    }
    void move(int x, int y) {
        XMoveWindow(dpy_, win_, x, y);
        XSync(dpy_, False);
    }
    void destroy() {
        XDestroyWindow(dpy_, win_);
        XSync(dpy_, False);
        // Zero tells the destructor that the window is gone; a second XDestroyWindow would raise
        // BadWindow, which ends the process under Xlib's default handler.
        win_ = 0;
    }

  private:
    // Polls up to 200 times with 5 ms sleeps, so it gives up after about one second.
    void wait_for(int state) {
        for (int i = 0; i < 200; ++i) {
            XSync(dpy_, False);
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(dpy_, win_, &attrs) && attrs.map_state == state) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("window did not reach its map state");
    }
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

}  // namespace vz::capture::testing
