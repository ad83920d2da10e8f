#pragma once
// Two real `vuzeruduze` windows side by side: each its own process, X display, home and data
// folder, driven through its own WebDriver session. One hosts, the other connects to it by
// address through the windows, like two people would. Helpers read what a window shows, press
// its buttons and watch what the host's X display receives.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/image.hpp"
#include "desktop/shell/tests/e2e/webdriver.hpp"
#include "desktop/shell/tests/e2e/window_viewer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

// After the Xlib header x_observer.hpp brings: XGetPixel and XDestroyImage.
#include <X11/Xutil.h>

namespace vz::shell::testing {

inline const std::string kWindowProgram = VZ_BINARY_DIR "/desktop/shell/vuzeruduze";

// A text as an XPath string literal (texts holding both quote kinds are joined with concat()).
inline std::string xpath_literal(const std::string& text) {
    if (text.find('\'') == std::string::npos) return "'" + text + "'";
    if (text.find('"') == std::string::npos) return "\"" + text + "\"";
    std::string out = "concat(";
    size_t from = 0;
    for (;;) {
        size_t at = text.find('\'', from);
        out += "'" + text.substr(from, at - from) + "'";
        if (at == std::string::npos) break;
        out += ",\"'\",";
        from = at + 1;
    }
    return out + ")";
}

// A button found by its visible text (all of it, its own text beside an icon, or one of its
// spans: a title over a subtitle), its aria-label or its title.
inline std::string button_xpath(const std::string& text) {
    const std::string t = xpath_literal(text);
    return "//button[normalize-space()=" + t + " or @aria-label=" + t + " or @title=" + t +
           " or text()[normalize-space()=" + t + "] or .//span[normalize-space()=" + t + "]]";
}

// Everything the page shows as text right now.
inline std::string page_text(WebDriverSession& wd) {
    auto v = wd.execute("return document.body ? document.body.innerText : '';");
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Polls until `done` holds; false after `limit`.
template <typename Done>
bool poll_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Waits until the page shows `text` (or, with `shown` false, no longer shows it).
inline bool wait_text(WebDriverSession& wd, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      bool shown = true) {
    return poll_until([&] { return (page_text(wd).find(text) != std::string::npos) == shown; },
                      limit);
}

// Clicks a button by its text, aria-label or title, once it is there and clickable.
inline void click_button(WebDriverSession& wd, const std::string& text) {
    click_when_ready(wd, button_xpath(text));
}
// Clicks the element with that data-testid.
inline void click_testid(WebDriverSession& wd, const std::string& id) {
    click_when_ready(wd, "//*[@data-testid=" + xpath_literal(id) + "]");
}
// Chooses the option of a <select> whose text contains `text`.
inline void choose_option(WebDriverSession& wd, const std::string& select_id,
                          const std::string& text) {
    click_when_ready(wd, "//select[@id=" + xpath_literal(select_id) +
                             "]/option[contains(normalize-space(), " + xpath_literal(text) + ")]");
}
// Clicks the element with that role whose text or aria-label is `name`.
inline void click_role(WebDriverSession& wd, const std::string& role, const std::string& name) {
    const std::string n = xpath_literal(name);
    click_when_ready(wd, "//*[@role=" + xpath_literal(role) + " and (normalize-space()=" + n +
                             " or @aria-label=" + n + ")]");
}

// Replaces the text of an input field as a person does: Ctrl+A, Backspace, then the text key by
// key. (WebDriver's clear sets the value without the input events a page's own state follows, so
// the page's next render could put the old text back under the typed one.)
inline void retype(WebDriverSession& wd, const std::string& element, const std::string& text) {
    // Control (U+E009) held with "a": released at the end of the command. Then Backspace
    // (U+E003) and the text.
    wd.type(element,
            "\xee\x80\x89"
            "a");
    wd.type(element, "\xee\x80\x83" + text);
    auto value = wd.command("GET", "/element/" + element + "/property/value");
    if (value != text)
        throw std::runtime_error("the field holds " + value.dump() + " instead of " + text);
}

// The text of the element the XPath finds, or nothing.
inline std::optional<std::string> text_of(WebDriverSession& wd, const std::string& xpath) {
    try {
        if (auto e = wd.find(xpath)) return wd.text(*e);
    } catch (const WebDriverError& e) {
        if (e.error != "stale element reference") throw;
    }
    return std::nullopt;
}

// A UDP port on loopback that was free a moment ago (QUIC listens on UDP).
inline int free_udp_port() {
    return free_loopback_port(SOCK_DGRAM);
}

// The address of a port on this machine, as a viewer here dials it.
inline std::string loopback_address(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// How a window is started.
struct WindowOptions {
    int width = 1280;  // of its X display
    int height = 800;
    std::vector<std::string> args;           // after "--automation"
    std::map<std::string, std::string> env;  // added to the program's environment
    std::string keyboard_layout = {};        // the display's XKB layout ("tr"), when not US
};

// One real window: its X display, its home (HOME, XDG data and config folders inside) and the
// WebDriver session that started the program in it.
class Window {
  public:
    explicit Window(const WindowOptions& o = {})
        : width_(o.width), height_(o.height), x_(o.width, o.height), options_(o) {}
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Starts the program (slow: a web view); separate from the constructor so that two windows
    // can start at once.
    void start() {
        if (!options_.keyboard_layout.empty()) set_keyboard_layout(options_.keyboard_layout);
        wd_ = std::make_unique<WebDriverSession>(kWindowProgram, x_.display(), home_.path(),
                                                 options_.args, options_.env);
    }
    // Waits for the home screen with the backend ready and skips a first start's onboarding.
    void wait_home() {
        if (!wait_text(*wd_, "Ready", std::chrono::seconds(60)))
            throw std::runtime_error("the window never became ready:\n" + page_text(*wd_));
        skip_onboarding(*wd_);
    }

    WebDriverSession& wd() { return *wd_; }
    const std::string& display() const { return x_.display(); }
    const std::string& home() const { return home_.path(); }
    std::filesystem::path data_dir() const {
        return std::filesystem::path(home_.path()) / "data" / "VuzeRuduze";
    }
    int width() const { return width_; }
    int height() const { return height_; }

    // The display's keyboard layout, as a person sets it (setxkbmap).
    void set_keyboard_layout(const std::string& layout) {
        int status = 0;
        std::string out = vz::testing::run_capture(
            "setxkbmap -display " + x_.display() + " " + shell_quote(layout) + " 2>&1", &status);
        if (status != 0) throw std::runtime_error("setxkbmap " + layout + ": " + out);
    }

    // Paints the display's root window (what a host shares when nothing covers it).
    void paint(const std::string& colour) {
        vz::testing::run_capture("DISPLAY=" + x_.display() + " xsetroot -solid '" + colour + "'");
    }
    // Real X input on this display, as a person's mouse and keyboard give it (xdotool's
    // command line: "mousemove 10 20 click 3", "key ctrl+shift+k"). The window is centred on
    // its display: on a display of the window's size (1280 x 800) page coordinates are display
    // coordinates.
    void xdotool(const std::string& commands) {
        int status = 0;
        std::string out = vz::testing::run_capture(
            "DISPLAY=" + x_.display() + " xdotool " + commands + " 2>&1", &status);
        if (status != 0) throw std::runtime_error("xdotool " + commands + ": " + out);
    }
    // Text copied on this display (an xclip owns the clipboard until something else takes it),
    // and what a paste on it gives.
    void copy_text(const std::string& text) {
        vz::testing::run_capture("printf '%s' " + shell_quote(text) + " | DISPLAY=" + x_.display() +
                                 " xclip -selection clipboard -i >/dev/null 2>&1 &");
    }
    std::string pasted_text() {
        return vz::testing::run_capture("DISPLAY=" + x_.display() +
                                        " timeout 5 xclip -selection clipboard -o 2>/dev/null");
    }
    // An X window over the whole display that takes the input focus and records the key and
    // button events reaching it: what the host's desktop receives from a viewer.
    std::unique_ptr<vz::testing::XObserver> observe() {
        auto o = std::make_unique<vz::testing::XObserver>(x_.display(), width_, height_);
        if (!o->ok()) throw std::runtime_error("cannot open " + x_.display());
        return o;
    }

    // The share of the page's pixels that the display shows as the page draws them (each channel
    // within 8), the page's screenshot (rendered anew by the engine) against the display's own
    // pixels where the window lies: what a person sees is the page as it is now, not a picture
    // left from before.
    double screen_shows_page() {
        auto rect = wd_->command("GET", "/window/rect");
        const int left = rect.value("x", 0), top = rect.value("y", 0);
        std::string png = wd_->screenshot();
        auto page = vz::clipboard::image::decode_png(
            {reinterpret_cast<const uint8_t*>(png.data()), png.size()});
        if (!page) throw std::runtime_error("the screenshot is no PNG: " + page.error());
        Display* d = XOpenDisplay(x_.display().c_str());
        if (!d) throw std::runtime_error("cannot open " + x_.display());
        const auto w = std::min<uint32_t>(page->width, static_cast<uint32_t>(width_ - left));
        const auto h = std::min<uint32_t>(page->height, static_cast<uint32_t>(height_ - top));
        XImage* screen = XGetImage(d, DefaultRootWindow(d), left, top, w, h, AllPlanes, ZPixmap);
        size_t same = 0;
        if (screen) {
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const unsigned long p =
                        XGetPixel(screen, static_cast<int>(x), static_cast<int>(y));
                    const uint8_t* q = &page->pixels[(size_t(y) * page->width + x) * 4];
                    const int rgb[3] = {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
                    if (std::abs(rgb[0] - q[0]) <= 8 && std::abs(rgb[1] - q[1]) <= 8 &&
                        std::abs(rgb[2] - q[2]) <= 8)
                        ++same;
                }
            XDestroyImage(screen);
        }
        XCloseDisplay(d);
        return double(same) / double(std::max<uint64_t>(1, uint64_t(page->width) * page->height));
    }

    // What the driver and the program wrote, for failure messages.
    std::string log() const { return wd_ ? wd_->log() : std::string(); }

  private:
    static std::string shell_quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    int width_, height_;
    vz::testing::TempDir home_;
    vz::testing::XvfbServer x_;
    WindowOptions options_;
    std::unique_ptr<WebDriverSession> wd_;  // ends before the display and the home go
};

// The pair of windows a journey needs: `host` and `viewer`, both on their home screens.
class TwoWindows {
  public:
    // The host's display is larger than its window (1280 x 800, centred), so its corners are
    // bare root window a test can paint; the viewer's display is the window's size.
    TwoWindows(const WindowOptions& host_options = {1600, 1000, {}, {}},
               const WindowOptions& viewer_options = {})
        : host(host_options), viewer(viewer_options) {
        // Both programs start at once; each start is a web view coming up.
        auto started = std::async(std::launch::async, [&] { host.start(); });
        viewer.start();
        started.get();
        auto ready = std::async(std::launch::async, [&] { host.wait_home(); });
        viewer.wait_home();
        ready.get();
    }

    // The host window: Share Screen, a free port, `choose` on the setup form (given the host's
    // WebDriver session), Start Hosting; returns the port it listens on.
    template <typename Choose>
    int start_hosting_with(Choose choose) {
        auto& wd = host.wd();
        click_button(wd, "Share Screen");
        const int port = free_udp_port();
        retype(wd, wd.wait_for("//input[@id='host-port']"), std::to_string(port));
        choose(wd);
        click_button(wd, "Start Hosting");
        if (!wait_text(wd, "Waiting for viewer", std::chrono::seconds(30)))
            fail("the host window never listened");
        return port;
    }
    int start_hosting() {
        return start_hosting_with([](WebDriverSession&) {});
    }
    // The same, sharing the application window whose title contains `title`.
    int start_hosting_window(const std::string& title) {
        return start_hosting_with([&](WebDriverSession& wd) {
            click_button(wd, "Application");
            choose_option(wd, "host-window", title);
        });
    }

    // The host window's Get Connection ID button on its session view (not the setup screen's,
    // which shows for a moment when hosting starts).
    void ask_for_connection_id() {
        try {
            click_when_ready(host.wd(), "//*[@data-testid='host-session-view']" +
                                            button_xpath("Get Connection ID"));
        } catch (const std::exception& e) {
            fail(std::string("the host session view has no Get Connection ID button: ") +
                 e.what());
        }
    }

    // The digits of the connection ID the host window shows, once they are all nine; empty when
    // they are not within `limit`. `each_look` runs before each look at the window.
    template <typename Look>
    std::string wait_connection_id(Look each_look,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string id;
        if (!poll_until(
                [&] {
                    each_look();
                    auto shown = text_of(host.wd(), "//*[@data-testid='connection-id']");
                    id.clear();
                    for (char c : shown.value_or(""))
                        if (c >= '0' && c <= '9') id += c;
                    return id.size() == 9;
                },
                limit))
            id.clear();
        return id;
    }
    std::string wait_connection_id() {
        return wait_connection_id([] {});
    }

    // The viewer window: Connect, Direct IP, the address, Connect.
    void ask_to_connect(const std::string& address) {
        auto& wd = viewer.wd();
        click_button(wd, "Connect");
        click_role(wd, "tab", "Direct IP");
        retype(wd, wd.wait_for("//input[@data-testid='connect-input']"), address);
        click_when_ready(
            wd, "//div[@data-testid='connect-screen']/button[normalize-space()='Connect']");
    }

    // The fingerprint dialog of a window: shown (its fingerprint text), accepted.
    std::string accept_fingerprint(Window& w) {
        const std::string dialog = "//*[@role='dialog' and .//*[@data-testid='fp-value']]";
        auto shown = text_of_when(w.wd(), dialog + "//*[@data-testid='fp-value']");
        click_when_ready(w.wd(), dialog + button_xpath("Accept & Connect"));
        return shown;
    }

    // Both fingerprint dialogs accepted (the host's first, as the handshake asks) and the
    // viewer window showing the remote screen within `limit`.
    void accept_both(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        host_fingerprint_seen = accept_fingerprint(host);
        viewer_fingerprint_seen = accept_fingerprint(viewer);
        try {
            viewer.wd().wait_for("//canvas[@data-testid='remote-screen']", limit);
        } catch (const std::exception& e) {
            fail(std::string("the viewer window shows no remote screen: ") + e.what());
        }
    }

    // The whole road: the host window hosts, the viewer window connects by address, both
    // fingerprint dialogs are accepted, the viewer shows the remote screen and the host says
    // "Connected".
    void host_and_connect() {
        ask_to_connect(loopback_address(start_hosting()));
        accept_both(std::chrono::seconds(30));
        if (!poll_until([&] {
                auto s = text_of(host.wd(), "//*[@data-testid='host-status']");
                return s && *s == "Connected";
            }))
            fail("the host window never said Connected");
    }

    // The host pixel (x, y) as a point in the viewer window's page, through the canvas' place
    // and size on the page.
    std::pair<int, int> viewer_point(int x, int y) {
        auto v = viewer.wd().execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width) return null;
const r = c.getBoundingClientRect();
return [r.left + (arguments[0] + 0.5) * r.width / c.width,
        r.top + (arguments[1] + 0.5) * r.height / c.height];
)JS",
                                     WdJson::array({x, y}));
        if (!v.is_array()) fail("the viewer window has no picture to point at");
        return {static_cast<int>(v[0].get<double>()), static_cast<int>(v[1].get<double>())};
    }

