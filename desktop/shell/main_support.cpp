#include "desktop/shell/main_support.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/paths.hpp"
#include "desktop/shell/app_context.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/startup.hpp"

namespace vz::shell {
namespace {

std::filesystem::path own_executable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace

int shell_main(int argc, char** argv, const MainOptions& options) {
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

    g_set_prgname("vuzeruduze");
    g_set_application_name(context->product_name.c_str());
    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv))
        desktop::fatal("running the application failed: cannot open the display (is DISPLAY set?)");

    ShellOptions shell_options;
    shell_options.start_links = links;
    for (int i = 0; i < argc; ++i) shell_options.argv.emplace_back(argv[i]);
    shell_options.runtime_folder = runtime_folder;
    shell_options.instance = &instance;
    shell_options.probe_script = options.probe_script;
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
    {
        auto s = (*state)->lock_blocking();
        desktop::teardown_session_state(*s);
    }
    instance.release();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace vz::shell
