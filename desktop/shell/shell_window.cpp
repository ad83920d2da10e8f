// The window and the bridge to its page: the web view, the application's own scheme, events to
// the page and requests from it.
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/capability.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace vz::shell {

namespace {

constexpr std::string_view kScheme = "vzr";
constexpr std::string_view kOrigin = "vzr://app/";
constexpr size_t kMaxMessage = 16u << 20;
// The body through which an event reaches the page's listeners; `name` and `payload` (JSON text)
// are its arguments.
constexpr std::string_view kDispatchBody = "window.__vzrDispatch(name, JSON.parse(payload));";

// The window's drag events, as the page listens for them.
constexpr std::string_view kDragOverEvent = "window://drag-over";
constexpr std::string_view kDragLeaveEvent = "window://drag-leave";
constexpr std::string_view kDragDropEvent = "window://drag-drop";
constexpr size_t kMaxDroppedPaths = 1024;

// The local files of a dropped URI list; other URIs (remote hosts, other schemes) and names
// that are not UTF-8 are left out.
Json local_paths(GtkSelectionData* data) {
    Json paths = Json::array();
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u && paths.size() < kMaxDroppedPaths; ++u) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*u, &host, nullptr);
        bool local = path && (!host || !*host || std::string_view(host) == "localhost");
        if (local && g_utf8_validate(path, -1, nullptr))
            paths.push_back(path);
        else
            log::debug(kShellTarget, "dropped item left out: not a local file");
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

// Most payloads, a frame's Base64 above all, are plain ASCII: checked eight bytes at a time until
// the first that is not, and from there as UTF-8.
bool valid_utf8(const std::string& text) {
    size_t i = 0;
    for (uint64_t word = 0; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    return g_utf8_validate(text.data() + i, static_cast<gssize>(text.size() - i), nullptr);
}

// Turns on an engine feature by its name when this engine has it (an engine without it works as
// before, only at a higher cost).
void enable_engine_feature(WebKitSettings* settings, std::string_view name) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (name == webkit_feature_get_identifier(feature)) {
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
            break;
        }
    }
    webkit_feature_list_unref(all);
}

// Whether the system has a GPU the engine can render with: a DRM render node. Without one, GL is
// software (llvmpipe), and compositing the page's layers in it costs several times more CPU than
// painting the page in memory: for the remote screen, about a core at 25 pictures a second.
bool has_render_node() {
    for (int i = 128; i < 136; ++i)
        if (::access(("/dev/dri/renderD" + std::to_string(i)).c_str(), R_OK | W_OK) == 0)
            return true;
    return false;
}

}  // namespace

// Answers from any thread are carried to the main thread.
// The folder of the picture extension: "web-extension" beside this program (a build tree), else
// the installed one; nothing when neither holds it.
std::optional<std::string> web_extension_dir() {
    std::vector<std::string> candidates;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, static_cast<size_t>(n));
        candidates.push_back(path.substr(0, path.rfind('/')) + "/web-extension");
    }
#ifdef VZ_WEB_EXTENSION_INSTALL_DIR
    candidates.emplace_back(VZ_WEB_EXTENSION_INSTALL_DIR);
#endif
    for (auto& dir : candidates)
        if (::access((dir + "/libvzr-pictures.so").c_str(), R_OK) == 0) return dir;
    return std::nullopt;
}

void answer_from_any_thread(ReplyPtr reply, desktop::ipc::CommandResult result) {
    run_on_main([reply = std::move(reply), result = std::move(result)]() mutable {
        reply->answer(result);
    });
}