    // The colour the viewer window shows at the host pixel (x, y); nothing without a picture.
    std::optional<std::array<int, 3>> viewer_colour_at(int x, int y) {
        auto v = viewer.wd().execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width || arguments[0] >= c.width || arguments[1] >= c.height) return null;
const d = c.getContext("2d").getImageData(arguments[0], arguments[1], 1, 1).data;
return [d[0], d[1], d[2]];
)JS",
                                     WdJson::array({x, y}));
        if (!v.is_array() || v.size() != 3) return std::nullopt;
        return std::array<int, 3>{v[0].get<int>(), v[1].get<int>(), v[2].get<int>()};
    }
    // Waits until the viewer shows `want` at the host pixel (x, y).
    bool viewer_shows(int x, int y, const std::array<int, 3>& want,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return poll_until(
            [&] {
                auto got = viewer_colour_at(x, y);
                return got && near_colour(*got, want);
            },
            limit);
    }

    // One wheel turn over the host pixel (x, y) in the viewer window, with the browser's
    // deltas (positive deltaY: the wheel turned towards the person; positive deltaX: to the
    // right), through WebDriver's wheel input.
    void viewer_wheel(int x, int y, int delta_x, int delta_y) {
        auto [px, py] = viewer_point(x, y);
        viewer_actions(WdJson::array({{{"type", "wheel"},
                                       {"id", "wheel"},
                                       {"actions",
                                        {{{"type", "scroll"},
                                          {"x", px},
                                          {"y", py},
                                          {"deltaX", delta_x},
                                          {"deltaY", delta_y},
                                          {"origin", "viewport"},
                                          {"duration", 0}}}}}}));
    }

    // WebDriver input actions in the viewer window (W3C "actions"), then released.
    void viewer_actions(const WdJson& sources) {
        viewer.wd().command("POST", "/actions", {{"actions", sources}});
        viewer.wd().command("DELETE", "/actions", nullptr);
    }

    // Both windows' logs, for a failure message.
    std::string logs() const {
        return "--- host window ---\n" + tail(host.log()) + "\n--- viewer window ---\n" +
               tail(viewer.log());
    }
    // Throws `what` with what both windows show and wrote.
    [[noreturn]] void fail(const std::string& what) {
        std::string shown;
        for (Window* w : {&host, &viewer}) {
            try {
                shown += "--- " + std::string(w == &host ? "host" : "viewer") +
                         " window shows ---\n" + page_text(w->wd()) + "\n";
            } catch (const std::exception& e) {
                shown += e.what();
            }
        }
        throw std::runtime_error(what + "\n" + shown + logs());
    }

    Window host;
    Window viewer;
    std::string host_fingerprint_seen;    // in the host window's dialog: the viewer's
    std::string viewer_fingerprint_seen;  // in the viewer window's dialog: the host's

  private:
    static std::string tail(const std::string& s) {
        return s.substr(s.size() > 8000 ? s.size() - 8000 : 0);
    }
    std::string text_of_when(WebDriverSession& wd, const std::string& xpath) {
        std::optional<std::string> t;
        if (!poll_until([&] { return (t = text_of(wd, xpath)) && !t->empty(); }))
            fail("nothing shows " + xpath);
        return *t;
    }
};

