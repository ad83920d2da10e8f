// The shell commands the page may call ("plugin:<area>|<command>"), answered by the shell itself.
#include <fmt/format.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/log.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace vz::shell {

// Splits the key at the first bar and passes the rest to the area's own method:
// "plugin:window|set_title" gives area "window" and command "set_title". The key must hold at
// least the seven characters of the prefix, as remove_prefix does not check. Dialogs keep the
// reply and answer later; the other areas handled in this file answer before they return, except a
// restart that succeeds.
void Shell::Impl::shell_command(const std::string& key, const Json& args, const ReplyPtr& reply) {
    std::string_view k = key;
    k.remove_prefix(7);  // "plugin:"
    auto bar = k.find('|');
    // Without a bar, find gives npos, so the area is the whole rest and the command is empty.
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
        // Null, not an empty list, tells the page that the program was started without links.
        if (opts.start_links.empty()) return reply->ok(nullptr);
        return reply->ok(Json(opts.start_links));
    }
    if (area == "updater") return updater_command(command, args, reply);
    if (area == "clipboard-manager" && command == "write_text") return write_clipboard(args, reply);
    reply->err(fmt::format("{} is not supported by this shell", key));
}

// Keeps a count of the page's listeners for each event name in `listened`, which hand_over_links()
// consults before it emits.
void Shell::Impl::event_command(const std::string& command, const Json& args,
                                const ReplyPtr& reply) {
    auto event = text_arg(args, "event", 256);
    if (!event || event->empty()) return reply->err("event name must be a non-empty text");
    if (command == "listen") {
        ++listened[*event];
        // The count must be raised first: hand_over_links() returns at once while it is zero, and
        // the waiting links would stay queued.
        if (*event == kDeepLinkEvent) hand_over_links();
        auto h = args.find("handler");
        // The page's own handler number comes back as the listener's id, or 0 when it gave no
        // whole number.
        return reply->ok(h != args.end() && h->is_number_integer() ? *h : Json(0));
    }
    if (command == "unlisten") {
        // Two listens need two unlistens: the count goes 2, 1, 0 and the entry is erased at 0.
        // Unlistening an unknown name changes nothing and still succeeds.
        if (auto it = listened.find(*event); it != listened.end() && --it->second <= 0)
            listened.erase(it);
        return reply->ok(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
        auto p = args.find("payload");
        // An event without a payload is sent with null.
        events->emit(*event, p != args.end() ? *p : Json(nullptr));
        return reply->ok(nullptr);
    }
    reply->err(fmt::format("plugin:event|{} is not supported by this shell", command));
}

// Text onto the display's clipboard, which the window then holds. The page's own clipboard
// write counts only while it handles the click that asked for it, and Copy Link first waits
// for the backend's link.
void Shell::Impl::write_clipboard(const Json& args, const ReplyPtr& reply) {
    auto text = text_arg(args, "text", kMaxClipboardText);
    if (!text)
        return reply->err(
            fmt::format("write_text needs \"text\", a text of at most {} bytes", kMaxClipboardText));
    // GTK copies the text, so the local string may go when this returns. The length is passed in
    // bytes, and the bound checked above is in bytes too.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                           static_cast<gint>(text->size()));
    reply->ok(nullptr);
}

// A call that names no label means the main window, the one window these commands work on.
bool Shell::Impl::is_main_label(const Json& args) {
    auto label = text_arg(args, "label", 256);
    return !label || *label == ctx.main_window().label;
}

void Shell::Impl::window_command(const std::string& command, const Json& args,
                                 const ReplyPtr& reply) {
    if (!is_main_label(args)) return reply->err("window not found");
    GtkWindow* w = GTK_WINDOW(window);
    if (command == "set_title") {
        auto value = text_arg(args, "value", 1024);
        if (!value)
            return reply->err("set_title needs \"value\", a text of at most 1024 characters");
        gtk_window_set_title(w, value->c_str());
        return reply->ok(nullptr);
    }
    // GTK returns NULL for a window whose title was never set, which must not be made into a JSON
    // text.
    if (command == "title")
        return reply->ok(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (command == "set_fullscreen") {
        auto value = bool_arg(args, "value");
        if (!value) return reply->err("set_fullscreen needs \"value\", a boolean");
        if (*value)
            gtk_window_fullscreen(w);
        else
            gtk_window_unfullscreen(w);
        // Recorded at once, so that is_fullscreen agrees with the request even before the window
        // manager has carried it out.
        fullscreen = *value;
        return reply->ok(nullptr);
    }
    if (command == "is_fullscreen") return reply->ok(fullscreen);
    if (command == "is_maximized") return reply->ok(maximized);
    if (command == "is_minimized") return reply->ok(minimized);
    if (command == "is_visible")
        return reply->ok(static_cast<bool>(gtk_widget_get_visible(window)));
    if (command == "is_focused") return reply->ok(static_cast<bool>(gtk_window_is_active(w)));
    if (command == "is_resizable") return reply->ok(static_cast<bool>(gtk_window_get_resizable(w)));
    if (command == "is_decorated") return reply->ok(static_cast<bool>(gtk_window_get_decorated(w)));
    if (command == "is_closable") return reply->ok(static_cast<bool>(gtk_window_get_deletable(w)));
    if (command == "scale_factor") return reply->ok(gtk_widget_get_scale_factor(window));
    if (command == "inner_size" || command == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        int scale = gtk_widget_get_scale_factor(window);
        // GTK counts in logical pixels while the page is given device pixels: 800 x 600 at scale 2
        // is answered as 1600 x 1200.
        return reply->ok(Json{{"width", width * scale}, {"height", height * scale}});
    }
    reply->err(fmt::format("plugin:window|{} is not supported by this shell", command));
}

void Shell::Impl::app_command(const std::string& command, const ReplyPtr& reply) {
    if (command == "version") return reply->ok(ctx.version);
    if (command == "name") return reply->ok(ctx.product_name);
    if (command == "identifier") return reply->ok(ctx.identifier);
    if (command == "shell_version")
        return reply->ok(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                     webkit_get_minor_version(), webkit_get_micro_version()));
    reply->err(fmt::format("plugin:app|{} is not supported by this shell", command));
}

// Notification arguments: {options: {title, body}} (see frontend/src/api/SHELL_COMMANDS.md).
void Shell::Impl::notification_command(const std::string& command, const Json& args,
                                       const ReplyPtr& reply) {
    // Permission here means that libnotify was initialised, which run() attempts only with a
    // session bus. Nobody is asked, so a request gives the same answer as a query.
    if (command == "is_permission_granted")
        return reply->ok(static_cast<bool>(notify_is_initted()));
    if (command == "request_permission")
        return reply->ok(notify_is_initted() ? "granted" : "denied");
    if (command == "permission_state") return reply->ok(notify_is_initted() ? "granted" : "denied");
    if (command == "notify" || command == "show") {
        const Json& o = options_of(args);
        auto title = text_arg(o, "title", 1024);
        // A missing body counts as an empty one, but a body that is present and not acceptable
        // refuses the call.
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

// Returns nothing on success, else the text of the problem for the caller to pass on.
std::optional<std::string> Shell::Impl::notify(const std::string& title, const std::string& body) {
    if (!notify_is_initted()) return "notifications are not available";
    NotifyNotification* n =
        notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    // Drops only the program's own reference; a notification already handed to the notification
    // server stays on screen.
    g_object_unref(n);
    if (shown) return std::nullopt;
    std::string text =
        fmt::format("notification failed: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
}

// Dialog arguments: open/save {options: {title?, defaultPath?, multiple?, directory?,
// filters?: [{name, extensions: [..]}]}}; message/ask/confirm {message, title?, kind?}.
void Shell::Impl::dialog_command(const std::string& command, const Json& args,
                                 const ReplyPtr& reply) {
    if (command == "open" || command == "save")
        return file_dialog(command == "save", options_of(args), reply);
    // These three share one GTK dialog and differ in buttons and answer: message has OK and gives
    // null, while ask and confirm give true or false.
    if (command == "message" || command == "ask" || command == "confirm") {
        auto message = text_arg(args, "message");
        if (!message) return reply->err(fmt::format("{} needs \"message\", a text", command));
        auto kind = text_arg(args, "kind", 32).value_or("info");
        // An error or warning kind wins over the command: ask with kind "warning" shows the
        // warning icon, still with Yes and No. Any other kind leaves the choice to the command.
        GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                              : kind == "warning"    ? GTK_MESSAGE_WARNING
                              : command == "message" ? GTK_MESSAGE_INFO
                                                     : GTK_MESSAGE_QUESTION;
        GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                                 : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                      : GTK_BUTTONS_OK_CANCEL;
        // The message goes in through "%s", so a percent sign in it is shown as text and not read
        // as a format.
        GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, buttons,
                                                "%s", message->c_str());
        if (auto title = text_arg(args, "title", 1024))
            gtk_window_set_title(GTK_WINDOW(dlg), title->c_str());
        // The holder keeps the reply alive after this method returns, and its flag says that the
        // answer is null. It belongs to the signal connection, whose notifier deletes it when the
        // connection goes.
        auto* holder = new DialogHolder(reply, command == "message");
        g_signal_connect_data(
            dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* h = static_cast<DialogHolder*>(data);
                // Any other response, such as closing the dialog by its window button, counts as
                // false.
                bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                if (h->first) h->first->ok(h->second ? Json(nullptr) : Json(yes));
                // Letting go of the reply here means that a second response finds none and cannot
                // answer twice.
                h->first.reset();
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            holder, +[](gpointer data, GClosure*) { delete static_cast<DialogHolder*>(data); },
            GConnectFlags(0));
        // Shown without a nested loop: the method returns at once, and the handler above answers
        // from the main loop.
        gtk_widget_show(dlg);
        return;
    }
    reply->err(fmt::format("plugin:dialog|{} is not supported by this shell", command));
}

// Sets up the desktop's native chooser from the page's options and returns while it is open; the
// response handler sends the chosen paths, or null when nothing was accepted.
void Shell::Impl::file_dialog(bool save, const Json& o, const ReplyPtr& reply) {
    bool directory = bool_arg(o, "directory").value_or(false);
    // Saving has a single target, so `multiple` is ignored there; in the same way, save wins over
    // `directory` below.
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
        // An existing folder is opened itself. Otherwise the path is split: "/home/me/a.txt" opens
        // "/home/me", and a save dialog also offers "a.txt" as the name. A bare name has no
        // parent, so the folder is left to GTK.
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
            // Entries that are not objects are skipped, so one bad filter does not fail the whole
            // dialog.
            if (!spec.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_arg(spec, "name", 256).value_or("Files").c_str());
            if (auto e = spec.find("extensions"); e != spec.end() && e->is_array())
                for (const auto& ext : *e)
                    if (ext.is_string() && ext.get<std::string>().size() < 64)
                        gtk_file_filter_add_pattern(filter,
                                                    ("*." + ext.get<std::string>()).c_str());
            // The chooser takes over the new filter's floating reference, so it is not released
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // The flag picks the shape of the answer: a list when several files may be chosen, else a
    // single path.
    auto* holder = new DialogHolder(reply, multiple);
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* h = static_cast<DialogHolder*>(data);
            Json result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                // Both the list and its strings belong to the caller. Each string is copied into
                // the JSON list before it is freed, and the list's nodes go afterwards.
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                Json list = Json::array();
                for (GSList* it = files; it; it = it->next) {
                    list.push_back(static_cast<const char*>(it->data));
                    g_free(it->data);
                }
                g_slist_free(files);
                // With `multiple`, even one chosen file comes back as a list: ["/a"], where a
                // plain open gives "/a".
                if (h->second)
                    result = list;
                else if (!list.empty())
                    result = list[0];
            }
            if (h->first) h->first->ok(result);
            h->first.reset();
            // A native chooser is not owned by GTK as a window is. This gives back the reference
            // from its creation, and the holder goes with the signal connection, so neither may be
            // used after the handler.
            g_object_unref(d);
        }),
        holder, +[](gpointer data, GClosure*) { delete static_cast<DialogHolder*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

// Opens links only (http, https, mailto) with the desktop's default handler: {url}.
void Shell::Impl::open_link(const Json& args, const ReplyPtr& reply) {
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

// Replaces the process image with the installed program, under the same process id. On success
// execv does not return and the page gets no reply; only a failure reaches the last line.
void Shell::Impl::restart(const ReplyPtr& reply) {
    log::info(kShellTarget, "restarting");
    {
        // The session is torn down by hand because execv runs no destructors. The inner block
        // gives the lock back before the next steps.
        auto s = state->lock_blocking();
        desktop::teardown_session_state(*s);
    }
    // Given up before the exec, so that the new program does not find the instance still held by
    // this one.
    if (opts.instance) opts.instance->release();
    std::string exe = opts.updater.install_path.string();
    // These pointers reach into opts.argv and `exe`, which must stay unchanged until execv. The
    // list has to end in a null pointer, and with no saved arguments the program's path serves as
    // the first one.
    std::vector<char*> argv;
    for (auto& a : opts.argv) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(exe.data());
    argv.push_back(nullptr);
    // Text still in the stdio buffers would be lost when the process image is replaced.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(exe.c_str(), argv.data());
    reply->err(fmt::format("restart failed: {}", std::strerror(errno)));
}

}  // namespace vz::shell
