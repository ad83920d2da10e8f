// vz_drag_source: a window that drags files, as a file manager does, for tests that drop files on
// a real window through X drag and drop (XDND).
//
//   DISPLAY=:N vz_drag_source [--geometry WxH+X+Y] [--title NAME] PATH...
//
// Opens an undecorated window (default 160x160+0+0, named "vz-drag-source") and prints "ready"
// on standard output once it is mapped. Pressing mouse button 1 in it and moving the pointer
// past the drag threshold starts a drag that offers the PATHs (made absolute) as a
// "text/uri-list" of file:// URIs, copy action. Drive it with xdotool, for example:
//
//   xdotool mousemove 80 80 mousedown 1 mousemove 100 100 mousemove 120 120
//   xdotool mousemove <x> <y>     (over the target; again, a pixel further, until the target
//                                  has seen the drag: it takes a drop only after it answered)
//   xdotool mouseup 1
//
// Each drag prints "drag-end: copy" when the target took the drop, "drag-end: none" otherwise.
// The program runs until it is ended (SIGTERM, SIGINT), so one source can serve many drags.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void usage() {
    std::fprintf(stderr, "usage: vz_drag_source [--geometry WxH+X+Y] [--title NAME] PATH...\n");
}

}  // namespace

int main(int argc, char** argv) {
    int width = 160, height = 160, x = 0, y = 0;
    std::string title = "vz-drag-source";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--geometry" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d+%d+%d", &width, &height, &x, &y) != 4) {
                usage();
                return 2;
            }
        } else if (a == "--title" && i + 1 < argc) {
            title = argv[++i];
        } else if (a.starts_with("--")) {
            usage();
            return 2;
        } else {
            GFile* file = g_file_new_for_commandline_arg(a.c_str());
            char* uri = g_file_get_uri(file);
            uris.emplace_back(uri);
            g_free(uri);
            g_object_unref(file);
        }
    }
    if (uris.empty()) {
        usage();
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "vz_drag_source: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), x, y);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);

    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer) {
                         std::vector<char*> list;
                         for (auto& u : uris) list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                     }),
                     nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer) {
                         bool taken = gdk_drag_context_get_selected_action(c) != 0 &&
                                      gdk_drag_drop_succeeded(c);
                         std::printf("drag-end: %s\n", taken ? "copy" : "none");
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::printf("ready\n");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    auto quit = +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