// The remote picture as the viewer's canvas holds it: its size, and the colour of pixel (x, y)
// when that lies inside it.
struct Picture {
    int width = 0;
    int height = 0;
    std::optional<std::array<int, 3>> rgb;
};

inline Picture picture_at(WebDriverSession& wd, int x, int y) {
    auto v = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width || !c.height) return [0, 0];
if (arguments[0] >= c.width || arguments[1] >= c.height) return [c.width, c.height];
const d = c.getContext("2d").getImageData(arguments[0], arguments[1], 1, 1).data;
return [c.width, c.height, d[0], d[1], d[2]];
)JS",
                        WdJson::array({x, y}));
    Picture p;
    if (!v.is_array() || v.size() < 2) return p;
    p.width = v[0].get<int>();
    p.height = v[1].get<int>();
    if (v.size() == 5)
        p.rgb = std::array<int, 3>{v[2].get<int>(), v[3].get<int>(), v[4].get<int>()};
    return p;
}

// Polls until the picture has the size `w` x `h` and pixel (x, y) shows `rgb`.
inline bool picture_shows(WebDriverSession& wd, int w, int h, int x, int y,
                          const std::array<int, 3>& rgb,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return poll_until(
        [&] {
            Picture p = picture_at(wd, x, y);
            return p.width == w && p.height == h && p.rgb && near_colour(*p.rgb, rgb);
        },
        limit);
}

