// The real desktop program under a private X server and session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "tests/support/process.hpp"

namespace vz::shell {

// Declared outside the unnamed namespace below, or it would not link to the definition in the
// other source file.
bool send_close_request(const std::string& display, unsigned long window);  // x11_close.cpp

namespace {

using namespace std::chrono_literals;
using vz::testing::Process;
using vz::testing::run_capture;

const std::string kProgram = VZ_BINARY_DIR "/desktop/shell/vuzeruduze";
// Runs the script given with --probe in the page and prints its return value as JSON on a
// "probe-result: " line.
const std::string kProbeHost = VZ_BINARY_DIR "/desktop/shell/vz_shell_probe_host";
const std::string kDragSource = VZ_BINARY_DIR "/desktop/shell/vz_drag_source";
const std::string kTrayWatcher = VZ_BINARY_DIR "/desktop/shell/vz_tray_watcher";

// What the desktop's panel does with the programs' tray icons.
enum class Tray {
    Shown,          // a status-notifier watcher runs and a host shows the icons
    WatcherNoHost,  // a watcher runs, but nothing shows the icons
    None,           // no watcher and no system tray: a bare session bus
};

// A private desktop: X server, session bus, home and runtime folders, and a tray.
class Desktop {
  public:
    // The order matters: the tray watcher needs the bus address, and a program started later must
    // find both running. The window positions the tests expect follow from the 1920 x 1080 screen.
    explicit Desktop(Tray tray = Tray::Shown) : x_(1920, 1080) {
        ::mkdir((home_.path() + "/run").c_str(), 0700);
        Process::Options bus;
        // Without forking, the daemon stays the child that `bus_` holds and ends with it. The
        // address goes to descriptor 1, the piped standard output.
        bus.args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        bus.pipe_stdout = true;
        // Services the bus starts (the accessibility registry) inherit its output and may
        // outlive the test: they must not hold the test runner's output open.
        bus.pipe_stderr = true;
        bus_ = Process(bus);
        auto addr = bus_.read_line(10s);
        if (!addr) throw std::runtime_error("dbus-daemon gave no address");
        bus_address_ = *addr;
        if (tray != Tray::None) {
            Process::Options w;
            w.args = {kTrayWatcher};
            if (tray == Tray::WatcherNoHost) w.args.push_back("--no-host");
            w.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
            w.pipe_stdout = true;
            watcher_ = Process(w);
            // Waits until the watcher says it is up; a program started earlier could find no tray
            // and behave as if there were none.
            auto ready = watcher_.read_line(10s);
            if (!ready || *ready != "ready") throw std::runtime_error("the tray watcher never ran");
        }
    }

    // Everything the program stores lands in the temporary home, so each Desktop begins with fresh
    // settings. GDK_BACKEND keeps GTK on the private X server even when the tests run inside a
    // Wayland session.
    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", x_.display()},
                {"HOME", home_.path()},
                {"XDG_DATA_HOME", home_.path() + "/data"},
                {"XDG_CONFIG_HOME", home_.path() + "/config"},
                {"XDG_CACHE_HOME", home_.path() + "/cache"},
                {"XDG_RUNTIME_DIR", home_.path() + "/run"},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                {"GDK_BACKEND", "x11"},
                {"NO_COLOR", "1"},
                {"NO_AT_BRIDGE", "1"},
                {"VUZERUDUZE_LOG", "vuzeruduze=info,warn"}};
    }

    // `without`: variables the program does not get.
    Process start(std::vector<std::string> args, bool pipe_stderr = false,
                  std::vector<std::string> without = {}) const {
        Process::Options o;
        o.args = std::move(args);
        o.env = env();
        // Dropping the name from `o.env` alone would still let a value inherited from the test
        // runner through, so it is also listed in `unset_env`. The loop must run before `without`
        // is moved away.
        for (const auto& name : without) o.env.erase(name);
        o.unset_env = std::move(without);
        o.pipe_stdout = true;
        o.pipe_stderr = pipe_stderr;
        return Process(o);
    }

