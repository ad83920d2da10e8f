#include "desktop/shell/main_support.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "desktop/shell/app_context.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/startup.hpp"

namespace vz::shell {
namespace {

constexpr std::string_view kMainTarget = "vuzeruduze_desktop";

std::filesystem::path own_executable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

// Why no session bus answers, or nothing when one does. Only a bus the environment names is
// tried: asked for the session bus without one, GLib would try to start one of its own through
// dbus-launch (or warn that it cannot). A bus that answers stays open for the parts that use it.
std::optional<std::string> missing_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bool named = address && *address;
    if (!named) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        named = runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
                S_ISSOCK(st.st_mode);
    }
    if (!named) return "none is named";
    GError* error = nullptr;
    if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) return std::nullopt;
    std::string reason = error ? error->message : "it does not answer";
    if (error) g_error_free(error);
    return reason;
}

// Without a session bus, the parts that would reach for one are told not to: settings are kept
// in memory, and the accessibility bridge stays off. Done before any thread starts.
void prepare_for_no_session_bus() {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace

int shell_main(int argc, char** argv, const MainOptions& options) {
    auto no_session_bus = missing_session_bus();
    if (no_session_bus) prepare_for_no_session_bus();
    std::vector<std::string> links = deep_links_from_args(argc, argv);
    std::string runtime_folder = std::string(g_get_user_runtime_dir()) + "/vuzeruduze";

    SingleInstance instance(runtime_folder);
    std::string problem;
    switch (instance.acquire(links, problem)) {
        case SingleInstance::Role::HandedOver:
            std::fprintf(stderr, "VuzeRuduze is already running; handed over to it\n");
            return 0;
        case SingleInstance::Role::Failed:
            std::fprintf(stderr, "single-instance check failed (%s); starting anyway\n",
                         problem.c_str());
            break;
        case SingleInstance::Role::Primary:
            break;
    }

    auto state = desktop::start_up({.log_output = log::Output::Stdout});
    if (!state) desktop::fatal(state.error());

    auto context = build_app_context_on_large_stack(embedded_assets());
    if (!context) desktop::fatal("unable to create thread with 8MiB stack");

    if (no_session_bus)
        log::debug(kMainTarget, "no session bus: settings kept in memory, no tray",
                   {{"reason", *no_session_bus}});

    g_set_prgname("vuzeruduze");
    g_set_application_name(context->product_name.c_str());
    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv))
        desktop::fatal("running the application failed: cannot open the display (is DISPLAY set?)");

    ShellOptions shell_options;
    shell_options.start_links = links;
    // A restart starts the program anew without the links it was started with: they were
    // handed to the page already.
    for (int i = 0; i < argc; ++i)
        if (std::find(links.begin(), links.end(), argv[i]) == links.end())
            shell_options.argv.emplace_back(argv[i]);
    shell_options.runtime_folder = runtime_folder;
    shell_options.instance = &instance;
    shell_options.probe_script = options.probe_script;
    shell_options.session_bus = !no_session_bus;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") shell_options.automation = true;
    shell_options.updater.endpoint = context->update_endpoint();
    shell_options.updater.pubkey = context->update_pubkey();
    shell_options.updater.current_version = context->version;
    shell_options.updater.install_path = own_executable();

    int code;
    {
        Shell shell(*context, *state, std::move(shell_options));
        code = shell.run();
    }
    desktop::end_session_at_exit(*state);
    instance.release();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace vz::shell