std::optional<std::string> text_arg(const Json& args, const char* key, size_t max) {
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

void Shell::Impl::create_window() {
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
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         auto* impl = static_cast<Impl*>(self);
                         if (!impl->indicator || !impl->tray_shown()) {
                             // Hidden without a tray, the window could not be brought back.
                             log::info(kShellTarget, "window closed; no tray: quitting");
                             impl->quit(0);
                             return TRUE;
                         }
                         gtk_widget_hide(w);
                         log::info("vuzeruduze_desktop", "window hidden to tray");
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         auto* impl = static_cast<Impl*>(self);
                         impl->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                         impl->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                         impl->minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                         return FALSE;
                     }),
                     this);

    WebKitWebContext* wctx = webkit_web_context_get_default();
    if (pictures) {
        if (auto dir = web_extension_dir())
            webkit_web_context_set_web_extensions_directory(wctx, dir->c_str());
        else
            log::info(kShellTarget, "no web extension for pictures: the page gets JPEG frames");
    }
    webkit_web_context_register_uri_scheme(
        wctx, std::string(kScheme).c_str(),
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<Impl*>(self)->serve(req); },
        this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vzr", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received",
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
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx,
                                        "user-content-manager", ucm, "is-controlled-by-automation",
                                        opts.automation ? TRUE : FALSE, nullptr));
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
    // The engine composites only the parts of the window that changed. Without it every change
    // of the page, a figure redrawn each second, composites the whole window again, which
    // without a GPU (software GL) costs about a tenth of a core while a host waits.
    enable_engine_feature(settings, "UseDamagingInformationForCompositing");
    // Without a GPU, the page is painted in memory and handed to the window as it is, with no
    // compositing of its layers in software GL.
    if (!has_render_node()) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        log::debug(kShellTarget, "no GPU render node: the page is not composited");
    }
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
                         if (ev == WEBKIT_LOAD_COMMITTED) {
                             impl->listened.clear();  // a new page
                             if (impl->surface) impl->surface->place(std::nullopt);
                         }
                         if (ev == WEBKIT_LOAD_FINISHED) impl->on_loaded();
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer self) {
            log::error(kShellTarget, "web process ended; reloading the page",
                       {{"reason", static_cast<int>(r)}});
            // Pictures take the JPEG way until the new web process has the memory.
            if (auto& pictures = static_cast<Impl*>(self)->pictures) pictures->set_reader(false);
            if (auto& surface = static_cast<Impl*>(self)->surface) surface->place(std::nullopt);
            webkit_web_view_reload(v);
        }),
        this);
    g_signal_connect(
        view, "user-message-received",
        G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* m, gpointer self) -> gboolean {
            return static_cast<Impl*>(self)->on_user_message(m);
        }),
        this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (pictures) create_surface();
    if (wc.drag_drop_enabled) install_drop_target();
    std::string url = std::string(kOrigin) + wc.url;
    webkit_web_view_load_uri(view, url.c_str());
    if (wc.visible) gtk_widget_show_all(window);
    if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
}

// The pictures painted by the window where the page's canvas is, once the page asks for it: over
// the page's own painting, outside the parts the page covers.
void Shell::Impl::create_surface() {
    // VUZERUDUZE_WINDOW_PAINTS=0 leaves the painting to the page, as a window without this (for
    // comparing the two).
    if (const char* paints = std::getenv("VUZERUDUZE_WINDOW_PAINTS");
        paints && std::string_view(paints) == "0") {
        log::info(kShellTarget, "the page paints the pictures (VUZERUDUZE_WINDOW_PAINTS=0)");
        return;
    }
    void* data = ::mmap(nullptr, pictures->size(), PROT_READ, MAP_SHARED, pictures->fd(), 0);
    if (data == MAP_FAILED) {
        log::info(kShellTarget, "the window cannot read the picture memory: the page paints");
        return;
    }
    // Mapped for the program's life, as the board it reads.
    surface_memory = {static_cast<const uint8_t*>(data), pictures->size()};
    surface = std::make_unique<PictureSurface>(GTK_WIDGET(view), surface_memory, [this](uint64_t n) {
        webkit_web_view_send_message_to_page(
            view, webkit_user_message_new(kPictureDrawnMessage, g_variant_new_uint64(n)), nullptr,
            nullptr, nullptr);
    });
    g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                         if (auto& s = static_cast<Impl*>(self)->surface) s->before_page(cr);
                         return FALSE;
                     }),
                     this);
    g_signal_connect_after(view, "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                               if (auto& s = static_cast<Impl*>(self)->surface) s->paint(cr);
                               return FALSE;
                           }),
                           this);
}

// Files dragged onto the window reach the page as the window's events, positions in physical
// pixels from the window's top left: "window://drag-over" {position: {x, y}} while a drag of
// files moves over it, "window://drag-leave" (null) when it leaves or brings no local file, and
// "window://drag-drop" {paths, position} when files are dropped. Only file lists are taken.
void Shell::Impl::install_drop_target() {
    // The window is the drop site, not the page: nothing dropped ever becomes the page's own.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    GtkTargetEntry files{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_dest_set(window, GtkDestDefaults(0), &files, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time,
                                    gpointer self) -> gboolean {
                         auto* impl = static_cast<Impl*>(self);
                         if (gtk_drag_dest_find_target(w, c, nullptr) == GDK_NONE) {
                             gdk_drag_status(c, GdkDragAction(0), time);
                             return FALSE;
                         }
                         gdk_drag_status(c, GDK_ACTION_COPY, time);
                         Json position = impl->physical_position(x, y);
                         if (position != impl->drag_position) {
                             impl->drag_position = position;
                             impl->events->emit(kDragOverEvent, Json{{"position", position}});
                         }
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window, "drag-leave",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->drag_position.is_null()) return;
                         impl->drag_position = nullptr;
                         // GTK leaves right before a drop too; the page hears of that drop instead.
                         GdkEvent* event = gtk_get_current_event();
                         bool dropping = event && event->type == GDK_DROP_START;
                         if (event) gdk_event_free(event);
                         if (!dropping) impl->events->emit(kDragLeaveEvent, nullptr);
                     }),
                     this);
    g_signal_connect(window, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time,
                                    gpointer self) -> gboolean {
                         GdkAtom target = gtk_drag_dest_find_target(w, c, nullptr);
                         if (target == GDK_NONE) return FALSE;
                         static_cast<Impl*>(self)->drop_position =
                             static_cast<Impl*>(self)->physical_position(x, y);
                         gtk_drag_get_data(w, c, target, time);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(
        window, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer self) {
            auto* impl = static_cast<Impl*>(self);
            Json paths = local_paths(data);
            gtk_drag_finish(c, !paths.empty(), FALSE, time);
            if (paths.empty()) {
                impl->events->emit(kDragLeaveEvent, nullptr);
                return;
            }
            log::info(kShellTarget, "files dropped on the window", {{"files", paths.size()}});
            impl->events->emit(kDragDropEvent, Json{{"paths", std::move(paths)},
                                                    {"position", impl->drop_position}});
        }),
        this);
}

