/*
 * Runs a background thread that answers X selection requests on its own display connection, while
 * the test thread reads the outcome through a few accessors. The constructor connects, claims the
 * manager role and starts the thread only if the claim holds, so a test checks ok() first. A save
 * request runs from answer() through fetch() and convert() to property(), and ends with the
 * fetched bytes in a map keyed by target atom. Later clipboard requests are served from that map
 * until another client takes the selection. The map is shared by both threads under one mutex; the
 * stop flag and the save counter are atomics.
 */
#pragma once
// A small desktop clipboard manager for tests: it owns CLIPBOARD_MANAGER on one X display and,
// when a client asks it to SAVE_TARGETS, fetches those targets of the CLIPBOARD (in one MULTIPLE
// request, as desktop managers do), takes the CLIPBOARD selection and serves the copy from then
// on, until somebody else copies.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vz::testing {

class ClipboardKeeper {
  public:
    explicit ClipboardKeeper(const std::string& display) {
        // Must come before the display is opened: the loop thread and kept_text() both make Xlib
        // calls on this one connection.
        XInitThreads();
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        manager_ = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
        save_targets_ = XInternAtom(d_, "SAVE_TARGETS", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        multiple_ = XInternAtom(d_, "MULTIPLE", False);
        atom_pair_ = XInternAtom(d_, "ATOM_PAIR", False);
        timestamp_ = XInternAtom(d_, "TIMESTAMP", False);
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, manager_, win_, CurrentTime);
        // Asking the server who owns the selection confirms that the claim took effect; without it
        // no thread is started.
        ok_ = XGetSelectionOwner(d_, manager_) == win_;
        XFlush(d_);
        if (ok_) thread_ = std::thread([this] { loop(); });
    }
    ~ClipboardKeeper() {
        // The loop sees the flag after at most one 20 ms poll when idle, but a conversion in
        // progress can delay the join by up to five seconds. The display is closed only after the
        // join, since the thread uses it until then.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    ClipboardKeeper(const ClipboardKeeper&) = delete;
    ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

    bool ok() const { return ok_; }
    // How many SAVE_TARGETS requests it answered by keeping the content.
    int saves() const { return saves_; }
    // The kept text (UTF8_STRING), when it keeps one.
    std::optional<std::string> kept_text() {
        vz::Lock lock(mutex_);
        auto it = kept_.find(XInternAtom(d_, "UTF8_STRING", False));
        if (it == kept_.end()) return std::nullopt;
        return std::string(it->second.begin(), it->second.end());
    }

  private:
    void loop() {
        while (!stop_) {
            // Drains Xlib's own queue before polling: events already read from the socket would
            // not wake poll().
            while (XPending(d_)) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
                // Another client has copied something, so the kept content is out of date. Losing
                // the manager selection does not clear it.
                if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
                    vz::Lock lock(mutex_);
                    kept_.clear();
                }
            }
            pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
            poll(&pfd, 1, 20);
        }
    }

    std::optional<std::vector<unsigned char>> property(Window w, Atom prop, Atom* type_out,
                                                       bool remove) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length limit counts 32-bit units, so 1 << 20 reads up to 4 MiB. A property that does
        // not exist yields null data and so nullopt, while an existing empty one yields an empty
        // vector.
        if (XGetWindowProperty(d_, w, prop, 0, 1 << 20, remove ? True : False, AnyPropertyType,
                               &type, &format, &items, &after, &data) != Success)
            return std::nullopt;
        if (type_out) *type_out = type;
        if (!data) return std::nullopt;
        // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so the size
        // follows the C type and not the 32 bits on the wire.
        size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        std::vector<unsigned char> out(data, data + items * unit);
        XFree(data);
        return out;
    }

    static std::vector<Atom> atoms_of(const std::vector<unsigned char>& bytes) {
        std::vector<Atom> out;
        // Steps by whole longs to match property(): with 8-byte longs, 16 bytes give two atoms,
        // and an incomplete tail is ignored.
        for (size_t i = 0; i + sizeof(long) <= bytes.size(); i += sizeof(long)) {
            long a;
            std::memcpy(&a, bytes.data() + i, sizeof(long));
            out.push_back(static_cast<Atom>(a));
        }
        return out;
    }

    // Converts CLIPBOARD to `target` into `prop` of our window; false when refused or silent.
    bool convert(Atom target, Atom prop) {
        XConvertSelection(d_, clipboard_, target, prop, win_, CurrentTime);
        XFlush(d_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        XEvent ev;
        while (std::chrono::steady_clock::now() < deadline) {
            // Takes only SelectionNotify out of the queue; other events stay there for loop(),
            // which waits meanwhile because this runs on its thread.
            if (XCheckTypedWindowEvent(d_, win_, SelectionNotify, &ev))
                return ev.xselection.property != None;
            pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
            poll(&pfd, 1, 20);
        }
        return false;
    }

    // Fetches every target of `wanted` through one MULTIPLE request.
    std::map<Atom, std::vector<unsigned char>> fetch(const std::vector<Atom>& wanted) {
        std::vector<long> pairs;
        std::vector<Atom> props;
        for (size_t i = 0; i < wanted.size(); ++i) {
            Atom prop = XInternAtom(d_, ("KEEP_" + std::to_string(i)).c_str(), False);
            props.push_back(prop);
            // Targets and destination properties alternate: two targets A and B give A, KEEP_0, B,
            // KEEP_1.
            pairs.push_back(static_cast<long>(wanted[i]));
            pairs.push_back(static_cast<long>(prop));
        }
        Atom multi = XInternAtom(d_, "KEEP_MULTIPLE", False);
        XChangeProperty(d_, win_, multi, atom_pair_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()),
                        static_cast<int>(pairs.size()));
        std::map<Atom, std::vector<unsigned char>> got;
        if (!convert(multiple_, multi)) return got;
        auto answered = property(win_, multi, nullptr, true);
        auto list = answered ? atoms_of(*answered) : std::vector<Atom>{};
        for (size_t i = 0; i < wanted.size(); ++i) {
            // The owner marks a target it could not convert by putting None in the property half
            // of its pair; for i = 1 that is entry 3.
            if (2 * i + 1 < list.size() && list[2 * i + 1] == None) continue;  // refused
            Atom type = None;
            auto data = property(win_, props[i], &type, true);
            // Keeps data only if its type is the target itself, because answer() later serves the
            // bytes with the target as their type.
            if (data && type == wanted[i]) got[wanted[i]] = std::move(*data);
        }
        return got;
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        // None tells the requestor that the request was refused; it stays so unless a branch below
        // succeeds.
        reply.property = None;
        if (req.selection == manager_ && req.target == save_targets_) {
            std::vector<Atom> wanted;
            if (req.property != None) {
                auto list = property(req.requestor, req.property, nullptr, false);
                if (list) wanted = atoms_of(*list);
            }
            // These targets describe or steer the selection protocol and hold no content to keep.
            std::erase_if(wanted, [&](Atom a) {
                return a == targets_ || a == multiple_ || a == timestamp_ || a == save_targets_;
            });
            auto got = fetch(wanted);
            // One fetched target is enough to count as a save. With none, the clipboard owner and
            // the earlier copy stay as they were.
            if (!got.empty()) {
                {
                    // Locked only for the swap, so kept_text() does not wait for a slow fetch.
                    vz::Lock lock(mutex_);
                    kept_ = std::move(got);
                }
                // Sent before the reply on the same connection, so the server has moved the
                // ownership by the time the client learns that it may exit.
                XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
                reply.property = req.property;
                ++saves_;
            }
        } else if (req.selection == clipboard_) {
            vz::Lock lock(mutex_);
            if (req.target == targets_) {
                std::vector<long> list{static_cast<long>(targets_)};
                // Offers TARGETS itself plus what was kept. MULTIPLE is not offered, and a request
                // for it is refused.
                for (auto& [a, bytes] : kept_) list.push_back(static_cast<long>(a));
                XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()),
                                static_cast<int>(list.size()));
                reply.property = req.property;
            } else if (auto it = kept_.find(req.target); it != kept_.end()) {
                XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                                it->second.data(), static_cast<int>(it->second.size()));
                reply.property = req.property;
            }
        }
        XEvent out{};
        out.xselection = reply;
        XSendEvent(d_, req.requestor, False, NoEventMask, &out);
        XFlush(d_);
    }

    Display* d_ = nullptr;
    Window win_ = 0;
    Atom clipboard_ = None, manager_ = None, save_targets_ = None, targets_ = None,
         multiple_ = None, atom_pair_ = None, timestamp_ = None;
    // Set before the thread starts and not changed afterwards, so it is read without the lock.
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> saves_{0};
    // Guards kept_, which the loop thread changes and kept_text() reads from the caller's thread.
    vz::Mutex mutex_;
    std::map<Atom, std::vector<unsigned char>> kept_;
    std::thread thread_;
};

}  // namespace vz::testing
