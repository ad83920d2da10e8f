// Journeys of a host's person through two real windows, in one session: the connection ID got by
// hand when auto-registration is off (through a real rendezvous server), a shared window on the
// second monitor of the host's screen, partly beyond its edge and wholly off it (told in words on
// both sides), the recent connections each side keeps, and closing the host's window on a desktop
// with a session bus but no tray.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/shell/tests/e2e/two_windows.hpp"
#include "tests/e2e/rendezvous.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace vz::shell {

bool send_close_request(const std::string& display, unsigned long window);  // x11_close.cpp

namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::picture_at;
using testing::poll_until;
using testing::TwoWindows;
using testing::WdJson;
namespace fs = std::filesystem;
using vz::testing::Process;
using vz::testing::run_capture;
using vz::testing::XObserver;

// A session bus of its own, with nothing on it that shows tray icons.
class SessionBus {
  public:
    SessionBus() {
        Process::Options o;
        o.args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        o.pipe_stdout = true;
        o.pipe_stderr = true;
        bus_ = Process(o);
        auto addr = bus_.read_line(10s);
        if (!addr) throw std::runtime_error("dbus-daemon gave no address");
        address_ = *addr;
    }
    const std::string& address() const { return address_; }

  private:
    Process bus_;
    std::string address_;
};

std::array<int, 3> rgb_of(unsigned long c) {
    return {int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)};
}

// How many connections the rendezvous server's log says registered a host.
size_t registering_peers(const std::string& log) {
    std::set<std::string> peers;
    const std::string line = "host registered", peer = "peer=";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const size_t p = log.find(peer, at);
        if (p == std::string::npos) break;
        peers.insert(log.substr(p, log.find(' ', p) - p));
    }
    return peers.size();
}

TEST(JourneysHost, SharedWindowOnTheSecondMonitorHistoryAndCloseWithoutATray) {
    e2e::RendezvousServer server;
    ASSERT_TRUE(server.ready());
    SessionBus bus;
    // The host's desktop has a session bus but no tray; its shell's own events are logged.
    const std::map<std::string, std::string> host_env = {
        {"VUZERUDUZE_RENDEZVOUS", server.v4()},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"VUZERUDUZE_LOG",
         "warn,vuzeruduze_desktop=info,vuzeruduze_desktop::commands=info,vuzeruduze_core=info"}};
    // The host's screen: two monitors of 1280 x 1000 side by side.
    TwoWindows w({2560, 1000, {}, host_env}, {1600, 900, {}, {}});
    const std::string d = "DISPLAY=" + w.host.display() + " ";
    int status = -1;
    run_capture(d + "xrandr --setmonitor LEFT 1280/338x1000/265+0+0 none 2>&1", &status);
    ASSERT_EQ(status, 0);
    run_capture(d + "xrandr --setmonitor RIGHT 1280/338x1000/265+1280+0 none 2>&1", &status);
    ASSERT_EQ(status, 0);
    // The host's own window on the left monitor, the shared one on the right.
    w.host.wd().command("POST", "/window/rect", {{"x", 0}, {"y", 0}});
    constexpr unsigned long kGreen = 0x2e8b57, kOrange = 0xd2691e;
    constexpr int kRightX = 1800;
    auto target = std::make_unique<XObserver>(w.host.display(), 400, 300, kRightX, 300,
                                              "vz-right-monitor-window");
    ASSERT_TRUE(target->ok());
    target->fill(kGreen);

    // Hosting the window: with auto-registration off (the default) nothing registers until the
    // person asks for a connection ID.
    auto& host = w.host.wd();
    const int port = w.start_hosting_window("vz-right-monitor-window");
    w.ask_for_connection_id();
    ASSERT_TRUE(poll_until([&] {
        return testing::text_of(host, "//*[@data-testid='connection-id']").has_value();
    })) << server.log_text()
        << w.logs();
    // One connection registered (it may announce itself again on that connection).
    EXPECT_EQ(registering_peers(server.log_text()), 1u) << server.log_text();

    const std::string dialled = testing::loopback_address(port);
    w.ask_to_connect(dialled);
    w.accept_both();
    auto& viewer = w.viewer.wd();

    // The picture is the part of the window on the screen (`width` x 300), showing `colour`.
    auto picture_is = [&](int width, unsigned long colour) {
        EXPECT_TRUE(testing::picture_shows(viewer, width, 300, width / 2, 150, rgb_of(colour)))
            << describe(picture_at(viewer, width / 2, 150)) << w.logs();
    };
    // The window on the right monitor (where it was made), then half beyond the screen's right
    // edge: at each place the picture is what the window shows, before and after a fill.
    const struct {
        int x, width;
        unsigned long before, after;
    } places[] = {{kRightX, 400, kGreen, kOrange}, {2360, 200, kOrange, kGreen}};
    for (const auto& p : places) {
        if (p.x != kRightX) target->move_to(p.x, 300);
        picture_is(p.width, p.before);
        target->fill(p.after);
        picture_is(p.width, p.after);
    }

    // Wholly off the screen, both windows say so; back on it, the picture comes again.
    target->move_to(2600, 300);
    EXPECT_TRUE(testing::wait_text(viewer, "The host's shared window is off its screen"))
        << testing::page_text(viewer) << w.logs();
    EXPECT_TRUE(testing::wait_text(host, "The shared window is off the screen"))
        << testing::page_text(host) << w.logs();
    target->move_to(kRightX, 300);
    target->fill(kOrange);
    picture_is(400, kOrange);
    EXPECT_TRUE(
        testing::wait_text(viewer, "The host's shared window is off its screen", 30s, false))
        << testing::page_text(viewer);

    // Recent connections: the viewer keeps the address it dialled; the host keeps none of its
    // viewer's passing ports.
    WdJson viewer_history;
    EXPECT_TRUE(poll_until([&] {
        viewer_history = testing::invoke(viewer, "get_connection_history");
        return viewer_history.contains("value") && viewer_history["value"].size() == 1;
    })) << viewer_history.dump();
    if (viewer_history["value"].size() == 1) {
        EXPECT_EQ(viewer_history["value"][0]["address"], dialled) << viewer_history.dump();
    }
    EXPECT_EQ(testing::invoke(host, "get_connection_history"),
              (WdJson{{"value", WdJson::array()}}));

    // Closing the host's window with a bus but nothing showing a tray icon ends the program,
    // as without a bus, instead of hiding the window where nobody could bring it back.
    std::string id;
    ASSERT_TRUE(poll_until([&] {
        // Its title names the session it is in.
        id = run_capture(d + "xdotool search --onlyvisible --name '^VuzeRuduze — ' 2>/dev/null");
        return !id.empty();
    })) << "no window of the program: "
        << run_capture(d + "xwininfo -root -tree 2>&1");
    id = id.substr(0, id.find('\n'));
    ASSERT_TRUE(send_close_request(w.host.display(), std::stoul(id)));
    EXPECT_TRUE(poll_until([&] {
        return w.host.log().find("window closed; no tray: quitting") != std::string::npos;
    })) << w.logs();
    EXPECT_EQ(w.host.log().find("window hidden to tray"), std::string::npos) << w.logs();
}