Json Shell::Impl::physical_position(int x, int y) const {
    int scale = gtk_widget_get_scale_factor(window);
    return Json{{"x", x * scale}, {"y", y * scale}};
}

// Only the application's own pages are ever navigated to.
gboolean Shell::Impl::decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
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

void Shell::Impl::serve(WebKitURISchemeRequest* req) {
    std::string_view path = webkit_uri_scheme_request_get_path(req);
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::string> body;
    std::string_view uri = webkit_uri_scheme_request_get_uri(req);
    if (uri.starts_with(kOrigin)) body = assets.get(path);
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "%s is not part of the application", std::string(path).c_str());
        webkit_uri_scheme_request_finish_error(req, error);
        g_error_free(error);
        return;
    }
    auto* heap = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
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

void Shell::Impl::on_loaded() {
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

void Shell::Impl::show_window() {
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
}

void Shell::Impl::deliver(const std::string& name, std::string payload,
                          std::function<void()> done) {
    // While the window is hidden to the tray, an offered file is announced on the desktop.
    if (name == "file-transfer-request" && !gtk_widget_get_visible(window)) {
        auto offer = json::parse_strict(payload);
        if (offer && offer->is_object())
            notify("Incoming file", text_arg(*offer, "filename", 1024).value_or(""));
    }
    // The window paints the newest picture itself where the page asked it to.
    if (surface && name == "frame") surface->refresh();
    if (listened[name] <= 0) {
        done();
        return;
    }
    // The payload goes over as a text argument that the page reads with JSON.parse: as
    // data, never as code, whoever wrote it.
    if (!valid_utf8(payload)) {
        log::warn(kShellTarget, "event not delivered: its payload is not UTF-8", {{"event", name}});
        done();
        return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    // The text is handed over as it is, its closing NUL included (a frame is large); once the
    // engine is done with a frame's text, its memory goes back to be written into again.
    struct Held {
        std::string text;
        std::shared_ptr<TextPool> back;
        ~Held() {
            if (back) back->give(std::move(text));
        }
    };
    auto* held = new Held{std::move(payload), name == "frame" ? events->frame_texts() : nullptr};
    GBytes* bytes = g_bytes_new_with_free_func(
        held->text.c_str(), held->text.size() + 1, [](gpointer p) { delete static_cast<Held*>(p); },
        held);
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

// The web process extension asks for the picture memory ("picture-memory", answered with its
// file and size) and says when it has mapped it ("picture-memory-mapped"): from then on
// pictures reach the page through it.
gboolean Shell::Impl::on_user_message(WebKitUserMessage* message) {
    std::string_view name = webkit_user_message_get_name(message);
    if (name == kPictureMemoryMessage) {
        if (!pictures) {
            webkit_user_message_send_reply(message,
                                           webkit_user_message_new(kPictureMemoryMessage, nullptr));
            return TRUE;
        }
        GUnixFDList* fds = g_unix_fd_list_new();
        if (g_unix_fd_list_append(fds, pictures->fd(), nullptr) < 0) {
            g_object_unref(fds);
            webkit_user_message_send_reply(message,
                                           webkit_user_message_new(kPictureMemoryMessage, nullptr));
            return TRUE;
        }
        // With the memory's size goes whether the window paints the pictures itself where the
        // page asks it to.
        webkit_user_message_send_reply(
            message, webkit_user_message_new_with_fd_list(
                         kPictureMemoryMessage,
                         g_variant_new("(tb)", static_cast<guint64>(pictures->size()),
                                       surface ? TRUE : FALSE),
                         fds));
        g_object_unref(fds);
        return TRUE;
    }
    if (name == kPictureSurfaceMessage) {
        if (!surface) return TRUE;
        GVariant* p = webkit_user_message_get_parameters(message);
        std::optional<SurfacePlace> where;
        if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("ad"))) {
            gsize n = 0;
            const auto* numbers =
                static_cast<const double*>(g_variant_get_fixed_array(p, &n, sizeof(double)));
            if (n > 0)
                where = surface_place_of({numbers, n}, webkit_web_view_get_zoom_level(view));
        }
        surface->place(std::move(where));
        return TRUE;
    }
    if (name == kPictureMappedMessage) {
        if (pictures) {
            log::debug(kShellTarget, "the page reads pictures from shared memory");
            pictures->set_reader(true);
        }
        return TRUE;
    }
    return FALSE;
}

void Shell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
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

}  // namespace vz::shell
