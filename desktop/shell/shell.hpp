#pragma once
// The desktop shell on GTK3 and WebKitGTK: the main window with the web view showing the
// embedded frontend, the bridge to the IPC dispatcher, the shell commands, the tray and
// close-to-tray, deep links and the updater.
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/app_context.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/updater.hpp"
#include "desktop/state.hpp"

namespace vz::shell {

struct ShellOptions {
    std::vector<std::string> start_links;  // deep links the program was started with
    std::vector<std::string> argv;         // for restarting
    std::string runtime_folder;            // private folder for the tray picture
    SingleInstance* instance = nullptr;    // primary instance, or none
    bool session_bus = true;               // a session bus answers (the tray needs one)
    UpdaterConfig updater;
    // Test hosts only: a function body run in the page once it has loaded; its (awaited) result
    // is printed to stdout as "probe-result: <json>".
    std::string probe_script;
    // Started by WebKitWebDriver ("--automation"): the view may be driven by its session.
    bool automation = false;
};

class Shell {
  public:
    Shell(const AppContext& context, desktop::AppStateHandle state, ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the window and the tray and runs the GTK main loop until the program quits.
    // Returns the exit status. gtk_init must have succeeded before.
    int run();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::shell
