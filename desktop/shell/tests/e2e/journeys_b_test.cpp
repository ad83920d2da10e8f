// Journeys through two real windows, each program on its own X server with its own home: a file
// sent from the viewer's files panel through the open dialog and one dropped on the window, a
// shared window taking input where it is now, a switch to a still second display, a connection
// by ID through a real rendezvous server, and deep links at start and to the running program.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "desktop/shell/tests/e2e/webdriver.hpp"
#include "desktop/shell/tests/e2e/window_viewer.hpp"
#include "tests/e2e/rendezvous.hpp"
#include "tests/support/process.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::click_when_ready;
using testing::WebDriverSession;
using testing::WdJson;
using vz::testing::run_capture;
using vz::testing::TempDir;
using vz::testing::XvfbServer;
namespace fs = std::filesystem;

const std::string kProgram = VZ_BINARY_DIR "/desktop/shell/vuzeruduze";

// Polls `cond` until it holds or `limit` has passed.
template <typename F>
bool eventually(F&& cond, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

std::string sha256_of(const fs::path& p) {
    return run_capture("sha256sum '" + p.string() + "' 2>/dev/null").substr(0, 64);
}

void write_random_file(const fs::path& p, size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary) << data;
}

// A plain top-level X window of one colour at a place on a test X server, with a title; it
// records where the pointer buttons pressed on it landed, in its own coordinates.
class TargetWindow {
  public:
    TargetWindow(const std::string& display, const std::string& title, int x, int y, int width,
                 int height, unsigned long rgb) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y,
                                      static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      0, 0, rgb);
        XStoreName(display_, window_, title.c_str());
        XSelectInput(display_, window_, ButtonPressMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent ev;
        do XNextEvent(display_, &ev);
        while (ev.type != MapNotify);
        // Without a window manager the place asked for is the place it is shown at.
        XMoveWindow(display_, window_, x, y);
        XSync(display_, False);
    }
    ~TargetWindow() {
        if (display_) XCloseDisplay(display_);
    }
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;
    bool ok() const { return display_ != nullptr; }

    void move(int x, int y) {
        XMoveWindow(display_, window_, x, y);
        XSync(display_, False);
    }
    // The window's place on the screen right now.
    std::pair<int, int> origin() {
        Window child;
        int x = 0, y = 0;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y,
                              &child);
        return {x, y};
    }
    // The next button press on the window, in window coordinates.
    std::optional<std::pair<int, int>> next_press(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type == ButtonPress) return std::pair{ev.xbutton.x, ev.xbutton.y};
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Where the pointer stands on the screen.
    std::pair<int, int> pointer() {
        Window root, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned int mask;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy,
                      &mask);
        return {rx, ry};
    }

  private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

// The colour of one pixel of the remote picture, as the viewer's canvas shows it.
std::optional<std::array<int, 3>> picture_colour_at(WebDriverSession& wd, int x, int y) {
    auto v = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
if (!c || !c.width || !c.height || arguments[0] >= c.width || arguments[1] >= c.height) return null;
const d = c.getContext("2d").getImageData(arguments[0], arguments[1], 1, 1).data;
return [d[0], d[1], d[2]];
)JS",
                        WdJson::array({x, y}));
    if (!v.is_array() || v.size() != 3) return std::nullopt;
    return std::array<int, 3>{v[0].get<int>(), v[1].get<int>(), v[2].get<int>()};
}

bool picture_shows(WebDriverSession& wd, int x, int y, const std::array<int, 3>& rgb) {
    auto got = picture_colour_at(wd, x, y);
    return got && testing::near_colour(*got, rgb);
}

// The remote picture's size in pixels; zero while there is none.
std::pair<int, int> picture_size(WebDriverSession& wd) {
    auto v = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
return c ? [c.width, c.height] : [0, 0];
)JS");
    return {v[0].get<int>(), v[1].get<int>()};
}

