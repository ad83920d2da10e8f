// The X11 CLIPBOARD selection. Reading converts the selection into a property of our own
// window and waits for the owner (INCR transfers included). Writing takes the selection with a
// second connection whose owner thread answers other clients' requests while we own it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include "capture/x11/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include "base/lock.hpp"
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/image.hpp"
#include "clipboard/x11/x11_clipboard.hpp"

namespace vz::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

constexpr const char* kX11ClipboardTarget = "vuzeruduze_clipboard";
// Largest selection we read, whatever the owner offers.
constexpr size_t kMaxTransfer = 256u * 1024 * 1024;
// Data larger than this is sent to requestors in INCR pieces of this size (or less, when the
// server takes smaller requests).
constexpr size_t kIncrChunk = 256u * 1024;
constexpr auto kReplyTimeout = 2s;
constexpr auto kIncrStallTimeout = 5s;

struct Atoms {
    Atom clipboard, targets, timestamp, multiple, incr, utf8, text_plain_utf8, text_plain, string,
        text, png, property, atom_pair;
    explicit Atoms(Display* d) {
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        targets = XInternAtom(d, "TARGETS", False);
        timestamp = XInternAtom(d, "TIMESTAMP", False);
        multiple = XInternAtom(d, "MULTIPLE", False);
        incr = XInternAtom(d, "INCR", False);
        utf8 = XInternAtom(d, "UTF8_STRING", False);
        text_plain_utf8 = XInternAtom(d, "text/plain;charset=utf-8", False);
        text_plain = XInternAtom(d, "text/plain", False);
        string = XA_STRING;
        text = XInternAtom(d, "TEXT", False);
        png = XInternAtom(d, "image/png", False);
        property = XInternAtom(d, "VZ_CLIPBOARD", False);
        atom_pair = XInternAtom(d, "ATOM_PAIR", False);
    }
};

// Closes a connection, unless the server went away: Xlib cannot close a connection after its
// I/O failed (XCloseDisplay waits for good), so that one is only kept, never used again.
void close_display(Display* d, bool lost) {
    if (!lost) {
        XCloseDisplay(d);
        return;
    }
    // Never destroyed: owners are still let go while the process ends.
    static auto* mutex = new vz::Mutex;
    static auto* lost_connections = new std::vector<Display*>;
    vz::Lock lock(*mutex);
    lost_connections->push_back(d);
}

// An INCR transfer to one requestor.
struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    Bytes data;
    size_t offset = 0;
    bool done = false;  // the closing zero-length piece was sent
    Clock::time_point last_activity;
};

// The CLIPBOARD selection while we own it: a connection of its own and a thread that answers
// other clients' requests. A content the program placed on the clipboard stays there after the
// access that placed it is gone (a session that ended), as with any X program: on let_go() it is
// offered to the desktop's clipboard manager (CLIPBOARD_MANAGER, SAVE_TARGETS), and served by us
// until the manager or anybody else takes the selection.
class SelectionOwner {
  public:
    explicit SelectionOwner(Display* d) : od_(d), oa_(d) {
        XSetIOErrorExitHandler(od_, &SelectionOwner::connection_lost, this);
        clipboard_manager_ = XInternAtom(od_, "CLIPBOARD_MANAGER", False);
        save_targets_ = XInternAtom(od_, "SAVE_TARGETS", False);
        save_property_ = XInternAtom(od_, "VZ_SAVE_TARGETS", False);
        Window oroot = DefaultRootWindow(od_);
        owin_ = XCreateSimpleWindow(od_, oroot, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(od_, owin_, PropertyChangeMask);
        long max_request = XExtendedMaxRequestSize(od_);
        if (max_request == 0) max_request = XMaxRequestSize(od_);
        size_t max_bytes = static_cast<size_t>(max_request) * 4;
        chunk_ = max_bytes > 4096 ? std::min(kIncrChunk, max_bytes - 1024) : 2048;
        XFlush(od_);
    }

    ~SelectionOwner() {
        {
            vz::Lock lock(mutex_);
            stop_ = true;
        }
        if (thread_.joinable()) thread_.join();
        if (!lost_) XDestroyWindow(od_, owin_);  // gives the selection up if we still own it
        close_display(od_, lost_);
    }
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    const Atoms& atoms() const { return oa_; }

    std::expected<void, ClipboardAccessError> take(std::map<Atom, Bytes> offer) {
        vz::Lock lock(mutex_);
        if (lost_)
            return std::unexpected(ClipboardAccessError::unknown("X server connection lost"));
        offer_ = std::move(offer);
        owning_ = true;
        XSetSelectionOwner(od_, oa_.clipboard, owin_, CurrentTime);
        bool ours = XGetSelectionOwner(od_, oa_.clipboard) == owin_;
        if (!ours) {
            owning_ = false;
            offer_.clear();
            return std::unexpected(ClipboardAccessError::unknown(
                "could not take ownership of the clipboard selection"));
        }
        if (!thread_running_) {
            if (thread_.joinable()) thread_.join();  // an earlier owner thread that has ended
            thread_running_ = true;
            thread_ = std::thread([this] { owner_loop(); });
        }
        return {};
    }

    // Whether the thread still serves the selection (or a transfer of it).
    bool serving() {
        vz::Lock lock(mutex_);
        return thread_running_;
    }

    // The access that placed our content goes away. While the content is still on the clipboard
    // the desktop's clipboard manager, where one runs, is asked to keep a copy of it; either way
    // we go on serving it until somebody else owns the selection. True while we serve it.
    bool let_go() {
        vz::Lock lock(mutex_);
        if (!owning_ || lost_ || !thread_running_) return false;
        if (XGetSelectionOwner(od_, clipboard_manager_) != None) {
            std::vector<long> targets;
            for (const auto& [atom, bytes] : offer_) targets.push_back(static_cast<long>(atom));
            XChangeProperty(od_, owin_, save_property_, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets.data()),
                            static_cast<int>(targets.size()));
            XConvertSelection(od_, clipboard_manager_, save_targets_, save_property_, owin_,
                              CurrentTime);
            XFlush(od_);
            log::debug(kX11ClipboardTarget, "clipboard content offered to the clipboard manager");
        }
        return true;
    }

