// The tray icon and its menu.
#include "base/log.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace vz::shell {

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