inline std::string describe(const Picture& p) {
    std::string s = std::to_string(p.width) + "x" + std::to_string(p.height);
    if (p.rgb)
        s += " rgb " + std::to_string((*p.rgb)[0]) + "," + std::to_string((*p.rgb)[1]) + "," +
             std::to_string((*p.rgb)[2]);
    return s;
}

// Calls the window's backend through the page's bridge, as the page does: {"value": answer} or
// {"error": text}.
inline WdJson invoke(WebDriverSession& wd, const std::string& cmd,
                     const WdJson& args = WdJson::object()) {
    return wd.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__VZR_SHELL__.invoke(arguments[0], arguments[1]).then(
    (v) => done({value: v === undefined ? null : v}),
    (e) => done({error: String(e && e.message ? e.message : e)}));
)JS",
                            WdJson::array({cmd, args}));
}

// The fingerprint a window's home screen shows for its own device, once it shows one (the page
// asks the backend for it after it has loaded); empty when it never does.
inline std::string own_fingerprint(WebDriverSession& wd) {
    std::string shown;
    poll_until([&] {
        auto t = text_of(wd, "//*[@data-testid='home-fingerprint']");
        shown = t ? *t : std::string();
        return !shown.empty();
    });
    return shown;
}

// The SHA-256 of a file in hex; empty when it cannot be read.
inline std::string sha256_of(const std::filesystem::path& p) {
    return vz::testing::run_capture("sha256sum '" + p.string() + "' 2>/dev/null").substr(0, 64);
}