  private:
    static void connection_lost(Display*, void* self) {
        // Called on the thread whose request found the connection gone; the owner thread ends.
        static_cast<SelectionOwner*>(self)->lost_ = true;
        log::debug(kX11ClipboardTarget, "clipboard owner lost its X server connection");
    }

    void owner_loop() {
        log::debug(kX11ClipboardTarget, "clipboard owner thread started");
        while (true) {
            {
                vz::Lock lock(mutex_);
                if (stop_ || lost_ || (!owning_ && transfers_.empty())) {
                    thread_running_ = false;
                    break;
                }
            }
            while (!lost_ && XPending(od_)) {
                XEvent ev;
                XNextEvent(od_, &ev);
                handle(ev);
            }
            expire_transfers();
            pollfd pfd{ConnectionNumber(od_), POLLIN, 0};
            poll(&pfd, 1, 50);
            if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // The X server went away (its session ended, or a test's server stopped): Xlib is
                // not asked again, as its I/O error path leaves the connection in a state that
                // nothing can use or close.
                lost_ = true;
                log::debug(kX11ClipboardTarget, "clipboard owner's X server went away");
            }
        }
        log::debug(kX11ClipboardTarget, "clipboard owner thread ended");
    }

    void handle(const XEvent& ev) {
        vz::Lock lock(mutex_);
        if (ev.type == SelectionClear && ev.xselectionclear.selection == oa_.clipboard) {
            if (XGetSelectionOwner(od_, oa_.clipboard) != owin_) {
                owning_ = false;
                offer_.clear();
            }
        } else if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        } else if (ev.type == SelectionNotify && ev.xselection.selection == clipboard_manager_) {
            log::debug(kX11ClipboardTarget, ev.xselection.property == None
                                                ? "the clipboard manager refused our content"
                                                : "the clipboard manager keeps our content");
            XDeleteProperty(od_, owin_, save_property_);
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
                if (it->requestor == ev.xproperty.window && it->property == ev.xproperty.atom) {
                    send_piece(*it);
                    if (it->done) {
                        XSelectInput(od_, it->requestor, NoEventMask);
                        transfers_.erase(it);
                    }
                    break;
                }
            }
        }
    }

    // Puts `target` of our content into `property` of `requestor`; false when we have no such
    // target.
    bool convert(Window requestor, Atom target, Atom property) {
        if (target == oa_.targets) {
            std::vector<long> list = {static_cast<long>(oa_.targets),
                                      static_cast<long>(oa_.timestamp),
                                      static_cast<long>(oa_.multiple)};
            for (const auto& [atom, bytes] : offer_) list.push_back(static_cast<long>(atom));
            XChangeProperty(od_, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            return true;
        }
        if (target == oa_.timestamp) {
            long t = 0;
            XChangeProperty(od_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
            return true;
        }
        auto it = offer_.find(target);
        if (it == offer_.end()) return false;
        const auto& data = *it->second;
        if (data.size() <= chunk_) {
            XChangeProperty(od_, requestor, property, target, 8, PropModeReplace, data.data(),
                            static_cast<int>(data.size()));
        } else {
            XSelectInput(od_, requestor, PropertyChangeMask);
            long size = static_cast<long>(data.size());
            XChangeProperty(od_, requestor, property, oa_.incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers_.push_back(
                Transfer{requestor, property, target, it->second, 0, false, Clock::now()});
        }
        return true;
    }

    // MULTIPLE: the requestor's property holds (target, property) pairs; each pair we cannot
    // convert gets its property replaced by None.
    bool convert_multiple(Window requestor, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(od_, requestor, property, 0, 1024, False, AnyPropertyType, &type,
                               &format, &items, &after, &raw) != Success ||
            !raw || format != 32) {
            if (raw) XFree(raw);
            return false;
        }
        std::vector<long> pairs(reinterpret_cast<long*>(raw), reinterpret_cast<long*>(raw) + items);
        XFree(raw);
        bool changed = false;
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
            auto target = static_cast<Atom>(pairs[i]);
            auto prop = static_cast<Atom>(pairs[i + 1]);
            if (target == oa_.multiple || !convert(requestor, target, prop)) {
                pairs[i + 1] = static_cast<long>(None);
                changed = true;
            }
        }
        if (changed)
            XChangeProperty(od_, requestor, property, oa_.atom_pair, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(pairs.data()),
                            static_cast<int>(pairs.size()));
        return true;
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        Atom property = req.property == None ? req.target : req.property;  // obsolete clients

        if (req.selection == oa_.clipboard && owning_) {
            bool done = req.target == oa_.multiple
                            ? req.property != None && convert_multiple(req.requestor, property)
                            : convert(req.requestor, req.target, property);
            if (done) reply.property = property;
        }
        XEvent out{};
        out.xselection = reply;
        XSendEvent(od_, req.requestor, False, NoEventMask, &out);
        XFlush(od_);
    }

    void send_piece(Transfer& t) {
        size_t n = std::min(chunk_, t.data->size() - t.offset);
        XChangeProperty(od_, t.requestor, t.property, t.type, 8, PropModeReplace,
                        t.data->data() + t.offset, static_cast<int>(n));
        t.offset += n;
        if (n == 0) t.done = true;
        t.last_activity = Clock::now();
        XFlush(od_);
    }

    void expire_transfers() {
        vz::Lock lock(mutex_);
        auto now = Clock::now();
        std::erase_if(transfers_, [&](const Transfer& t) {
            if (now - t.last_activity < kIncrStallTimeout) return false;
            XSelectInput(od_, t.requestor, NoEventMask);
            log::debug(kX11ClipboardTarget, "incremental clipboard transfer abandoned");
            return true;
        });
    }

    Display* od_;
    Atoms oa_;
    Atom clipboard_manager_ = None;
    Atom save_targets_ = None;
    Atom save_property_ = None;
    Window owin_ = 0;
    size_t chunk_ = kIncrChunk;
    std::atomic<bool> lost_{false};

    vz::Mutex mutex_;  // guards everything below
    bool stop_ = false;
    bool owning_ = false;
    bool thread_running_ = false;
    std::map<Atom, Bytes> offer_;
    std::vector<Transfer> transfers_;
    std::thread thread_;
};

