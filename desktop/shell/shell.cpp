#include "desktop/shell/shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/capability.hpp"
#include "desktop/shell/event_pump.hpp"

namespace vz::shell {

using json::Json;

namespace {

constexpr std::string_view kShellTarget = "vuzeruduze_desktop::shell";
constexpr std::string_view kTrayTarget = "vuzeruduze_desktop::tray";
constexpr std::string_view kScheme = "vzr";
constexpr std::string_view kOrigin = "vzr://app/";
constexpr size_t kMaxMessage = 16u << 20;
constexpr size_t kMaxText = 4096;
// The body through which an event reaches the page's listeners; `name` and `payload` (JSON text)
// are its arguments.
constexpr std::string_view kDispatchBody = "window.__vzrDispatch(name, JSON.parse(payload));";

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

// Answers from any thread are carried to the main thread.
void answer_from_any_thread(ReplyPtr reply, desktop::ipc::CommandResult result) {
    run_on_main([reply = std::move(reply), result = std::move(result)]() mutable {
        reply->answer(result);
    });
}

std::optional<std::string> text_arg(const Json& args, const char* key, size_t max = kMaxText) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.size() > max) return std::nullopt;
    return s;
}

std::optional<bool> bool_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

const Json& options_of(const Json& args) {
    static const Json empty = Json::object();
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : empty;
}

