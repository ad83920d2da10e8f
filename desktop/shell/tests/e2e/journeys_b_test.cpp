// More journeys through two real windows: a file sent from the viewer's files panel through the
// open dialog and one dropped on the window, a shared window taking input where it is now, a
// switch to a still second display, a connection by ID through a real rendezvous server, and
// deep links at start and to the running program.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "desktop/shell/tests/e2e/two_windows.hpp"
#include "tests/e2e/rendezvous.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::choose_in_open_dialog;
using testing::choose_option;
using testing::click_button;
using testing::click_when_ready;
using testing::describe;
using testing::loopback_address;
using testing::picture_at;
using testing::picture_shows;
using testing::poll_until;
using testing::sha256_of;
using testing::TwoWindows;
using testing::WdJson;
using testing::WebDriverSession;
using testing::write_random_file;
using vz::testing::run_capture;
using vz::testing::XObserver;
namespace fs = std::filesystem;

const std::string kDragSource = VZ_BINARY_DIR "/desktop/shell/vz_drag_source";

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A plain X window of one colour at (x, y) of a test X server's screen, with a title.
std::unique_ptr<XObserver> coloured_window(const std::string& display, const std::string& title,
                                           int x, int y, int width, int height, unsigned long rgb) {
    auto w = std::make_unique<XObserver>(display, width, height, x, y, title);
    if (!w->ok()) throw std::runtime_error("cannot open " + display);
    w->fill(rgb);
    return w;
}

// Where the next button press on the window landed, in the window's own coordinates.
std::optional<std::pair<int, int>> next_press(XObserver& window, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto ev = window.next(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (ev && ev->type == ButtonPress) return std::pair{ev->xbutton.x, ev->xbutton.y};
    }
    return std::nullopt;
}

