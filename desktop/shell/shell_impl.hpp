#pragma once
// The shell's inner state, shared by its parts: the window and page bridge (shell_window.cpp),
// the shell commands (shell_commands.cpp), the tray (shell_tray.cpp), the updater glue
// (shell_updater.cpp) and the program's life (shell.cpp). Only these files include it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/ipc/dispatcher.hpp"
#include "desktop/picture_board.hpp"
#include "desktop/shell/event_pump.hpp"
#include "desktop/shell/picture_surface.hpp"
#include "desktop/shell/shell.hpp"

namespace vz::shell {

using json::Json;

inline constexpr std::string_view kShellTarget = "vuzeruduze_desktop::shell";
inline constexpr std::string_view kTrayTarget = "vuzeruduze_desktop::tray";
inline constexpr size_t kMaxText = 4096;
// The longest text the page may put on the clipboard.
inline constexpr size_t kMaxClipboardText = 1 << 20;
// The event by which the page learns of "vuzeruduze:" links: {urls: [..]}.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
// The messages of the picture extension of the web process (desktop/shell/web_extension.cpp).
inline constexpr const char* kPictureMemoryMessage = "picture-memory";
inline constexpr const char* kPictureMappedMessage = "picture-memory-mapped";
// Where the page's canvas lies, for the window to paint the pictures there ("ad": see
// surface_place_of; empty: the page paints them), and, to the page, that a picture was painted
// ("t": its number).
inline constexpr const char* kPictureSurfaceMessage = "picture-surface";
inline constexpr const char* kPictureDrawnMessage = "picture-drawn";
std::optional<std::string> web_extension_dir();

// One pending answer to the page; finished exactly once, on the main thread.
class Reply {
  public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* jsc)
        : reply_(webkit_script_message_reply_ref(reply)), jsc_(JSC_CONTEXT(g_object_ref(jsc))) {}
    // The last holder may be a backend thread; the web view's objects are only touched on the
    // main thread.
    ~Reply() {
        auto cleanup = [reply = reply_, jsc = jsc_] {
            if (reply) {
                JSCValue* v =
                    jsc_value_new_string(jsc, R"({"err":"the shell dropped the request"})");
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
            }
            g_object_unref(jsc);
        };
        if (g_main_context_is_owner(g_main_context_default()))
            cleanup();
        else
            run_on_main(cleanup);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void answer(const desktop::ipc::CommandResult& result) {
        Json j = Json::object();
        if (result)
            j["ok"] = *result;
        else
            j["err"] = result.error();
        finish(json::dump_compact(j));
    }
    void ok(Json value) { answer(std::move(value)); }
    void err(std::string text) { answer(std::unexpected(std::move(text))); }

  private:
    void finish(const std::string& text) {
        JSCValue* v = jsc_value_new_string(jsc_, text.c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* jsc_;
};
using ReplyPtr = std::shared_ptr<Reply>;
// A dialog's pending answer; `second`: the answer is a list (file dialogs) or nothing (message).
using DialogHolder = std::pair<ReplyPtr, bool>;
void answer_from_any_thread(ReplyPtr reply, desktop::ipc::CommandResult result);

// Arguments of a shell command: a text of at most `max` bytes, a boolean, the "options" object.
std::optional<std::string> text_arg(const Json& args, const char* key, size_t max = kMaxText);
std::optional<bool> bool_arg(const Json& args, const char* key);
const Json& options_of(const Json& args);
GdkPixbuf* pixbuf_of(const RgbaImage& img);

struct Shell::Impl {
    const AppContext& ctx;
    desktop::AppStateHandle state;
    ShellOptions opts;
    FrontendAssets assets;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    bool fullscreen = false;
    bool maximized = false;
    bool minimized = false;
    bool probe_started = false;
    // A drag of files over the window: its last reported position, and where it was dropped.
    Json drag_position = nullptr;
    Json drop_position = nullptr;
    int exit_code = 0;

    std::shared_ptr<EventPump> events;
    // The viewer's pictures, shared with the page's web process (nothing without memfd).
    std::shared_ptr<desktop::PictureBoard> pictures;
    // The window's own painting of the pictures where the page's canvas is (with `pictures`).
    std::unique_ptr<PictureSurface> surface;
    std::span<const uint8_t> surface_memory;
    std::unique_ptr<desktop::ipc::Dispatcher> dispatcher;
    std::map<std::string, int> listened;  // event name -> listeners in the page
    // Each launch's deep links (the program's own start first) until the page listens for them:
    // a link is handed to the page exactly once.
    std::deque<std::vector<std::string>> pending_links;

    vz::Mutex updates_mutex;
    std::map<int64_t, UpdateInfo> updates;  // by resource id handed to the page
    int64_t next_rid = 1;
    // Short-lived threads for blocking network work; finished ones are joined when the next starts.
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Worker> workers;

    Impl(const AppContext& c, desktop::AppStateHandle s, ShellOptions o)
        : ctx(c), state(std::move(s)), opts(std::move(o)), assets(*c.assets) {
        if (!opts.start_links.empty()) pending_links.push_back(opts.start_links);
    }

    // ---- window and page bridge (shell_window.cpp) ------------------------------------------

    void create_window();
    // Only the application's own pages are ever navigated to.
    static gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
    void serve(WebKitURISchemeRequest* req);
    void on_loaded();
    void show_window();
    void deliver(const std::string& name, std::string payload, std::function<void()> done);
    VZ_SPAWNS void on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply);
    gboolean on_user_message(WebKitUserMessage* message);
    void install_drop_target();
    void create_surface();
    Json physical_position(int x, int y) const;

    // ---- shell commands (shell_commands.cpp) ------------------------------------------------

    void shell_command(const std::string& key, const Json& args, const ReplyPtr& reply);
    void event_command(const std::string& command, const Json& args, const ReplyPtr& reply);
    bool is_main_label(const Json& args);
    void window_command(const std::string& command, const Json& args, const ReplyPtr& reply);
    void app_command(const std::string& command, const ReplyPtr& reply);
    // Notification arguments: {options: {title, body}} (see frontend/src/api/SHELL_COMMANDS.md).
    void notification_command(const std::string& command, const Json& args, const ReplyPtr& reply);
    std::optional<std::string> notify(const std::string& title, const std::string& body);
    // Dialog arguments: open/save {options: {title?, defaultPath?, multiple?, directory?,
    // filters?: [{name, extensions: [..]}]}}; message/ask/confirm {message, title?, kind?}.
    void dialog_command(const std::string& command, const Json& args, const ReplyPtr& reply);
    void write_clipboard(const Json& args, const ReplyPtr& reply);
    void file_dialog(bool save, const Json& o, const ReplyPtr& reply);
    // Opens links only (http, https, mailto) with the desktop's default handler: {url}.
    void open_link(const Json& args, const ReplyPtr& reply);
    void restart(const ReplyPtr& reply);

    // ---- updater glue (shell_updater.cpp) ---------------------------------------------------

    void start_worker(std::function<void()> fn);
    void updater_command(const std::string& command, const Json& args, const ReplyPtr& reply);

    // ---- tray (shell_tray.cpp) --------------------------------------------------------------

    void create_tray();
    // Whether the tray icon is really shown somewhere a person can reach it: a status-notifier
    // host on the session bus shows it, or, where no watcher runs (the indicator then falls back
    // to a plain status icon), a system tray on the X screen. Asked anew each time.
    bool tray_shown();

    // ---- the program's life (shell.cpp) -----------------------------------------------------

    void quit(int code);
    void watch_instance();
    // Hands the waiting deep links to the page once it listens for them.
    void hand_over_links();
    int run();
};

}  // namespace vz::shell
