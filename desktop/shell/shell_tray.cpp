// The tray icon and its menu.
#include <string>

#include "base/log.hpp"
#include "desktop/shell/shell_impl.hpp"
// Last: the X headers' macros would clash with the names above.
#include <gdk/gdkx.h>

namespace vz::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 1000;

// Whether the status-notifier watcher runs, and if so whether a host that shows the items has
// registered with it.
struct WatcherAnswer {
    bool watcher = false;
    bool host = false;
};

WatcherAnswer ask_watcher() {
    WatcherAnswer answer;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return answer;
    }
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (owner) {
        gboolean has = FALSE;
        g_variant_get(owner, "(b)", &has);
        answer.watcher = has;
        g_variant_unref(owner);
    }
    g_clear_error(&error);
    if (answer.watcher) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                answer.host = g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
        }
        g_clear_error(&error);
    }
    g_object_unref(bus);
    return answer;
}

// A system tray of the X screen the window is on (the selection a tray manager owns).
bool x_system_tray(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gtk_widget_get_screen(window);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Display* x = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(
               x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

}  // namespace

bool Shell::Impl::tray_shown() {
    const WatcherAnswer answer = ask_watcher();
    const bool shown = answer.watcher ? answer.host : x_system_tray(window);
    if (!shown)
        log::info(kTrayTarget, "no tray shows the icon",
                  {{"watcher", answer.watcher}, {"host", answer.host}});
    return shown;
}

void Shell::Impl::create_tray() {
    if (!opts.session_bus) {
        log::debug(kTrayTarget, "no session bus: no tray");
        return;
    }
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
        "Hide to Tray", true,
        +[](GtkMenuItem*, gpointer self) { gtk_widget_hide(static_cast<Impl*>(self)->window); });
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
        gdk_pixbuf_save(pb, (icon_dir + "/vuzeruduze-tray.png").c_str(), "png", nullptr, nullptr);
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

}  // namespace vz::shell