// The owners whose content outlived their access: each stays until it no longer serves the
// selection (it is then dropped at the next let-go), or the process ends.
class KeptOwners {
  public:
    static KeptOwners& instance() {
        static KeptOwners kept;
        return kept;
    }
    void keep(std::unique_ptr<SelectionOwner> owner) {
        std::vector<std::unique_ptr<SelectionOwner>> done;
        {
            vz::Lock lock(mutex_);
            for (auto& o : owners_)
                if (!o->serving()) done.push_back(std::move(o));
            std::erase(owners_, nullptr);
            owners_.push_back(std::move(owner));
        }
        // `done` ends here, outside the lock.
    }

  private:
    vz::Mutex mutex_;
    std::vector<std::unique_ptr<SelectionOwner>> owners_;
};

class X11Clipboard final : public ClipboardAccess {
  public:
    X11Clipboard(Display* reader, Display* owner)
        : rd_(reader), ra_(reader), owner_(std::make_unique<SelectionOwner>(owner)) {
        XSetIOErrorExitHandler(rd_, &X11Clipboard::reader_lost, &reader_lost_);
        Window rroot = DefaultRootWindow(rd_);
        rwin_ = XCreateSimpleWindow(rd_, rroot, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(rd_, rwin_, PropertyChangeMask);
        XFlush(rd_);
    }

    ~X11Clipboard() override {
        // What we placed on the clipboard stays there after us.
        if (owner_->let_go()) KeptOwners::instance().keep(std::move(owner_));
        owner_.reset();
        if (!reader_lost_) XDestroyWindow(rd_, rwin_);
        close_display(rd_, reader_lost_);
    }

    std::expected<std::optional<std::string>, ClipboardAccessError> read_text() override {
        auto targets = read_targets();
        if (!targets) return std::unexpected(targets.error());
        for (Atom t : {ra_.utf8, ra_.text_plain_utf8}) {
            if (!offers(*targets, t)) continue;
            auto data = read_target(t);
            if (!data) return std::unexpected(data.error());
            if (*data) return std::string((*data)->begin(), (*data)->end());
        }
        if (offers(*targets, ra_.string)) {
            auto data = read_target(ra_.string);
            if (!data) return std::unexpected(data.error());
            if (*data) return vz::utf8::from_latin1(**data);
        }
        return std::nullopt;
    }

    std::expected<std::optional<RgbaImage>, ClipboardAccessError> read_image() override {
        auto picture = read_picture();
        if (!picture) return std::unexpected(picture.error());
        if (!*picture) return std::nullopt;
        return std::move((*picture)->image);
    }

    bool keeps_png() const override { return true; }

    std::expected<std::optional<std::vector<uint8_t>>, ClipboardAccessError> read_png() override {
        auto targets = read_targets();
        if (!targets) return std::unexpected(targets.error());
        if (!offers(*targets, ra_.png)) return std::nullopt;
        auto data = read_target(ra_.png);
        if (!data)
            return std::unexpected(
                ClipboardAccessError::unknown("failed to read clipboard PNG data"));
        return std::move(*data);
    }

    std::expected<std::optional<ClipboardPicture>, ClipboardAccessError> read_picture() override {
        auto data = read_png();
        if (!data) return std::unexpected(data.error());
        if (!*data) return std::nullopt;
        auto img = image::decode_png(**data);
        if (!img) return std::unexpected(ClipboardAccessError::conversion_failure());
        return ClipboardPicture{std::move(*img), std::move(**data)};
    }

    std::expected<void, ClipboardAccessError> write_text(const std::string& text) override {
        auto bytes = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
        const Atoms& oa = owner_->atoms();
        std::map<Atom, Bytes> offer{{oa.utf8, bytes}, {oa.text_plain_utf8, bytes}};
        return owner_->take(std::move(offer));
    }

    std::expected<void, ClipboardAccessError> write_image(const RgbaImage& img) override {
        auto png = image::encode_png(img);
        if (!png) return std::unexpected(ClipboardAccessError::conversion_failure());
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*png));
        return owner_->take({{owner_->atoms().png, bytes}});
    }

    std::expected<void, ClipboardAccessError> write_png(const RgbaImage&,
                                                        std::vector<uint8_t> png) override {
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(png));
        return owner_->take({{owner_->atoms().png, bytes}});
    }

  private:
    static bool offers(const std::vector<Atom>& targets, Atom t) {
        return std::find(targets.begin(), targets.end(), t) != targets.end();
    }

    // ---- reading (caller's thread, reader connection) ----

    std::expected<std::vector<Atom>, ClipboardAccessError> read_targets() {
        if (reader_lost_)
            return std::unexpected(ClipboardAccessError::unknown("X server connection lost"));
        if (XGetSelectionOwner(rd_, ra_.clipboard) == None) return std::vector<Atom>{};
        auto data = read_target(ra_.targets);
        if (!data) return std::unexpected(data.error());
        std::vector<Atom> out;
        if (*data) {
            const auto& v = **data;
            // 32-bit property data arrives as longs.
            size_t n = v.size() / sizeof(long);
            for (size_t i = 0; i < n; ++i) {
                long a;
                std::memcpy(&a, v.data() + i * sizeof(long), sizeof(long));
                out.push_back(static_cast<Atom>(a));
            }
        } else {
            // An owner without TARGETS: try text directly.
            out.push_back(ra_.utf8);
        }
        return out;
    }

    // Waits for an event of `type` on our reader window for which `match` holds.
    template <class Match>
    bool wait_event(int type, XEvent& ev, Clock::time_point deadline, Match match) {
        while (true) {
            while (XCheckTypedWindowEvent(rd_, rwin_, type, &ev))
                if (match(ev)) return true;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd pfd{ConnectionNumber(rd_), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
        }
    }

    // The selection converted to `target`; empty when the owner refuses that target.
    std::expected<std::optional<std::vector<uint8_t>>, ClipboardAccessError> read_target(
        Atom target) {
        XEvent ev;
        while (XCheckWindowEvent(rd_, rwin_, PropertyChangeMask, &ev)) {
        }
        while (XCheckTypedWindowEvent(rd_, rwin_, SelectionNotify, &ev)) {
        }
        XDeleteProperty(rd_, rwin_, ra_.property);
        XConvertSelection(rd_, ra_.clipboard, target, ra_.property, rwin_, CurrentTime);
        XFlush(rd_);
        bool got =
            wait_event(SelectionNotify, ev, Clock::now() + kReplyTimeout, [&](const XEvent& e) {
                return e.xselection.selection == ra_.clipboard && e.xselection.target == target;
            });
        if (!got)
            return std::unexpected(
                ClipboardAccessError::unknown("the clipboard owner did not answer"));
        if (ev.xselection.property == None) return std::nullopt;

        Atom type = None;
        std::vector<uint8_t> data;
        if (!read_property(type, data, true))
            return std::unexpected(
                ClipboardAccessError::unknown("failed to read the selection property"));
        if (type != ra_.incr) return data;

        // INCR: every deletion of the property asks the owner for the next piece; a piece of
        // length 0 ends the transfer. The size hint is not relied on.
        std::vector<uint8_t> all;
        while (true) {
            bool more = wait_event(PropertyNotify, ev, Clock::now() + kIncrStallTimeout,
                                   [&](const XEvent& e) {
                                       return e.xproperty.atom == ra_.property &&
                                              e.xproperty.state == PropertyNewValue;
                                   });
            if (!more)
                return std::unexpected(
                    ClipboardAccessError::unknown("incremental clipboard transfer stalled"));
            std::vector<uint8_t> piece;
            if (!read_property(type, piece, true))
                return std::unexpected(
                    ClipboardAccessError::unknown("failed to read the selection property"));
            // A notification for a property that is gone already (the INCR marker's own, or one
            // we deleted) is stale; the end is a property that exists with no data.
            if (type == None) continue;
            if (piece.empty()) break;
            if (all.size() + piece.size() > kMaxTransfer)
                return std::unexpected(
                    ClipboardAccessError::unknown("clipboard content too large"));
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }

    bool read_property(Atom& type, std::vector<uint8_t>& out, bool remove) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Length in 32-bit units.
        if (XGetWindowProperty(rd_, rwin_, ra_.property, 0, static_cast<long>(kMaxTransfer / 4),
                               remove ? True : False, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success)
            return false;
        size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        if (data && type != None) out.assign(data, data + items * unit);
        if (data) XFree(data);
        return after == 0;
    }

    static void reader_lost(Display*, void* lost) {
        *static_cast<std::atomic<bool>*>(lost) = true;
        log::debug(kX11ClipboardTarget, "clipboard reader lost its X server connection");
    }

    std::atomic<bool> reader_lost_{false};
    Display* rd_;
    Atoms ra_;
    Window rwin_ = 0;
    std::unique_ptr<SelectionOwner> owner_;
};

}  // namespace

namespace {
std::expected<std::unique_ptr<ClipboardAccess>, ClipboardError> open_on(const char* display) {
    static const bool init = [] {
        // One process-wide error handler for every X11 adapter: a requestor window can vanish in
        // the middle of a transfer, and that must not end the program.
        capture::x11::init_xlib();
        return true;
    }();
    (void)init;
    Display* reader = XOpenDisplay(display);
    if (!reader)
        return std::unexpected(
            ClipboardError::access(ClipboardAccessError::unknown("cannot open X display")));
    Display* owner = XOpenDisplay(display);
    if (!owner) {
        XCloseDisplay(reader);
        return std::unexpected(
            ClipboardError::access(ClipboardAccessError::unknown("cannot open X display")));
    }
    return std::make_unique<X11Clipboard>(reader, owner);
}

}  // namespace

std::expected<std::unique_ptr<ClipboardAccess>, ClipboardError> open_platform_clipboard() {
    return open_on(nullptr);
}

std::expected<std::unique_ptr<ClipboardAccess>, ClipboardError> open_x11_clipboard(
    const std::string& display) {
    return open_on(display.c_str());
}

}  // namespace vz::clipboard