// Where a control of the host's page lies: {"state": "missing" | "below" | "above" |
// "covered" | "shown"}, "shown" when it lies wholly in the window and the page's point at its
// middle is its own.
WdJson place_of(testing::WebDriverSession& wd, const std::string& xpath) {
    return wd.execute(R"JS(
const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!el) return {state: "missing"};
const r = el.getBoundingClientRect();
if (r.bottom > window.innerHeight) return {state: "below", bottom: r.bottom, height: window.innerHeight};
if (r.top < 0) return {state: "above", top: r.top};
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {state: hit && (hit === el || el.contains(hit)) ? "shown" : "covered"};
)JS",
                      WdJson::array({xpath}));
}

// Turns the mouse wheel over the middle of the window, as a person does, until the control is
// shown; its last place otherwise.
WdJson reach_by_wheel(testing::Window& w, const std::string& xpath) {
    WdJson place;
    for (int turn = 0; turn < 30; ++turn) {
        place = place_of(w.wd(), xpath);
        const std::string state = place.value("state", "");
        if (state == "shown" || state == "missing" || state == "covered") return place;
        w.xdotool("mousemove " + std::to_string(w.width() / 2) + " " +
                  std::to_string(w.height() / 2) + " click " + (state == "below" ? "5" : "4"));
        std::this_thread::sleep_for(100ms);
    }
    return place;
}

// At the window's opening size, on a display of that size, every control of the host's session
// can be reached: Stop Hosting and the file buttons below the figures, the file panel's own
// button once it is open, and the answers of a file offer that comes while the page is scrolled
// to its end.
TEST(JourneysHost, EveryControlOfTheHostsSessionCanBeReachedAtTheOpeningSize) {
    TwoWindows w({1280, 800, {}, {}});
    w.host_and_connect();
    auto& host = w.host;
    const std::string view = "//*[@data-testid='host-session-view']";
    for (const std::string name : {"Files", "Chat"}) {
        auto place = reach_by_wheel(host, view + testing::button_xpath(name));
        ASSERT_EQ(place.value("state", ""), "shown") << name << " " << place.dump();
        testing::click_button(host.wd(), name);
    }
    for (const std::string name : {"Select File to Send", "Stop Hosting"}) {
        auto place = reach_by_wheel(host, view + testing::button_xpath(name));
        EXPECT_EQ(place.value("state", ""), "shown") << name << " " << place.dump();
    }

    // The page is at its end now; the viewer offers a file.
    const fs::path dir = fs::path(w.viewer.home()) / "out";
    fs::create_directories(dir);
    testing::write_random_file(dir / "offer.txt", 10u << 10, 3);
    auto sent =
        testing::invoke(w.viewer.wd(), "send_file", {{"path", (dir / "offer.txt").string()}});
    ASSERT_TRUE(sent.contains("value")) << sent.dump();
    const std::string offer = "//*[@data-testid='file-offer']";
    ASSERT_TRUE(poll_until([&] {
        return place_of(host.wd(), offer).value("state", "") != "missing";
    })) << w.logs();
    for (const std::string name : {"Accept", "Reject"}) {
        auto place = reach_by_wheel(host, offer + testing::button_xpath(name));
        EXPECT_EQ(place.value("state", ""), "shown") << name << " " << place.dump();
    }
}

}  // namespace
}  // namespace vz::shell