GdkPixbuf* pixbuf_of(const RgbaImage& img) {
    GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                              img.height, img.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

}  // namespace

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
    int exit_code = 0;

    std::shared_ptr<EventPump> events;
    std::unique_ptr<desktop::ipc::Dispatcher> dispatcher;
    std::map<std::string, int> listened;  // event name -> listeners in the page

    std::mutex updates_mutex;
    std::map<int64_t, UpdateInfo> updates;  // by resource id handed to the page
    int64_t next_rid = 1;
    // Short-lived threads for blocking network work; finished ones are joined when the next starts.
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Worker> workers;

    void start_worker(std::function<void()> fn) {
        std::erase_if(workers, [](Worker& w) { return w.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({done, std::jthread([fn = std::move(fn), done]() mutable {
                               fn();
                               fn = nullptr;
                               done->store(true);
                           })});
    }

    Impl(const AppContext& c, desktop::AppStateHandle s, ShellOptions o)
        : ctx(c), state(std::move(s)), opts(std::move(o)), assets(*c.assets) {}

    // ---- window ----------------------------------------------------------------------------

    void create_window() {
        const WindowConfig& wc = ctx.main_window();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, wc.label.c_str());
        gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
        GdkGeometry hints{};
        hints.min_width = wc.min_width;
        hints.min_height = wc.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
        gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
        gtk_window_set_accept_focus(GTK_WINDOW(window), wc.focus);
        if (GdkPixbuf* icon = pixbuf_of(ctx.window_icon)) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        }
        g_signal_connect(window, "delete-event",
                         G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_widget_hide(w);
                             log::info("vuzeruduze_desktop", "window hidden to tray");
                             return TRUE;
                         }),
                         this);
        g_signal_connect(
            window, "window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                impl->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                impl->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                impl->minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                return FALSE;
            }),
            this);

        WebKitWebContext* wctx = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            wctx, std::string(kScheme).c_str(),
            +[](WebKitURISchemeRequest* req, gpointer self) {
                static_cast<Impl*>(self)->serve(req);
            },
            this, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
        webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec,
                                                                    std::string(kScheme).c_str());

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(
            std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vzr", nullptr);
        g_signal_connect(
            ucm, "script-message-with-reply-received",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                static_cast<Impl*>(self)->on_message(value, reply);
                return TRUE;
            }),
            this);

        if (opts.automation) {
            // Driven by WebKitWebDriver (end-to-end tests): the driver's session gets the main
            // view, and ending the session ends the program.
            webkit_web_context_set_automation_allowed(wctx, TRUE);
            g_signal_connect(
                wctx, "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                    WebKitApplicationInfo* info = webkit_application_info_new();
                    webkit_application_info_set_name(info, "VuzeRuduze");
                    webkit_application_info_set_version(info, 0, 1, 0);
                    webkit_automation_session_set_application_info(session, info);
                    webkit_application_info_unref(info);
                    g_signal_connect(session, "create-web-view",
                                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer impl) {
                                         return static_cast<Impl*>(impl)->view;
                                     }),
                                     self);
                }),
                this);
        }
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                         "is-controlled-by-automation", opts.automation ? TRUE : FALSE, nullptr));
        if (opts.automation)
            g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                                 static_cast<Impl*>(self)->quit(0);
                             }),
                             this);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        // The remote screen is one full picture drawn into a 2D canvas per frame from a picture
        // decoded in memory: a canvas in memory takes it with one copy, where a GPU canvas adds
        // an upload per frame and, without a GPU (software GL: virtual machines, remote
        // desktops, Xvfb), makes each draw and read-back several times slower.
        webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
        if (!opts.probe_script.empty())
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        g_signal_connect(
            view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                           gpointer) -> gboolean { return decide(d, type); }),
            nullptr);
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                             auto* impl = static_cast<Impl*>(self);
                             if (ev == WEBKIT_LOAD_COMMITTED) impl->listened.clear();  // a new page
                             if (ev == WEBKIT_LOAD_FINISHED) impl->on_loaded();
                         }),
                         this);
        g_signal_connect(
            view, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer) {
                log::error(kShellTarget, "web process ended; reloading the page",
                           {{"reason", static_cast<int>(r)}});
                webkit_web_view_reload(v);
            }),
            nullptr);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        std::string url = std::string(kOrigin) + wc.url;
        webkit_web_view_load_uri(view, url.c_str());
        if (wc.visible) gtk_widget_show_all(window);
        if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    }

    // Only the application's own pages are ever navigated to.
    static gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view u = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.starts_with(kOrigin)) {
            webkit_policy_decision_use(d);
        } else {
            log::warn(kShellTarget, "navigation refused", {{"uri", u}});
            webkit_policy_decision_ignore(d);
        }
        return TRUE;
    }

    void serve(WebKitURISchemeRequest* req) {
        std::string_view path = webkit_uri_scheme_request_get_path(req);
        if (path.empty() || path == "/") path = "/index.html";
        std::optional<std::string> body;
        std::string_view uri = webkit_uri_scheme_request_get_uri(req);
        if (uri.starts_with(kOrigin)) body = assets.get(path);
        if (!body) {
            GError* error =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the application",
                            std::string(path).c_str());
            webkit_uri_scheme_request_finish_error(req, error);
            g_error_free(error);
            return;
        }
        auto* heap = new std::string(std::move(*body));
        GBytes* bytes = g_bytes_new_with_free_func(
            heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            heap);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        std::string type(content_type_for(path));
        webkit_uri_scheme_response_set_content_type(resp, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    assets.policy_for(path).c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    void on_loaded() {
        if (opts.probe_script.empty() || probe_started) return;
        probe_started = true;
        webkit_web_view_call_async_javascript_function(
            view, opts.probe_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer) {
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(src), res, &error);
                if (!v) {
                    std::printf("probe-error: %s\n", error ? error->message : "unknown");
                    if (error) g_error_free(error);
                } else {
                    char* text = jsc_value_to_json(v, 0);
                    std::printf("probe-result: %s\n", text ? text : "null");
                    g_free(text);
                    g_object_unref(v);
                }
                std::fflush(stdout);
            },
            nullptr);
    }

    void show_window() {
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    }

    // ---- events to the page -----------------------------------------------------------------

    void deliver(const std::string& name, std::string payload, std::function<void()> done) {
        // While the window is hidden to the tray, an offered file is announced on the desktop.
        if (name == "file-transfer-request" && !gtk_widget_get_visible(window)) {
            auto offer = json::parse_strict(payload);
            if (offer && offer->is_object())
                notify("Incoming file", text_arg(*offer, "filename", 1024).value_or(""));
        }
        if (listened[name] <= 0) {
            done();
            return;
        }
        // The payload goes over as a text argument that the page reads with JSON.parse: as
        // data, never as code, whoever wrote it.
        if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
            log::warn(kShellTarget, "event not delivered: its payload is not UTF-8",
                      {{"event", name}});
            done();
            return;
        }
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
        // The text is handed over as it is, its closing NUL included (a frame is large).
        auto* text = new std::string(std::move(payload));
        GBytes* bytes = g_bytes_new_with_free_func(
            text->c_str(), text->size() + 1,
            [](gpointer p) { delete static_cast<std::string*>(p); }, text);
        g_variant_builder_add(&args, "{sv}", "payload",
                              g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
        g_bytes_unref(bytes);
        auto* heap = new std::function<void()>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            view, kDispatchBody.data(), static_cast<gssize>(kDispatchBody.size()),
            g_variant_builder_end(&args), nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                auto* fn = static_cast<std::function<void()>*>(data);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(src), res, &error);
                if (v) g_object_unref(v);
                if (error) {
                    log::debug(kShellTarget, "event not delivered", {{"error", error->message}});
                    g_error_free(error);
                }
                (*fn)();
                delete fn;
            },
            heap);
    }

    // ---- requests from the page -------------------------------------------------------------

    void on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
        auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) return reply->err("invalid request: expected a JSON text");
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        if (message.size() > kMaxMessage) return reply->err("invalid request: too large");
        auto request = json::parse_strict(message);
        if (!request || !request->is_object())
            return reply->err("invalid request: expected a JSON object");
        auto cmd = text_arg(*request, "cmd", 256);
        if (!cmd) return reply->err("invalid request: missing \"cmd\"");
        Json args = Json::object();
        if (auto it = request->find("args"); it != request->end() && !it->is_null()) args = *it;
        const char* uri = webkit_web_view_get_uri(view);
        bool local = uri && std::string_view(uri).starts_with(kOrigin);

        if (cmd->starts_with("plugin:")) {
            if (auto refused = check_shell_command(*cmd, ctx.main_window().label, local)) {
                log::warn(kShellTarget, "shell command refused", {{"command", *cmd}});
                return reply->err(*refused);
            }
            if (!args.is_object())
                return reply->err(fmt::format("{}: arguments must be an object", *cmd));
            return shell_command(*cmd, args, reply);
        }
        if (!local) return reply->err("commands are only answered for the application's own pages");
        dispatcher->invoke(*cmd, std::move(args), [reply](desktop::ipc::CommandResult result) {
            answer_from_any_thread(reply, std::move(result));
        });
    }

    void shell_command(const std::string& key, const Json& args, const ReplyPtr& reply) {
        std::string_view k = key;
        k.remove_prefix(7);  // "plugin:"
        auto bar = k.find('|');
        std::string area(k.substr(0, bar)),
            command(bar == std::string_view::npos ? "" : k.substr(bar + 1));
        if (area == "event") return event_command(command, args, reply);
        if (area == "window") return window_command(command, args, reply);
        if (area == "app") return app_command(command, reply);
        if (area == "notification") return notification_command(command, args, reply);
        if (area == "dialog") return dialog_command(command, args, reply);
        if (area == "shell" && command == "open") return open_link(args, reply);
        if (area == "process" && command == "restart") return restart(reply);
        if (area == "deep-link" && command == "get_current") {
            if (opts.start_links.empty()) return reply->ok(nullptr);
            return reply->ok(Json(opts.start_links));
        }
        if (area == "updater") return updater_command(command, args, reply);
        reply->err(fmt::format("{} is not supported by this shell", key));
    }

    void event_command(const std::string& command, const Json& args, const ReplyPtr& reply) {
        auto event = text_arg(args, "event", 256);
        if (!event || event->empty()) return reply->err("event name must be a non-empty text");
        if (command == "listen") {
            ++listened[*event];
            auto h = args.find("handler");
            return reply->ok(h != args.end() && h->is_number_integer() ? *h : Json(0));
        }
        if (command == "unlisten") {
            if (auto it = listened.find(*event); it != listened.end() && --it->second <= 0)
                listened.erase(it);
            return reply->ok(nullptr);
        }
        if (command == "emit" || command == "emit_to") {
            auto p = args.find("payload");
            events->emit(*event, p != args.end() ? *p : Json(nullptr));
            return reply->ok(nullptr);
        }
        reply->err(fmt::format("plugin:event|{} is not supported by this shell", command));
    }

    bool is_main_label(const Json& args) {
        auto label = text_arg(args, "label", 256);
        return !label || *label == ctx.main_window().label;
    }

    void window_command(const std::string& command, const Json& args, const ReplyPtr& reply) {
        if (!is_main_label(args)) return reply->err("window not found");
        GtkWindow* w = GTK_WINDOW(window);
        if (command == "set_title") {
            auto value = text_arg(args, "value", 1024);
            if (!value)
                return reply->err("set_title needs \"value\", a text of at most 1024 characters");
            gtk_window_set_title(w, value->c_str());
            return reply->ok(nullptr);
        }
        if (command == "title")
            return reply->ok(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
        if (command == "set_fullscreen") {
            auto value = bool_arg(args, "value");
            if (!value) return reply->err("set_fullscreen needs \"value\", a boolean");
            if (*value)
                gtk_window_fullscreen(w);
            else
                gtk_window_unfullscreen(w);
            fullscreen = *value;
            return reply->ok(nullptr);
        }
        if (command == "is_fullscreen") return reply->ok(fullscreen);
        if (command == "is_maximized") return reply->ok(maximized);
        if (command == "is_minimized") return reply->ok(minimized);
        if (command == "is_visible")
            return reply->ok(static_cast<bool>(gtk_widget_get_visible(window)));
        if (command == "is_focused") return reply->ok(static_cast<bool>(gtk_window_is_active(w)));
        if (command == "is_resizable")
            return reply->ok(static_cast<bool>(gtk_window_get_resizable(w)));
        if (command == "is_decorated")
            return reply->ok(static_cast<bool>(gtk_window_get_decorated(w)));
        if (command == "is_closable")
            return reply->ok(static_cast<bool>(gtk_window_get_deletable(w)));
        if (command == "scale_factor") return reply->ok(gtk_widget_get_scale_factor(window));
        if (command == "inner_size" || command == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            int scale = gtk_widget_get_scale_factor(window);
            return reply->ok(Json{{"width", width * scale}, {"height", height * scale}});
        }
        reply->err(fmt::format("plugin:window|{} is not supported by this shell", command));
    }

    void app_command(const std::string& command, const ReplyPtr& reply) {
        if (command == "version") return reply->ok(ctx.version);
        if (command == "name") return reply->ok(ctx.product_name);
        if (command == "identifier") return reply->ok(ctx.identifier);
        if (command == "shell_version")
            return reply->ok(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                         webkit_get_minor_version(), webkit_get_micro_version()));
        reply->err(fmt::format("plugin:app|{} is not supported by this shell", command));
    }

    // Notification arguments: {options: {title, body}} (see frontend/src/api/SHELL_COMMANDS.md).
    void notification_command(const std::string& command, const Json& args, const ReplyPtr& reply) {
        if (command == "is_permission_granted")
            return reply->ok(static_cast<bool>(notify_is_initted()));
        if (command == "request_permission")
            return reply->ok(notify_is_initted() ? "granted" : "denied");
        if (command == "permission_state")
            return reply->ok(notify_is_initted() ? "granted" : "denied");
        if (command == "notify" || command == "show") {
            const Json& o = options_of(args);
            auto title = text_arg(o, "title", 1024);
            auto body =
                o.contains("body") ? text_arg(o, "body", kMaxText) : std::optional<std::string>("");
            if (!title || !body)
                return reply->err(
                    "notify needs {options: {title, body}} with texts (title at most 1024 "
                    "characters)");
            if (auto problem = notify(*title, *body)) return reply->err(*problem);
            return reply->ok(nullptr);
        }
        reply->err(fmt::format("plugin:notification|{} is not supported by this shell", command));
    }

    std::optional<std::string> notify(const std::string& title, const std::string& body) {
        if (!notify_is_initted()) return "notifications are not available";
        NotifyNotification* n =
            notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
        GError* error = nullptr;
        bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (shown) return std::nullopt;
        std::string text =
            fmt::format("notification failed: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return text;
    }

    // Dialog arguments: open/save {options: {title?, defaultPath?, multiple?, directory?,
    // filters?: [{name, extensions: [..]}]}}; message/ask/confirm {message, title?, kind?}.
    void dialog_command(const std::string& command, const Json& args, const ReplyPtr& reply) {
        if (command == "open" || command == "save")
            return file_dialog(command == "save", options_of(args), reply);
        if (command == "message" || command == "ask" || command == "confirm") {
            auto message = text_arg(args, "message");
            if (!message) return reply->err(fmt::format("{} needs \"message\", a text", command));
            auto kind = text_arg(args, "kind", 32).value_or("info");
            GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                                  : kind == "warning"    ? GTK_MESSAGE_WARNING
                                  : command == "message" ? GTK_MESSAGE_INFO
                                                         : GTK_MESSAGE_QUESTION;
            GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                                     : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                          : GTK_BUTTONS_OK_CANCEL;
            GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type,
                                                    buttons, "%s", message->c_str());
            if (auto title = text_arg(args, "title", 1024))
                gtk_window_set_title(GTK_WINDOW(dlg), title->c_str());
            auto* holder = new DialogHolder(reply, command == "message");
            g_signal_connect_data(
                dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                    auto* h = static_cast<DialogHolder*>(data);
                    bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                    if (h->first) h->first->ok(h->second ? Json(nullptr) : Json(yes));
                    h->first.reset();
                    gtk_widget_destroy(GTK_WIDGET(d));
                }),
                holder, +[](gpointer data, GClosure*) { delete static_cast<DialogHolder*>(data); },
                GConnectFlags(0));
            gtk_widget_show(dlg);
            return;
        }
        reply->err(fmt::format("plugin:dialog|{} is not supported by this shell", command));
    }

    void file_dialog(bool save, const Json& o, const ReplyPtr& reply) {
        bool directory = bool_arg(o, "directory").value_or(false);
        bool multiple = !save && bool_arg(o, "multiple").value_or(false);
        auto title = text_arg(o, "title", 1024).value_or(save ? "Save File" : "Open File");
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title.c_str(), GTK_WINDOW(window), action, save ? "_Save" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (auto def = text_arg(o, "defaultPath")) {
            std::filesystem::path p(*def);
            if (std::filesystem::is_directory(p))
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            else {
                if (p.has_parent_path())
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
        if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
            for (const auto& spec : *f) {
                if (!spec.is_object()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter,
                                         text_arg(spec, "name", 256).value_or("Files").c_str());
                if (auto e = spec.find("extensions"); e != spec.end() && e->is_array())
                    for (const auto& ext : *e)
                        if (ext.is_string() && ext.get<std::string>().size() < 64)
                            gtk_file_filter_add_pattern(filter,
                                                        ("*." + ext.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        auto* holder = new DialogHolder(reply, multiple);
        g_signal_connect_data(
            dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* h = static_cast<DialogHolder*>(data);
                Json result = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    Json list = Json::array();
                    for (GSList* it = files; it; it = it->next) {
                        list.push_back(static_cast<const char*>(it->data));
                        g_free(it->data);
                    }
                    g_slist_free(files);
                    if (h->second)
                        result = list;
                    else if (!list.empty())
                        result = list[0];
                }
                if (h->first) h->first->ok(result);
                h->first.reset();
                g_object_unref(d);
            }),
            holder, +[](gpointer data, GClosure*) { delete static_cast<DialogHolder*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    }

    // Opens links only (http, https, mailto) with the desktop's default handler: {url}.
    void open_link(const Json& args, const ReplyPtr& reply) {
        auto url = text_arg(args, "url", 8192);
        if (!url) return reply->err("open needs \"url\", a text");
        std::string lower = *url;
        for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        if (!lower.starts_with("https://") && !lower.starts_with("http://") &&
            !lower.starts_with("mailto:"))
            return reply->err("only http, https and mailto links can be opened");
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
            std::string text =
                fmt::format("cannot open the link: {}", error ? error->message : "unknown error");
            if (error) g_error_free(error);
            return reply->err(text);
        }
        reply->ok(nullptr);
    }

    void restart(const ReplyPtr& reply) {
        log::info(kShellTarget, "restarting");
        {
            auto s = state->lock_blocking();
            desktop::teardown_session_state(*s);
        }
        if (opts.instance) opts.instance->release();
        std::string exe = opts.updater.install_path.string();
        std::vector<char*> argv;
        for (auto& a : opts.argv) argv.push_back(a.data());
        if (argv.empty()) argv.push_back(exe.data());
        argv.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        ::execv(exe.c_str(), argv.data());
        reply->err(fmt::format("restart failed: {}", std::strerror(errno)));
    }

    // ---- updater -----------------------------------------------------------------------------

    void updater_command(const std::string& command, const Json& args, const ReplyPtr& reply) {
        if (command == "check") {
            start_worker([this, reply, config = opts.updater]() mutable {
                auto result = check_for_update(config);
                desktop::ipc::CommandResult answer;
                if (!result) {
                    log::warn(kShellTarget, "update check failed", {{"error", result.error()}});
                    answer = std::unexpected(result.error());
                } else if (!*result) {
                    answer = Json(nullptr);
                } else {
                    std::lock_guard lock(updates_mutex);
                    int64_t rid = next_rid++;
                    updates.clear();  // only the newest offer can be installed
                    updates[rid] = **result;
                    answer = Json{{"rid", rid},
                                  {"version", (*result)->version},
                                  {"currentVersion", config.current_version},
                                  {"body", (*result)->notes},
                                  {"date", (*result)->date}};
                }
                answer_from_any_thread(std::move(reply), std::move(answer));
            });
            return;
        }
        if (command == "download_and_install") {
            auto rid = args.find("rid");
            auto channel = text_arg(args, "onEvent", 256);
            if (rid == args.end() || !rid->is_number_integer() || !channel || channel->empty())
                return reply->err(
                    "download_and_install needs \"rid\" (a number) and \"onEvent\" (a text)");
            std::optional<UpdateInfo> info;
            {
                std::lock_guard lock(updates_mutex);
                if (auto it = updates.find(rid->get<int64_t>()); it != updates.end())
                    info = it->second;
            }
            if (!info) return reply->err("unknown update; check for updates first");
            start_worker(
                [this, reply, config = opts.updater, info = *info, ch = *channel]() mutable {
                    auto pump = events;
                    DownloadEvents ev;
                    ev.started = [&](std::optional<uint64_t> len) {
                        Json data = Json::object();
                        if (len) data["contentLength"] = *len;
                        pump->emit(ch, Json{{"event", "Started"}, {"data", data}});
                    };
                    ev.progress = [&](uint64_t n) {
                        pump->emit(ch, Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
                    };
                    ev.finished = [&] { pump->emit(ch, Json{{"event", "Finished"}}); };
                    auto result = download_and_install(config, info, ev);
                    if (!result)
                        log::warn(kShellTarget, "update refused", {{"error", result.error()}});
                    else
                        log::info(kShellTarget, "update installed", {{"version", info.version}});
                    answer_from_any_thread(std::move(reply),
                                           result ? desktop::ipc::CommandResult(Json(nullptr))
                                                  : std::unexpected(result.error()));
                });
            return;
        }
        reply->err(fmt::format(
            "plugin:updater|{} is not supported by this shell; use download_and_install", command));
    }

    // ---- tray --------------------------------------------------------------------------------

    void create_tray() {
        menu = gtk_menu_new();
        auto item = [&](const char* text, bool enabled, void (*on)(GtkMenuItem*, gpointer)) {
            GtkWidget* mi = gtk_menu_item_new_with_label(text);
            gtk_widget_set_sensitive(mi, enabled);
            if (on) g_signal_connect(mi, "activate", G_CALLBACK(on), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
            return mi;
        };
        auto separator = [&] {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        };
        GtkWidget* show = item(
            "Show VuzeRuduze", true,
            +[](GtkMenuItem*, gpointer self) { static_cast<Impl*>(self)->show_window(); });
        item(
            "Hide to Tray", true, +[](GtkMenuItem*, gpointer self) {
                gtk_widget_hide(static_cast<Impl*>(self)->window);
            });
        separator();
        item("Status: Disconnected", false, nullptr);
        separator();
        item(
            "Quit", true, +[](GtkMenuItem*, gpointer self) {
                log::info(kTrayTarget, "quit requested from tray");
                static_cast<Impl*>(self)->quit(0);
            });
        gtk_widget_show_all(menu);

        // The tray picture is handed to the indicator as a file in the private runtime folder.
        std::string icon_dir = opts.runtime_folder + "/icons";
        g_mkdir_with_parents(icon_dir.c_str(), 0700);
        if (GdkPixbuf* pb = pixbuf_of(tray_icon_image())) {
            gdk_pixbuf_save(pb, (icon_dir + "/vuzeruduze-tray.png").c_str(), "png", nullptr,
                            nullptr);
            g_object_unref(pb);
        }
        // Where no tray host answers, the indicator falls back to a plain status icon and looks
        // this folder up in the default icon theme's search path, reading past the end of that
        // list when the folder is not in it yet (a crash, depending on what lies behind the
        // list): put it there first.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
        indicator = app_indicator_new("vuzeruduze", "vuzeruduze-tray",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
        app_indicator_set_icon_full(indicator, "vuzeruduze-tray", "VuzeRuduze");
        app_indicator_set_title(indicator, "VuzeRuduze");
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_secondary_activate_target(indicator, show);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        log::info(kTrayTarget, "system tray initialized");
    }

    void quit(int code) {
        exit_code = code;
        gtk_main_quit();
    }

    // ---- deep links from later launches -----------------------------------------------------

    void watch_instance() {
        if (!opts.instance || opts.instance->listen_fd() < 0) return;
        g_unix_fd_add(
            opts.instance->listen_fd(), G_IO_IN,
            +[](gint, GIOCondition, gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                auto links = impl->opts.instance->accept_one();
                log::info(kShellTarget, "another launch handed over", {{"links", links.size()}});
                if (!links.empty())
                    impl->events->emit("deep-link://new-url", Json{{"urls", links}});
                impl->show_window();
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    int run() {
        events = std::make_shared<EventPump>(
            [this](const std::string& n, std::string p, std::function<void()> done) {
                deliver(n, std::move(p), std::move(done));
            });
        auto& runtime = async::Runtime::shared();
        dispatcher = std::make_unique<desktop::ipc::Dispatcher>(
            desktop::ipc::CommandContext{state, events, runtime.executor()},
            desktop::ipc::command_table());
        notify_init(ctx.product_name.c_str());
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
        events->close();
        return exit_code;
    }
};

Shell::Shell(const AppContext& context, desktop::AppStateHandle state, ShellOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(state), std::move(options))) {}

Shell::~Shell() = default;

int Shell::run() {
    return impl_->run();
}

}  // namespace vz::shell