    // The display applies to the first command only, so pass a single one. Error output is
    // dropped: a failed command shows up as empty text.
    std::string x(const std::string& command) const {
        return run_capture("DISPLAY=" + x_.display() + " " + command + " 2>/dev/null");
    }

    // The first window whose name matches exactly, waiting up to `timeout`.
    std::string wait_window(const std::string& name, std::chrono::seconds timeout) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // The name is placed inside a quoted regular expression, so it must hold no single
            // quote and no pattern characters. Hidden windows are not found.
            std::string out = x("xdotool search --onlyvisible --name '^" + name + "$'");
            // Several matches come one ID per line; the first is taken.
            if (!out.empty()) return out.substr(0, out.find('\n'));
            std::this_thread::sleep_for(200ms);
        }
        return {};
    }

    // Turns the output of xwininfo into a map, so "  Width: 1280" becomes info["Width"] = "1280".
    // For a window that is gone the map is empty, and looking up a key with [] then gives an empty
    // string rather than an error.
    std::map<std::string, std::string> window_info(const std::string& id) const {
        std::map<std::string, std::string> info;
        std::string out = x("xwininfo -id " + id);
        // Only indented lines match, which leaves out the heading. The key ends at the first
        // colon, so a value may contain colons itself.
        std::regex line(R"(^\s+([^:]+):\s+(.*)$)");
        std::smatch m;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            // On a last line without a newline `nl` is npos, and the length then covers the rest
            // of the text.
            std::string l = out.substr(pos, nl - pos);
            if (std::regex_match(l, m, line)) info[m[1]] = m[2];
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return info;
    }

    // What the window manager's close button does.
    void request_close(const std::string& id) const {
        // A failed ASSERT leaves only this helper, not the test that called it. `id` must be a
        // decimal number: std::stoul throws on an empty one, so callers check the result of
        // wait_window() first.
        ASSERT_TRUE(send_close_request(x_.display(), std::stoul(id)));
    }

    // Errors come back as part of the text, so callers search the result for what they expect. The
    // time limit keeps a bus client that never answers from blocking the test.
    std::string gdbus(const std::string& args) const {
        return run_capture("DBUS_SESSION_BUS_ADDRESS='" + bus_address_ +
                           "' timeout 10 gdbus call --session " + args + " 2>&1");
    }

    // The tray menu as the desktop's tray host sees it: the bus name that exports it and its
    // layout, waiting up to `timeout`.
    std::pair<std::string, std::string> tray_menu(std::chrono::seconds timeout) const {
        // The menu is found by trying: each connection on the bus is asked for a layout at the
        // known path, and the first answer with a Quit item wins. A client without such a menu
        // answers with an error text, which does not contain it.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            std::string names = gdbus(
                "--dest org.freedesktop.DBus --object-path / --method "
                "org.freedesktop.DBus.ListNames");
            // Matches unique connection names such as ':1.5' and passes over well-known ones such
            // as 'org.freedesktop.DBus'.
            std::regex unique(R"('(:[0-9.]+)')");
            for (std::sregex_iterator it(names.begin(), names.end(), unique), stop; it != stop;
                 ++it) {
                // Asks for the tree below the root item 0, to any depth (-1) and with all
                // properties (the empty list). The "--" keeps gdbus from reading -1 as an option.
                std::string layout =
                    gdbus("--dest " + (*it)[1].str() + " --object-path " + kMenuPath +
                          " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
                if (layout.find("'Quit'") != std::string::npos) return {(*it)[1].str(), layout};
            }
            std::this_thread::sleep_for(200ms);
        }
        // After the timeout both texts are empty; callers test the name.
        return {};
    }

    // Chooses the tray menu item labelled `label`, as a click in the tray host does.
    void click_tray_item(const std::string& name, const std::string& layout,
                         const std::string& label) const {
        // The match points into `layout`, so that text must stay alive until the ID has been used.
        std::smatch m;
        // Finds the item's number in front of its properties: in "(5, {'label': <'Quit'>}" it is
        // 5. The [^}]* keeps the search inside one item's properties, so the number of a neighbour
        // is not taken. The label goes into the pattern as it is and must hold no pattern
        // characters.
        ASSERT_TRUE(std::regex_search(layout, m,
                                      std::regex(R"(\((\d+), \{[^}]*'label': <')" + label + "'>")))
            << layout;
        gdbus("--dest " + name + " --object-path " + kMenuPath +
              " --method com.canonical.dbusmenu.Event -- " + m[1].str() + " clicked '<0>' 0");
    }

    static constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vuzeruduze/Menu";

    std::string path() const { return home_.path(); }
    const std::string& bus() const { return bus_address_; }

  private:
    // Members are destroyed in reverse order: the watcher, the bus, the X server and last the home
    // folder, so no folder vanishes under a running service. Tests declare the Desktop before
    // their programs for the same reason.
    vz::testing::TempDir home_;
    vz::testing::XvfbServer x_;
    Process bus_;
    std::string bus_address_;
    Process watcher_;  // ends before the bus
};