// A file of `size` pseudo-random bytes from `seed`, with its folders.
inline void write_random_file(const std::filesystem::path& p, size_t size, unsigned seed) {
    std::filesystem::create_directories(p.parent_path());
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary) << data;
}

// Answers the open-file dialog on `display` as a person would: the path copied, the dialog's
// location field (Ctrl+L), the path pasted, Enter. True once the dialog has closed.
inline bool choose_in_open_dialog(const std::string& display, const std::string& title,
                                  const std::string& path) {
    const std::string x = "DISPLAY=" + display + " xdotool ";
    const std::string search = x + "search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    std::string id;
    if (!poll_until([&] { return !(id = vz::testing::run_capture(search)).empty(); },
                    std::chrono::seconds(60)))
        return false;
    id = id.substr(0, id.find('\n'));
    // xclip keeps the clipboard until something else takes it.
    vz::testing::run_capture("printf '%s' '" + path + "' | DISPLAY=" + display +
                             " xclip -selection clipboard -i >/dev/null 2>&1 &");
    vz::testing::run_capture(x + "windowfocus --sync " + id + " && sleep 0.5 && " + x +
                             "key ctrl+l && sleep 0.5 && " + x + "key ctrl+v && sleep 0.5 && " + x +
                             "key Return");
    return poll_until([&] { return vz::testing::run_capture(search).empty(); },
                      std::chrono::seconds(30));
}

}  // namespace vz::shell::testing
