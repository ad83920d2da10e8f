/*
 * Builds the running shell in a fixed order, hands control to the GTK main loop and returns the
 * exit status once that loop ends. The event pump comes first, since the dispatcher's context, the
 * picture board and the deep links are all tied to it. Links from another launch wait in
 * pending_links until the page listens for them, then leave as events, one per launch.
 */
#include "desktop/shell/shell.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <csignal>

#include "base/log.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace vz::shell {

namespace {
constexpr size_t kMaxWaitingLaunches = 32;
}  // namespace

// The code is stored before the loop is told to stop, because run() reads it as soon as gtk_main
// returns.
void Shell::Impl::quit(int code) {
    exit_code = code;
    gtk_main_quit();
}

void Shell::Impl::watch_instance() {
    if (!opts.instance || opts.instance->listen_fd() < 0) return;
    g_unix_fd_add(
        opts.instance->listen_fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer self) -> gboolean {
            auto* impl = static_cast<Impl*>(self);
            auto links = impl->opts.instance->accept_one();
            log::info(kShellTarget, "another launch handed over", {{"links", links.size()}});
            if (!links.empty()) {
                // Launches whose links the page never asked for are forgotten, oldest first.
                if (impl->pending_links.size() >= kMaxWaitingLaunches)
                    impl->pending_links.pop_front();
                impl->pending_links.push_back(std::move(links));
                impl->hand_over_links();
            }
            // A launch without links still brings the window up; the return value below keeps the
            // watch alive for the next one.
            impl->show_window();
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Does nothing while the page has no listener, so links stay queued. It is called both when links
// arrive and when a listener is added, so either order works.
void Shell::Impl::hand_over_links() {
    auto it = listened.find(std::string(kDeepLinkEvent));
    if (it == listened.end() || it->second <= 0) return;
    for (; !pending_links.empty(); pending_links.pop_front())
        events->emit(kDeepLinkEvent, Json{{"urls", pending_links.front()}});
}

int Shell::Impl::run() {
    events = std::make_shared<EventPump>(
        [this](const std::string& n, std::string p, std::function<void()> done) {
            deliver(n, std::move(p), std::move(done));
        });
    pictures = desktop::PictureBoard::create();
    events->set_pictures(pictures);
    auto& runtime = async::Runtime::shared();
    dispatcher = std::make_unique<desktop::ipc::Dispatcher>(
        desktop::ipc::CommandContext{state, events, runtime.executor()},
        desktop::ipc::command_table());
    // Notifications go over the session bus; without one they are not available.
    if (opts.session_bus) notify_init(ctx.product_name.c_str());
    create_window();
    create_tray();
    watch_instance();
    auto on_signal = +[](gpointer self) -> gboolean {
        log::info(kShellTarget, "quit requested by signal");
        static_cast<Impl*>(self)->quit(0);
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    gtk_main();
    // The loop has ended here, so no GTK callback runs between this close and the return.
    events->close();
    return exit_code;
}

Shell::Shell(const AppContext& context, desktop::AppStateHandle state, ShellOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(state), std::move(options))) {}

Shell::~Shell() = default;

int Shell::run() {
    return impl_->run();
}

}  // namespace vz::shell