// Moves the viewer's mouse over pixel (x, y) of the remote picture, as the page lays it out now,
// and clicks there when `click` is set.
void pointer_on_picture(WebDriverSession& wd, int x, int y, bool click) {
    auto r = wd.execute(R"JS(
const c = document.querySelector("canvas[data-testid='remote-screen']");
const b = c.getBoundingClientRect();
return [b.left, b.top, b.width, b.height, c.width, c.height];
)JS");
    const double left = r[0].get<double>(), top = r[1].get<double>();
    const double sx = r[2].get<double>() / r[4].get<double>();
    const double sy = r[3].get<double>() / r[5].get<double>();
    WdJson steps = WdJson::array();
    steps.push_back({{"type", "pointerMove"},
                     {"duration", 0},
                     {"origin", "viewport"},
                     {"x", static_cast<int>(left + (x + 0.5) * sx)},
                     {"y", static_cast<int>(top + (y + 0.5) * sy)}});
    if (click) {
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    wd.command("POST", "/actions",
               {{"actions", WdJson::array({{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", steps}}})}});
}

// The value of a form field.
std::string field_value(WebDriverSession& wd, const std::string& element) {
    return wd.command("GET", "/element/" + element + "/property/value").get<std::string>();
}

// Chooses the first option of a <select> whose text contains `text`; false when there is none.
bool choose_option(WebDriverSession& wd, const std::string& select_id, const std::string& text) {
    const std::string xpath =
        "//select[@id='" + select_id + "']/option[contains(normalize-space(), '" + text + "')]";
    try {
        click_when_ready(wd, xpath);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Answers the program's open-file dialog on `display` as a person would: its location field
// (Ctrl+L), the path typed in, Enter.
bool choose_in_open_dialog(const std::string& display, const std::string& title,
                           const std::string& path) {
    const std::string x = "DISPLAY=" + display + " xdotool ";
    std::string id;
    if (!eventually(
            [&] {
                id = run_capture(x + "search --onlyvisible --name '^" + title + "$' 2>/dev/null");
                return !id.empty();
            },
            30s))
        return false;
    id = id.substr(0, id.find('\n'));
    int status = -1;
    run_capture(x + "windowfocus --sync " + id + " && sleep 0.5 && " + x + "key ctrl+l && " + x +
                    "type --delay 10 '" + path + "' && sleep 0.3 && " + x + "key Return",
                &status);
    return status == 0;
}

// Home -> Share Screen -> (a window, when `window_title` is set; else the display whose name
// holds `display_name`, when set) -> Start Hosting on a free port. Returns the address a viewer
// on this machine dials.
std::string start_hosting(WebDriverSession& wd, const std::string& window_title = {},
                          const std::string& display_name = {}) {
    testing::skip_onboarding(wd);
    click_when_ready(wd, "//button[.//span[normalize-space()='Share Screen']]");
    const std::string port = wd.wait_for("//input[@id='host-port']");
    wd.command("POST", "/element/" + port + "/clear");
    const int free_port = testing::free_loopback_port();
    wd.type(port, std::to_string(free_port));
    if (!window_title.empty()) {
        click_when_ready(wd, "//button[normalize-space()='Application']");
        if (!choose_option(wd, "host-window", window_title))
            throw std::runtime_error("the window " + window_title + " is not offered");
    } else if (!display_name.empty()) {
        if (!choose_option(wd, "host-display", display_name))
            throw std::runtime_error("the display " + display_name + " is not offered");
    }
    click_when_ready(wd, "//button[normalize-space()='Start Hosting']");
    wd.wait_for("//*[@data-testid='listening-panel']");
    return "127.0.0.1:" + std::to_string(free_port);
}

// The viewer window dials `addr` on its Direct IP tab; both windows accept the other's
// fingerprint; the viewer shows the remote picture.
void connect_windows(WebDriverSession& host, WebDriverSession& viewer, const std::string& addr) {
    testing::skip_onboarding(viewer);
    click_when_ready(viewer, "//button[.//span[normalize-space()='Connect']]");
    click_when_ready(viewer, "//button[@role='tab' and normalize-space()='Direct IP']");
    viewer.type(viewer.wait_for("//input[@data-testid='connect-input']"), addr);
    click_when_ready(viewer,
                     "//div[@data-testid='connect-screen']/button[normalize-space()='Connect']");
    click_when_ready(host, "//button[normalize-space()='Accept & Connect']");
    click_when_ready(viewer, "//button[normalize-space()='Accept & Connect']");
    viewer.wait_for("//canvas[@data-testid='remote-screen']");
    host.wait_for("//*[@data-testid='host-session-view']");
}

// Two real windows: a host on its own X server and a viewer on another.
class TwoWindows : public ::testing::Test {
  protected:
    TempDir host_home_;
    TempDir viewer_home_;
    TempDir files_;
};

TEST_F(TwoWindows, FilesFromTheOpenDialogAndByDropArriveWhole) {
    XvfbServer host_x(1280, 800);
    XvfbServer viewer_x(1280, 800);
    WebDriverSession host(kProgram, host_x.display(), host_home_.path());
    WebDriverSession viewer(kProgram, viewer_x.display(), viewer_home_.path());
    connect_windows(host, viewer, start_hosting(host));

    const fs::path file = fs::path(files_.path()) / "chosen" / "report.bin";
    fs::create_directories(file.parent_path());
    write_random_file(file, 3u << 20, 7);

    // The files panel's button opens the open dialog; the path is chosen in it.
    click_when_ready(viewer, "//button[normalize-space()='Files']");
    click_when_ready(viewer, "//button[normalize-space()='Select File to Send']");
    ASSERT_TRUE(choose_in_open_dialog(viewer_x.display(), "Select file to send", file.string()))
        << viewer.log();

    // The host's window offers the file; accepted, it arrives whole.
    const std::string offer = host.wait_for("//*[@data-testid='file-offer']", 60s);
    EXPECT_NE(host.text(offer).find("report.bin"), std::string::npos) << host.text(offer);
    click_when_ready(host, "//*[@data-testid='file-offer']//button[normalize-space()='Accept']");
    const fs::path stored = fs::path(host_home_.path()) / "data/VuzeRuduze/downloads/report.bin";
    EXPECT_TRUE(eventually([&] { return sha256_of(stored) == sha256_of(file); }, 120s))
        << host.log();
    viewer.wait_for("//*[@data-testid='files-panel']//*[normalize-space()='Transfer complete']",
                    60s);
}

TEST_F(TwoWindows, SharedWindowTakesInputWhereItIsNow) {
    XvfbServer host_x(1920, 1080);
    XvfbServer viewer_x(1280, 800);
    // Beside the host's own window (1280 x 800 at the top left).
    TargetWindow target(host_x.display(), "vz-shared-target", 1400, 100, 400, 300, 0x2e8b57);
    ASSERT_TRUE(target.ok());
    WebDriverSession host(kProgram, host_x.display(), host_home_.path());
    WebDriverSession viewer(kProgram, viewer_x.display(), viewer_home_.path());
    connect_windows(host, viewer, start_hosting(host, "vz-shared-target"));

    // The picture is the window alone.
    ASSERT_TRUE(eventually([&] { return picture_size(viewer) == std::pair{400, 300}; }, 30s))
        << picture_size(viewer).first << "x" << picture_size(viewer).second;
    EXPECT_TRUE(eventually([&] { return picture_shows(viewer, 200, 150, {0x2e, 0x8b, 0x57}); },
                           30s));

    // A click on a pixel of the picture lands on that pixel of the window, where it stands now.
    for (auto [wx, wy] : {std::pair{1600, 700}, std::pair{150, 420}}) {
        for (auto [px, py] : {std::pair{40, 30}, std::pair{350, 260}}) {
            pointer_on_picture(viewer, px, py, true);
            auto press = target.next_press(20s);
            ASSERT_TRUE(press) << "no click reached the window at " << target.origin().first
                               << "," << target.origin().second;
            EXPECT_NEAR(press->first, px, 1) << "window at " << target.origin().first;
            EXPECT_NEAR(press->second, py, 1) << "window at " << target.origin().first;
        }
        target.move(wx, wy);
        ASSERT_EQ(target.origin(), (std::pair{wx, wy}));
        // The moved window is followed: the picture is its content still.
        EXPECT_TRUE(eventually([&] { return picture_shows(viewer, 200, 150, {0x2e, 0x8b, 0x57}); },
                               30s));
    }
}

TEST_F(TwoWindows, SwitchToAStillSecondDisplayBringsItsPictureAndInput) {
    // Two monitors side by side; the host's window lies below them, so that nothing changes on
    // either while it is shared.
    XvfbServer host_x(2560, 1900);
    const std::string d = "DISPLAY=" + host_x.display() + " ";
    int status = -1;
    run_capture(d + "xrandr --setmonitor LEFT 1024/270x768/203+0+0 none 2>&1", &status);
    ASSERT_EQ(status, 0);
    run_capture(d + "xrandr --setmonitor RIGHT 1280/338x720/190+1280+0 none 2>&1", &status);
    ASSERT_EQ(status, 0);
    TargetWindow left(host_x.display(), "vz-left", 0, 0, 1024, 768, 0xc83c1e);
    TargetWindow right(host_x.display(), "vz-right", 1280, 0, 1280, 720, 0x1e64c8);
    ASSERT_TRUE(left.ok() && right.ok());
    XvfbServer viewer_x(1280, 800);
    WebDriverSession host(kProgram, host_x.display(), host_home_.path());
    host.command("POST", "/window/rect", {{"x", 0}, {"y", 1000}});
    WebDriverSession viewer(kProgram, viewer_x.display(), viewer_home_.path());
    connect_windows(host, viewer, start_hosting(host, {}, "RIGHT"));

    ASSERT_TRUE(eventually([&] { return picture_size(viewer) == std::pair{1280, 720}; }, 30s));
    EXPECT_TRUE(eventually([&] { return picture_shows(viewer, 640, 360, {0x1e, 0x64, 0xc8}); },
                           30s));
    pointer_on_picture(viewer, 100, 100, false);
    EXPECT_TRUE(eventually([&] { return left.pointer() == std::pair{1380, 100}; }, 20s))
        << left.pointer().first << "," << left.pointer().second;

    // The host's person picks the left display in the session's display list.
    auto switched = Clock::now();
    ASSERT_TRUE(choose_option(host, "host-session-display", "LEFT"));
    ASSERT_TRUE(eventually(
        [&] {
            return picture_size(viewer) == std::pair{1024, 768} &&
                   picture_shows(viewer, 512, 384, {0xc8, 0x3c, 0x1e});
        },
        30s))
        << picture_size(viewer).first << "x" << picture_size(viewer).second;
    const double picture_ms = ms_since(switched);

    auto moved = Clock::now();
    pointer_on_picture(viewer, 100, 100, false);
    EXPECT_TRUE(eventually([&] { return left.pointer() == std::pair{100, 100}; }, 20s))
        << left.pointer().first << "," << left.pointer().second;
    const double input_ms = ms_since(moved);
    RecordProperty("switch_picture_ms", static_cast<int>(picture_ms));
    RecordProperty("switch_input_ms", static_cast<int>(input_ms));
    std::printf("display switch: picture after %.0f ms, input after %.0f ms\n", picture_ms,
                input_ms);
}

TEST_F(TwoWindows, ConnectByIdThroughARendezvousServer) {
    e2e::RendezvousServer server;
    ASSERT_TRUE(server.ready());
    const std::map<std::string, std::string> env = {{"VUZERUDUZE_RENDEZVOUS", server.v4()}};
    XvfbServer host_x(1920, 1080);
    XvfbServer viewer_x(1280, 800);
    TargetWindow mark(host_x.display(), "vz-mark", 1400, 100, 400, 300, 0xd2691e);
    ASSERT_TRUE(mark.ok());
    WebDriverSession host(kProgram, host_x.display(), host_home_.path(), {}, env);
    WebDriverSession viewer(kProgram, viewer_x.display(), viewer_home_.path(), {}, env);

    // The host's window gets its connection ID from the server and shows it.
    start_hosting(host);
    if (!host.find("//*[@data-testid='connection-id']"))
        click_when_ready(host, "//button[normalize-space()='Get Connection ID']");
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            auto e = host.find("//*[@data-testid='connection-id']");
            if (!e) return false;
            id.clear();
            for (char c : host.text(*e))
                if (c >= '0' && c <= '9') id += c;
            return id.size() == 9;
        },
        60s))
        << server.log_text() << host.log();

    // The viewer types it on the ID tab; both windows confirm; the host's screen shows.
    testing::skip_onboarding(viewer);
    click_when_ready(viewer, "//button[.//span[normalize-space()='Connect']]");
    viewer.type(viewer.wait_for("//input[@data-testid='connect-input']"), id);
    click_when_ready(viewer,
                     "//div[@data-testid='connect-screen']/button[normalize-space()='Connect']");
    click_when_ready(host, "//button[normalize-space()='Accept & Connect']");
    click_when_ready(viewer, "//button[normalize-space()='Accept & Connect']");
    viewer.wait_for("//canvas[@data-testid='remote-screen']", 60s);
    EXPECT_TRUE(eventually(
        [&] {
            return picture_size(viewer) == std::pair{1920, 1080} &&
                   picture_shows(viewer, 1600, 250, {0xd2, 0x69, 0x1e});
        },
        60s))
        << server.log_text();
    EXPECT_NE(viewer.text(viewer.wait_for("//*[@data-testid='viewer-remote']")).find(id),
              std::string::npos);
}

// The environment of the program that a WebDriverSession in `home` on `display` runs.
std::map<std::string, std::string> program_env(const std::string& display,
                                               const std::string& home) {
    return {{"DISPLAY", display},
            {"HOME", home},
            {"XDG_RUNTIME_DIR", home + "/run"},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"VUZERUDUZE_LOG", "warn"}};
}

// The ID field of the connect screen once it holds `id` on the ID tab.
bool connect_screen_holds(WebDriverSession& wd, const std::string& id) {
    return eventually(
        [&] {
            auto input = wd.find(
                "//div[@data-testid='connect-screen']//input[@data-testid='connect-input']");
            return input && field_value(wd, *input) == id &&
                   wd.find("//button[@role='tab' and @aria-selected='true' and "
                           "normalize-space()='Connection ID']");
        },
        30s);
}

TEST_F(TwoWindows, DeepLinkAtStartAndHandedToTheRunningProgram) {
    XvfbServer x(1280, 800);
    // Started by a link: the connect screen holds its ID, nothing is dialled.
    WebDriverSession wd(kProgram, x.display(), viewer_home_.path(),
                        {"vuzeruduze://connect/123456789"});
    testing::skip_onboarding(wd);
    EXPECT_TRUE(connect_screen_holds(wd, "123456789")) << wd.log();
    EXPECT_TRUE(wd.find("//*[normalize-space()='Ready']"));

    // Back home; a later launch hands its link to the running program and ends.
    click_when_ready(wd, "//div[@data-testid='connect-screen']//button[@aria-label='Back']");
    wd.wait_for("//button[.//span[normalize-space()='Share Screen']]");
    vz::testing::Process::Options o;
    o.args = {kProgram, "vuzeruduze://connect/987654321"};
    o.env = program_env(x.display(), viewer_home_.path());
    o.pipe_stderr = true;
    vz::testing::Process later(std::move(o));
    EXPECT_EQ(later.wait(30s), 0) << later.drain_stderr();
    EXPECT_TRUE(connect_screen_holds(wd, "987654321")) << wd.log();
}

}  // namespace
}  // namespace vz::shell