// The viewer's mouse over host pixel (x, y) of the picture; a left click there when `click`.
void pointer_on_picture(TwoWindows& w, int x, int y, bool click) {
    auto [px, py] = w.viewer_point(x, y);
    // Nothing lies over the picture there (a notice, a panel), as a person would wait for.
    std::string over;
    if (!poll_until([&] {
            over = w.viewer.wd()
                       .execute(R"JS(
const e = document.elementFromPoint(arguments[0], arguments[1]);
return e ? (e.getAttribute("data-testid") || e.tagName) : "";
)JS",
                                WdJson::array({px, py}))
                       .get<std::string>();
            return over == "remote-screen";
        }))
        w.fail("the picture is covered by " + over + " at " + std::to_string(px) + "," +
               std::to_string(py));
    WdJson steps = WdJson::array();
    steps.push_back(
        {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", px}, {"y", py}});
    if (click) {
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    w.viewer_actions(WdJson::array({{{"type", "pointer"},
                                     {"id", "mouse"},
                                     {"parameters", {{"pointerType", "mouse"}}},
                                     {"actions", steps}}}));
}

// The host's window offers `file` by its name; accepted there, it is stored whole in the host's
// downloads.
void accept_on_host_and_compare(TwoWindows& w, const fs::path& file) {
    const std::string name = file.filename().string();
    ASSERT_TRUE(testing::wait_text(w.host.wd(), name, 60s)) << w.logs();
    click_when_ready(w.host.wd(),
                     "//*[@data-testid='file-offer']" + testing::button_xpath("Accept"));
    const fs::path stored = w.host.data_dir() / "downloads" / name;
    EXPECT_TRUE(poll_until([&] { return sha256_of(stored) == sha256_of(file); }, 120s)) << w.logs();
}

TEST(JourneysB, FileChosenInTheOpenDialogArrivesWhole) {
    TwoWindows w;
    w.host_and_connect();
    vz::testing::TempDir files;
    const fs::path file = fs::path(files.path()) / "chosen" / "report.bin";
    write_random_file(file, 3u << 20, 7);

    // The files panel's button opens the open dialog; the path is chosen in it.
    click_button(w.viewer.wd(), "Files");
    click_button(w.viewer.wd(), "Select File to Send");
    ASSERT_TRUE(choose_in_open_dialog(w.viewer.display(), "Select file to send", file.string()))
        << w.logs();
    accept_on_host_and_compare(w, file);
    EXPECT_TRUE(testing::wait_text(w.viewer.wd(), "Transfer complete", 60s)) << w.logs();
}

TEST(JourneysB, FileDroppedOnTheViewerWindowArrivesWhole) {
    // Room beside the viewer's window for a file manager's.
    TwoWindows w({1600, 1000, {}, {}}, {1920, 1080, {}, {}});
    w.host_and_connect();
    vz::testing::TempDir files;
    const fs::path file = fs::path(files.path()) / "dropped" / "photo.raw";
    write_random_file(file, 2u << 20, 11);

    // A file manager's window beside the viewer's, dragging the file.
    const auto rect = w.viewer.wd().command("GET", "/window/rect");
    const int right = rect["x"].get<int>() + rect["width"].get<int>();
    const int cx = rect["x"].get<int>() + rect["width"].get<int>() / 2;
    const int cy = rect["y"].get<int>() + rect["height"].get<int>() / 2;
    ASSERT_LT(right + 160, w.viewer.width());
    vz::testing::Process::Options o;
    o.args = {kDragSource, "--geometry", "160x160+" + std::to_string(right + 10) + "+100",
              file.string()};
    o.env = {{"DISPLAY", w.viewer.display()},
             {"NO_AT_BRIDGE", "1"},
             {"GDK_BACKEND", "x11"},
             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    o.pipe_stdout = true;
    vz::testing::Process source(o);
    ASSERT_EQ(source.read_line(30s), std::optional<std::string>("ready"));

    // Pressed in it and carried over the viewer's window, the file is announced there ...
    const std::string x = "DISPLAY=" + w.viewer.display() + " xdotool ";
    const std::string s = std::to_string(right + 90);
    run_capture(x + "mousemove " + s + " 180 mousedown 1 mousemove " + s + " 200 mousemove " + s +
                " 220");
    int step = 0;
    EXPECT_TRUE(poll_until([&] {
        run_capture(x + "mousemove " + std::to_string(cx + step++ % 2) + " " + std::to_string(cy));
        return testing::page_text(w.viewer.wd()).find("Drop files here to transfer") !=
               std::string::npos;
    })) << w.logs();
    // ... and let go, it is sent.
    run_capture(x + "mouseup 1");
    EXPECT_EQ(source.read_line(30s), std::optional<std::string>("drag-end: copy"));
    accept_on_host_and_compare(w, file);
    EXPECT_TRUE(testing::wait_text(w.viewer.wd(), "Drop files here to transfer", 10s, false));
}

TEST(JourneysB, SharedWindowTakesInputWhereItIsNow) {
    TwoWindows w({1920, 1080, {}, {}});
    // Beside the host's own window (at the top left).
    auto target =
        coloured_window(w.host.display(), "vz-shared-target", 1400, 100, 400, 300, 0x2e8b57);
    w.ask_to_connect(loopback_address(w.start_hosting_window("vz-shared-target")));
    w.accept_both();

    // The picture is the window alone.
    ASSERT_TRUE(picture_shows(w.viewer.wd(), 400, 300, 200, 150, {0x2e, 0x8b, 0x57}))
        << describe(picture_at(w.viewer.wd(), 200, 150)) << w.logs();

    // A click on a pixel of the picture lands on that pixel of the window, wherever the window
    // stands: first where it was shared, then after each move.
    std::pair<int, int> at{1400, 100};
    for (auto next_place : {std::pair{1500, 700}, std::pair{150, 420}, std::pair{0, 0}}) {
        for (auto [px, py] : {std::pair{40, 30}, std::pair{350, 260}}) {
            pointer_on_picture(w, px, py, true);
            auto press = next_press(*target, 20s);
            ASSERT_TRUE(press) << "no click on " << px << "," << py << " reached the window at "
                               << at.first << "," << at.second << " (" << target->pointer_state()
                               << ")\n"
                               << w.logs();
            EXPECT_NEAR(press->first, px, 1) << "window at " << at.first << "," << at.second;
            EXPECT_NEAR(press->second, py, 1) << "window at " << at.first << "," << at.second;
        }
        at = next_place;
        target->move_to(at.first, at.second);
        // The moved window is still the picture.
        EXPECT_TRUE(picture_shows(w.viewer.wd(), 400, 300, 200, 150, {0x2e, 0x8b, 0x57}));
    }
}

TEST(JourneysB, SwitchToAStillSecondDisplayBringsItsPictureAndInput) {
    // Two monitors side by side above a free band where the host's window lies, so that nothing
    // changes on either monitor while they are shared.
    TwoWindows w({2560, 1700, {}, {}});
    const std::string d = "DISPLAY=" + w.host.display() + " ";
    int status = -1;
    run_capture(d + "xrandr --setmonitor LEFT 1024/270x768/203+0+0 none 2>&1", &status);
    ASSERT_EQ(status, 0);
    run_capture(d + "xrandr --setmonitor RIGHT 1280/338x720/190+1280+0 none 2>&1", &status);
    ASSERT_EQ(status, 0);
    auto left = coloured_window(w.host.display(), "vz-left", 0, 0, 1024, 768, 0xc83c1e);
    auto right = coloured_window(w.host.display(), "vz-right", 1280, 0, 1280, 720, 0x1e64c8);
    w.host.wd().command("POST", "/window/rect", {{"x", 0}, {"y", 850}});

    w.ask_to_connect(loopback_address(w.start_hosting_with(
        [](WebDriverSession& wd) { choose_option(wd, "host-display", "RIGHT"); })));
    w.accept_both();
    auto& viewer = w.viewer.wd();
    ASSERT_TRUE(picture_shows(viewer, 1280, 720, 640, 360, {0x1e, 0x64, 0xc8}))
        << describe(picture_at(viewer, 640, 360)) << w.logs();
    pointer_on_picture(w, 100, 100, false);
    EXPECT_TRUE(poll_until([&] {
        return left->pointer() == std::pair{1380, 100};
    })) << left->pointer().first
        << "," << left->pointer().second;

    // The host's person picks the left display in the session's display list; nothing moves on
    // it, yet its picture comes and the input follows.
    const auto chosen = Clock::now();
    choose_option(w.host.wd(), "host-session-display", "LEFT");
    const double choice_ms = ms_since(chosen);
    const auto switched = Clock::now();
    ASSERT_TRUE(picture_shows(viewer, 1024, 768, 512, 384, {0xc8, 0x3c, 0x1e}))
        << describe(picture_at(viewer, 512, 384)) << w.logs();
    const double picture_ms = ms_since(switched);

    const auto moved = Clock::now();
    pointer_on_picture(w, 100, 100, false);
    EXPECT_TRUE(poll_until([&] {
        return left->pointer() == std::pair{100, 100};
    })) << left->pointer().first
        << "," << left->pointer().second;
    const double input_ms = ms_since(moved);
    RecordProperty("switch_choice_ms", static_cast<int>(choice_ms));
    RecordProperty("switch_picture_ms", static_cast<int>(picture_ms));
    RecordProperty("switch_input_ms", static_cast<int>(input_ms));
    // Each figure holds a poll's 100 ms at most and a WebDriver round trip or two.
    std::printf(
        "display switch: the choice took %.0f ms; then the picture came after %.0f ms; "
        "input followed after %.0f ms\n",
        choice_ms, picture_ms, input_ms);
}

TEST(JourneysB, ConnectByIdThroughARendezvousServer) {
    e2e::RendezvousServer server;
    ASSERT_TRUE(server.ready());
    const std::map<std::string, std::string> env = {{"VUZERUDUZE_RENDEZVOUS", server.v4()}};
    TwoWindows w({1920, 1080, {}, env}, {1600, 900, {}, env});
    auto mark = coloured_window(w.host.display(), "vz-mark", 1400, 100, 400, 300, 0xd2691e);

    // Asked for a connection ID (auto-registration is off), the host's session view registers
    // with the server and shows the ID it got.
    w.start_hosting();
    w.ask_for_connection_id();
    const std::string id = w.wait_connection_id();
    ASSERT_FALSE(id.empty()) << server.log_text() << w.logs();

    // The viewer types it on the Connection ID tab; both windows confirm; the host's screen
    // shows, through the server's introduction.
    auto& viewer = w.viewer.wd();
    click_button(viewer, "Connect");
    testing::retype(viewer, viewer.wait_for("//input[@data-testid='connect-input']"), id);
    click_when_ready(viewer,
                     "//div[@data-testid='connect-screen']/button[normalize-space()='Connect']");
    w.accept_both();
    EXPECT_TRUE(picture_shows(viewer, 1920, 1080, 1600, 250, {0xd2, 0x69, 0x1e}, 60s))
        << describe(picture_at(viewer, 1600, 250)) << server.log_text() << w.logs();
    // The session's line names the host by the ID it was reached by (grouped in threes, as the
    // page words the backend's label); the server introduced it.
    const std::string grouped = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
    EXPECT_TRUE(testing::wait_text(viewer, "ID " + grouped + " at ")) << id << "\n"
                                                                      << testing::page_text(viewer);
    EXPECT_TRUE(server.wait_log(id, 1s)) << server.log_text();
}

// The connect screen on its Connection ID tab with `id` in the field.
bool connect_screen_holds(WebDriverSession& wd, const std::string& id) {
    return poll_until([&] {
        auto input =
            wd.find("//div[@data-testid='connect-screen']//input[@data-testid='connect-input']");
        return input && wd.command("GET", "/element/" + *input + "/property/value") == WdJson(id) &&
               wd.find(
                   "//button[@role='tab' and @aria-selected='true' and "
                   "normalize-space()='Connection ID']");
    });
}

TEST(JourneysB, DeepLinkAtStartAndHandedToTheRunningProgram) {
    // Started by a link: the connect screen holds its ID; nothing is dialled.
    testing::Window window({1280, 800, {"vuzeruduze://connect/123456789"}, {}});
    window.start();
    auto& wd = window.wd();
    testing::skip_onboarding(wd);
    EXPECT_TRUE(connect_screen_holds(wd, "123456789")) << testing::page_text(wd) << window.log();
    EXPECT_TRUE(testing::wait_text(wd, "Ready"));

    // Back home; a later launch hands its link to the running program and ends.
    if (wd.find("//*[@data-testid='connect-screen']")) click_button(wd, "Back");
    EXPECT_TRUE(testing::wait_text(wd, "Share Screen"));
    vz::testing::Process::Options o;
    o.args = {testing::kWindowProgram, "vuzeruduze://connect/987654321"};
    o.env = {{"DISPLAY", window.display()},
             {"HOME", window.home()},
             {"XDG_RUNTIME_DIR", window.home() + "/run"},
             {"XDG_DATA_HOME", window.home() + "/data"},
             {"XDG_CONFIG_HOME", window.home() + "/config"},
             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
             {"NO_AT_BRIDGE", "1"}};
    o.pipe_stderr = true;
    vz::testing::Process later(std::move(o));
    EXPECT_EQ(later.wait(30s), 0) << later.drain_stderr();
    EXPECT_TRUE(connect_screen_holds(wd, "987654321")) << testing::page_text(wd) << window.log();
}

}  // namespace
}  // namespace vz::shell