// Reads stdout lines until one contains `needle`; the line, or nothing after the timeout.
std::optional<std::string> wait_line(Process& p, const std::string& needle,
                                     std::chrono::seconds timeout, std::string* seen = nullptr) {
    // Lines that are read are gone for later calls, so a test must wait for lines in the order the
    // program prints them. `seen` collects each line read, the matching one included, for failure
    // messages and later searches.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Short reads let the loop notice a program that has ended, instead of waiting out the
        // whole timeout.
        auto line = p.read_line(500ms);
        if (!line) {
            if (!p.running()) return std::nullopt;
            continue;
        }
        if (seen) *seen += *line + "\n";
        if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

TEST(ShellProcess, WindowOpensCentredClosesToTrayAndTakesOverLaterLaunches) {
    Desktop desktop;
    Process app = desktop.start({kProgram});
    std::string id = desktop.wait_window("VuzeRuduze", 60s);
    ASSERT_FALSE(id.empty()) << "no window named VuzeRuduze";
    // A window can be found by name a little before it is fully shown, so the geometry is read
    // only once it is viewable.
    ASSERT_TRUE(
        wait_for([&] { return desktop.window_info(id)["Map State"] == "IsViewable"; }, 20s));
    auto info = desktop.window_info(id);
    EXPECT_EQ(info["Width"], "1280");
    EXPECT_EQ(info["Height"], "800");
    // Centred on the screen: (1920 - 1280) / 2 = 320 and (1080 - 800) / 2 = 140.
    EXPECT_EQ(info["Absolute upper-left X"], "320");
    EXPECT_EQ(info["Absolute upper-left Y"], "140");

    desktop.request_close(id);
    std::string seen;
    ASSERT_TRUE(wait_line(app, "window hidden to tray", 20s, &seen)) << seen;
    // The window is only unmapped, not destroyed, so the same ID can be asked about here and again
    // after it returns.
    EXPECT_TRUE(
        wait_for([&] { return desktop.window_info(id)["Map State"] == "IsUnMapped"; }, 10s));
    EXPECT_TRUE(app.running());

    // A second launch with a link hands it over and ends; the window comes back.
    Process second = desktop.start({kProgram, "vuzeruduze://connect/123456789"});
    // The second process must end by itself with code 0; the first one goes on running and shows
    // the window.
    EXPECT_EQ(second.wait(30s), 0);
    auto handed = wait_line(app, "another launch handed over", 20s, &seen);
    ASSERT_TRUE(handed) << seen;
    EXPECT_NE(handed->find("links=1"), std::string::npos) << *handed;
    EXPECT_TRUE(
        wait_for([&] { return desktop.window_info(id)["Map State"] == "IsViewable"; }, 10s));
    EXPECT_TRUE(app.running());

    // A termination signal counts as an orderly end, with exit code 0.
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
}

TEST(ShellProcess, TrayMenuHidesTheWindowAndQuitEndsTheProgram) {
    Desktop desktop;
    Process app = desktop.start({kProgram});
    std::string id = desktop.wait_window("VuzeRuduze", 60s);
    ASSERT_FALSE(id.empty());
    auto [name, layout] = desktop.tray_menu(30s);
    ASSERT_FALSE(name.empty()) << "no tray menu on the session bus";
    std::regex items(R"('label': <'([^']*)'>)");
    std::vector<std::string> labels;
    for (std::sregex_iterator it(layout.begin(), layout.end(), items), stop; it != stop; ++it)
        labels.push_back((*it)[1]);
    // The order is checked as well as the texts.
    EXPECT_EQ(labels, (std::vector<std::string>{"Show VuzeRuduze", "Hide to Tray",
                                                "Status: Disconnected", "Quit"}));
    // The status line is there to be read, not chosen, so it is exported as disabled.
    EXPECT_NE(layout.find("{'enabled': <false>, 'label': <'Status: Disconnected'>}"),
              std::string::npos)
        << layout;

    // The layout was read once and serves all three clicks, so the item numbers must not change
    // while the window hides and returns.
    desktop.click_tray_item(name, layout, "Hide to Tray");
    EXPECT_TRUE(
        wait_for([&] { return desktop.window_info(id)["Map State"] == "IsUnMapped"; }, 10s));
    desktop.click_tray_item(name, layout, "Show VuzeRuduze");
    EXPECT_TRUE(
        wait_for([&] { return desktop.window_info(id)["Map State"] == "IsViewable"; }, 10s));

    desktop.click_tray_item(name, layout, "Quit");
    std::string seen;
    EXPECT_TRUE(wait_line(app, "quit requested from tray", 20s, &seen)) << seen;
    EXPECT_EQ(app.wait(20s), 0);
}

// The body runs as an async function: it may use await, and what it returns becomes the probe
// result. The file name is fixed, so a second probe in the same folder replaces the first.
std::string write_probe(const std::string& folder, const std::string& body) {
    std::string path = folder + "/probe.js";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed on.
    std::ofstream(path) << body;
    return path;
}

TEST(ShellProcess, PageTalksToTheBackendThroughTheBridgeUnderThePolicy) {
    Desktop desktop;
    // The script gathers its findings in `out` and returns them in one go. `refusal` gives the
    // error text of a call, or null if the call went through, so a command that is allowed by
    // mistake shows up as a null in the checks below.
    std::string probe = write_probe(desktop.path(), R"JS(
const shell = window.__VZR_SHELL__;
const out = {};
out.system = await shell.invoke("get_system_info", {});
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
const s = document.createElement("script");
s.textContent = "window.__vzrInline = 1;";
document.head.appendChild(s);
await new Promise((r) => setTimeout(r, 500));
out.inlineRan = window.__vzrInline === 1;
out.violations = violations;
const refusal = async (cmd, args) => {
  try { await shell.invoke(cmd, args); return null; } catch (e) { return String(e); }
};
out.exit = await refusal("plugin:process|exit", { code: 3 });
out.setSize = await refusal("plugin:window|set_size", { label: "main", value: { width: 10, height: 10 } });
out.openFile = await refusal("plugin:shell|open", { url: "file:///etc/passwd" });
out.unknown = await refusal("no_such_command", {});
out.badArgs = await refusal("remove_trusted_peer", { fingerprint: 5 });
out.update = await refusal("plugin:updater|check", {});
out.install = await refusal("plugin:updater|download_and_install", { rid: 99, onEvent: "updater://progress/x" });
out.badNotify = await refusal("plugin:notification|notify", { title: "no options" });
out.notJson = await window.webkit.messageHandlers.vzr.postMessage(42).then((v) => v, (e) => "rejected: " + e);
await shell.invoke("plugin:window|set_title", { label: "main", value: "VuzeRuduze probe" });
out.title = await shell.invoke("plugin:window|title", { label: "main" });
out.fullscreen = await shell.invoke("plugin:window|is_fullscreen", { label: "main" });
out.link = await shell.invoke("plugin:deep-link|get_current", {});
out.event = await new Promise(async (resolve) => {
  const un = await shell.listen("probe-event", (p) => { un(); resolve(p); });
  await shell.invoke("plugin:event|emit", { event: "probe-event", payload: { n: 7 } });
});
out.after = await shell.invoke("get_system_info", {});
location.assign("https://example.org/");
await new Promise((r) => setTimeout(r, 500));
out.stayed = location.href;
return out;
)JS");
    Process app = desktop.start({kProbeHost, "--probe", probe});
    std::string seen;
    auto line = wait_line(app, "probe-result: ", 90s, &seen);
    ASSERT_TRUE(line) << seen;
    // 14 is the length of "probe-result: "; the rest of the line is the JSON.
    auto r = nlohmann::json::parse(line->substr(line->find("probe-result: ") + 14));

    EXPECT_EQ(r["system"]["os"], "Linux");
    EXPECT_EQ(r["system"]["version"], "0.1.0");
    EXPECT_TRUE(r["system"]["hostname"].is_string());
    // The page's content policy must stop an inline script and also report it; the script waits
    // half a second for that event.
    EXPECT_EQ(r["inlineRan"], false);
    EXPECT_FALSE(r["violations"].empty()) << r.dump();
    // A command without a permission is refused before it runs. The exit code 3 would otherwise
    // end the program and no result line would come.
    EXPECT_EQ(r["exit"],
              "plugin:process|exit not allowed on window \"main\": no permission grants it");
    EXPECT_EQ(r["setSize"],
              "plugin:window|set_size not allowed on window \"main\": no permission grants it");
    EXPECT_EQ(r["openFile"], "only http, https and mailto links can be opened");
    EXPECT_EQ(r["unknown"], "Command no_such_command not found");
    // Passes a number where a text is expected. Only the presence of an error text is checked, not
    // its wording.
    EXPECT_TRUE(r["badArgs"].is_string() && !r["badArgs"].get<std::string>().empty()) << r.dump();
    EXPECT_EQ(r["badNotify"],
              "notify needs {options: {title, body}} with texts (title at most 1024 characters)");
    // Posts a bare number past the shell's own invoke(). The bridge answers with an error object
    // as text; a rejected promise would have put "rejected: " in front.
    EXPECT_EQ(r["notJson"], "{\"err\":\"invalid request: expected a JSON text\"}");
    // The build names no update service: a clear error, and nothing is asked.
    EXPECT_EQ(r["update"], "update check failed: no update service is configured");
    // No check has handed out the number 99, so there is no update to install.
    EXPECT_EQ(r["install"], "unknown update; check for updates first");
    // Setting the title is permitted while set_size on the same window is not: permissions go by
    // command.
    EXPECT_EQ(r["title"], "VuzeRuduze probe");
    EXPECT_EQ(r["fullscreen"], false);
    // The program was started without a link.
    EXPECT_TRUE(r["link"].is_null());
    // The event goes from the page through the program and back to the page's own listener.
    EXPECT_EQ(r["event"], nlohmann::json({{"n", 7}}));
    // The same answer as at the start shows that the bridge still works after all the refusals.
    EXPECT_EQ(r["after"], r["system"]);
    EXPECT_EQ(r["stayed"], "vzr://app/index.html");  // no page from elsewhere is loaded
    EXPECT_TRUE(app.running());                      // refusals never end the program
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
}

TEST(ShellProcess, DeepLinkOfALaterLaunchReachesThePage) {
    Desktop desktop;
    std::string probe = write_probe(desktop.path(), R"JS(
return await new Promise((resolve) => {
  window.__VZR_SHELL__.listen("deep-link://new-url", (p) => resolve(p))
    .then(() => console.log("probe-listening"));
});
)JS");
    // The page's console goes to the program's standard error.
    Process app = desktop.start({kProbeHost, "--probe", probe}, true);
    std::string console;
    // Registering the listener takes a round trip, so the second launch must wait for this
    // message; a link that came earlier would have no listener.
    ASSERT_TRUE(wait_for(
        [&] {
            console += app.drain_stderr();
            return console.find("probe-listening") != std::string::npos;
        },
        90s))
        << console;
    std::string seen;
    // The plain program hands its link to the running probe host, so the two count as one program
    // for later launches.
    Process second = desktop.start({kProgram, "vuzeruduze://connect/123456789"});
    EXPECT_EQ(second.wait(30s), 0);
    auto line = wait_line(app, "probe-result: ", 30s, &seen);
    ASSERT_TRUE(line) << seen;
    auto r = nlohmann::json::parse(line->substr(line->find("probe-result: ") + 14));
    EXPECT_EQ(r, nlohmann::json({{"urls", {"vuzeruduze://connect/123456789"}}}));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
}

TEST(ShellProcess, DeepLinkThatStartsTheProgramReachesTheConnectScreen) {
    Desktop desktop;
    // The page's own handling: the connect screen shows the link's ID.
    std::string probe = write_probe(desktop.path(), R"JS(
const field = () => document.querySelector("[data-testid=connect-input]");
for (let i = 0; i < 600 && !(field() && field().value); ++i) await new Promise((r) => setTimeout(r, 100));
return { id: field() ? field().value : null,
         current: await window.__VZR_SHELL__.invoke("plugin:deep-link|get_current", {}) };
)JS");
    // Here the first launch carries the link itself, with no running program to hand it to. The
    // script polls the field for up to 600 x 100 ms, a minute, which fits into the 90 seconds
    // allowed below.
    Process app = desktop.start({kProbeHost, "--probe", probe, "vuzeruduze://connect/123456789"});
    std::string seen;
    // If the field never fills, the script still returns, and the check of the ID fails with the
    // value it found.
    auto line = wait_line(app, "probe-result: ", 90s, &seen);
    ASSERT_TRUE(line) << seen;
    auto r = nlohmann::json::parse(line->substr(line->find("probe-result: ") + 14));
    EXPECT_EQ(r["id"], "123456789");
    // The link can still be asked for after the page has put it to use.
    EXPECT_EQ(r["current"], nlohmann::json({"vuzeruduze://connect/123456789"}));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
}

TEST(ShellProcess, FilesDraggedOntoTheWindowReachThePageAsTheWindowsDragEvents) {
    Desktop desktop;
    // The space in the name matters: the page must get the plain path, not a form with %20.
    std::string file = desktop.path() + "/dropped file.txt";
    std::ofstream(file) << "dropped";
    // Logs an "over" only when the entry before it was not one, so each time the drag enters the
    // window gives one "probe-over" line, with the position of its first event.
    std::string probe = write_probe(desktop.path(), R"JS(
const shell = window.__VZR_SHELL__;
const seen = [];
await shell.listen("window://drag-over", (p) => {
  if (seen[seen.length - 1] !== "over") console.log("probe-over " + JSON.stringify(p));
  seen.push("over");
});
await shell.listen("window://drag-leave", (p) => { seen.push("leave"); console.log("probe-leave " + p); });
const drop = new Promise((resolve) => shell.listen("window://drag-drop", resolve));
console.log("probe-listening");
return { drop: await drop, seen: [...new Set(seen)].length, last: seen[seen.length - 1] };
)JS");
    Process app = desktop.start({kProbeHost, "--probe", probe}, true);
    std::string console;
    auto console_shows = [&](const std::string& text) {
        return wait_for(
            [&] {
                console += app.drain_stderr();
                return console.find(text) != std::string::npos;
            },
            90s);
    };
    ASSERT_TRUE(console_shows("probe-listening")) << console;
    std::string id = desktop.wait_window("VuzeRuduze", 30s);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(
        wait_for([&] { return desktop.window_info(id)["Map State"] == "IsViewable"; }, 20s));

    // The drag source fills the top left corner, clear of the program's window, which begins at x
    // = 320.
    Process::Options o;
    o.args = {kDragSource, "--geometry", "160x160+0+0", file};
    o.env = desktop.env();
    o.pipe_stdout = true;
    Process source(o);
    ASSERT_TRUE(wait_line(source, "ready", 30s));

    // The window lies at (320, 140), 1280 x 800; (1800, 1000) is bare screen.
    std::string console_before;
    // Moves the pointer until `text` shows up in the console, for about ten seconds at least. The
    // x value switches between two neighbours, since a pointer set to the place it already has
    // makes no motion event.
    auto move_until = [&](int x, int y, const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            desktop.x("xdotool mousemove " + std::to_string(x + i % 2) + " " + std::to_string(y));
            console += app.drain_stderr();
            // Searches only what was added after `console_before` was taken; otherwise the
            // "probe-over" of the first entry would satisfy the second.
            if (console.find(text, console_before.size()) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    // Presses the button inside the source and moves in steps with it held down, since GTK begins
    // a drag only after some distance.
    desktop.x("xdotool mousemove 80 80 mousedown 1 mousemove 100 100 mousemove 120 120");
    console_before = console;
    ASSERT_TRUE(move_until(820, 440, "probe-over")) << console;
    // Positions are relative to the window: 820 - 320 = 500 and 440 - 140 = 300. The first move
    // has no offset, and the page logs the first event, so x is exact here.
    EXPECT_NE(console.find(R"("position":{"x":500,"y":300})", console_before.size()),
              std::string::npos)
        << console;
    console_before = console;
    // The window ends at x = 1600 and y = 940, so this point is outside it. A leave carries no
    // payload, hence the null.
    ASSERT_TRUE(move_until(1800, 1000, "probe-leave null")) << console;
    console_before = console;
    ASSERT_TRUE(move_until(920, 540, "probe-over")) << console;
    desktop.x("xdotool mouseup 1");

    std::string seen;
    auto line = wait_line(app, "probe-result: ", 30s, &seen);
    ASSERT_TRUE(line) << seen << console;
    auto r = nlohmann::json::parse(line->substr(line->find("probe-result: ") + 14));
    EXPECT_EQ(r["drop"]["paths"], nlohmann::json({file}));
    // 920 - 320 = 600 and 540 - 140 = 400. The drop may come after a move with the extra pixel, so
    // x may also be 601.
    auto x = r["drop"]["position"]["x"].get<int>(), y = r["drop"]["position"]["y"].get<int>();
    EXPECT_TRUE(x >= 600 && x <= 601 && y == 400) << r.dump();
    // The page's leave handler would have added "leave" as the last entry.
    EXPECT_EQ(r["last"], "over") << "the drop is not announced as a leave";
    auto done = wait_line(source, "drag-end: ", 10s);
    ASSERT_TRUE(done);
    // The source learns that the files were taken as a copy.
    EXPECT_EQ(*done, "drag-end: copy");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
}

TEST(ShellProcess, WithoutASessionBusTheProgramRunsQuietlyAndCloseQuits) {
    Desktop desktop;
    // A file dialog reads the desktop's settings; the update check is the page's at start.
    std::string probe = write_probe(desktop.path(), R"JS(
const shell = window.__VZR_SHELL__;
shell.invoke("plugin:dialog|open", { options: { title: "Probe dialog" } });
const failure = (cmd, args) => shell.invoke(cmd, args).then(() => "done", (e) => String(e));
return { update: await failure("plugin:updater|check", {}),
         notify: await failure("plugin:notification|notify", { options: { title: "t", body: "b" } }),
         permission: await shell.invoke("plugin:notification|is_permission_granted", {}) };
)JS");
    // Removing NO_AT_BRIDGE as well lets GTK's accessibility support start as it does for a user,
    // so the check for noise covers it too.
    Process app = desktop.start({kProbeHost, "--probe", probe}, true,
                                {"DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"});
    std::string out;
    auto line = wait_line(app, "probe-result: ", 90s, &out);
    // The message is built only on failure, so on success the error output stays unread for the
    // check at the end.
    ASSERT_TRUE(line) << out << app.drain_stderr();
    auto r = nlohmann::json::parse(line->substr(line->find("probe-result: ") + 14));
    EXPECT_EQ(r["update"], "update check failed: no update service is configured");
    // A missing service is an error the page can handle, not a reason to end the program.
    EXPECT_EQ(r["notify"], "notifications are not available");
    EXPECT_EQ(r["permission"], false);
    // The script does not await the dialog call: the dialog stays open until it is closed here,
    // and the probe result would never have come.
    std::string dialog = desktop.wait_window("Probe dialog", 30s);
    ASSERT_FALSE(dialog.empty());
    desktop.request_close(dialog);
    // Compares with "not viewable" because the dialog may be unmapped or destroyed; a destroyed
    // window gives an empty state.
    ASSERT_TRUE(
        wait_for([&] { return desktop.window_info(dialog)["Map State"] != "IsViewable"; }, 20s));

    // Without a tray to hide to, closing the window ends the program.
    std::string id = desktop.wait_window("VuzeRuduze", 30s);
    ASSERT_FALSE(id.empty());
    desktop.request_close(id);
    EXPECT_TRUE(wait_line(app, "window closed; no tray: quitting", 20s, &out)) << out;
    // The program must have ended before the remaining output is collected, or late messages would
    // be missed.
    EXPECT_EQ(app.wait(20s), 0);
    while (auto more = app.read_line(100ms)) out += *more + "\n";
    std::string all = out + app.drain_stderr();
    // GLib and GTK write "<domain>-WARNING", "-CRITICAL" and "-Message" lines; ours say "warning".
    std::regex noise("warn|critical|-message|dconf|d-?bus", std::regex::icase);
    EXPECT_FALSE(std::regex_search(all, noise)) << all;
}

// A session bus is no tray: where nothing shows the icon, closing the window ends the program
// (as without a bus) instead of hiding it where no one can bring it back.
TEST(ShellProcess, WithABusButNoTrayShowingTheIconCloseQuits) {
    // Each case needs its own Desktop, as the tray is fixed when the desktop starts and the
    // program ends in each round.
    for (Tray tray : {Tray::WatcherNoHost, Tray::None}) {
        SCOPED_TRACE(tray == Tray::None ? "no watcher, no system tray" : "a watcher, no host");
        Desktop desktop(tray);
        Process app = desktop.start({kProgram});
        std::string id = desktop.wait_window("VuzeRuduze", 60s);
        ASSERT_FALSE(id.empty()) << "no window named VuzeRuduze";
        std::string out;
        // This line appears even where nothing shows the icon, so it does not mean that the user
        // can see a tray.
        ASSERT_TRUE(wait_line(app, "system tray initialized", 30s, &out)) << out;
        desktop.request_close(id);
        EXPECT_TRUE(wait_line(app, "window closed; no tray: quitting", 20s, &out)) << out;
        // `out` holds all lines since the start, so a window that was hidden first and then closed
        // would be noticed.
        EXPECT_EQ(out.find("window hidden to tray"), std::string::npos) << out;
        EXPECT_EQ(app.wait(20s), 0);
    }
}

TEST(ShellProcess, RestartStartsTheProgramAnewInTheSameProcess) {
    Desktop desktop;
    std::string probe = write_probe(desktop.path(), R"JS(
setTimeout(() => window.__VZR_SHELL__.invoke("plugin:process|restart", {}), 200);
return await window.__VZR_SHELL__.invoke("plugin:app|version", {});
)JS");
    // The script asks for the restart 200 ms after it starts, which leaves time for its result to
    // be printed first.
    Process app = desktop.start({kProbeHost, "--probe", probe});
    std::string seen;
    // The result is JSON, so the version text comes with its quotes.
    ASSERT_TRUE(wait_line(app, "probe-result: \"0.1.0\"", 90s, &seen)) << seen;
    ASSERT_TRUE(wait_line(app, "restarting", 30s, &seen)) << seen;
    // The same process runs the program again: start-up, window, page.
    ASSERT_TRUE(wait_line(app, "device identity ready", 30s, &seen)) << seen;
    // The first result line has already been read, so this one must come from the new run; it also
    // shows that the --probe argument survived the restart. That run restarts again too, so the
    // test does not wait for an exit.
    ASSERT_TRUE(wait_line(app, "probe-result: \"0.1.0\"", 90s, &seen)) << seen;
}

}  // namespace
}  // namespace vz::shell
