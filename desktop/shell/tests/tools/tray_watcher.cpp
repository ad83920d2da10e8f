// vz_tray_watcher: the status-notifier watcher of a desktop panel, on the session bus, for tests
// of what a program does with and without a tray that shows its icon.
//
//   DBUS_SESSION_BUS_ADDRESS=... vz_tray_watcher [--no-host]
//
// Owns org.kde.StatusNotifierWatcher and serves its interface at /StatusNotifierWatcher: items
// register (RegisterStatusNotifierItem), and IsStatusNotifierHostRegistered says whether a host
// shows them: true, as with a panel that draws the icons, or false with --no-host, as with a
// desktop whose watcher runs without any panel showing the items. Prints "ready" on standard
// output once the name is owned and "item: <service>" for each registered item. Runs until it is
// ended (SIGTERM, SIGINT).
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

bool host = true;
std::vector<std::string> items;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        // An item names its bus name or its object path (then the sender's name is meant).
        std::string item = arg && arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
        items.push_back(item);
        std::printf("item: %s\n", item.c_str());
        std::fflush(stdout);
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(host);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-host") == 0) {
            host = false;
        } else {
            std::fprintf(stderr, "usage: vz_tray_watcher [--no-host]\n");
            return 2;
        }
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node ||
        !g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                           &kVtable, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "cannot serve the watcher: %s\n", error->message);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        +[](GDBusConnection*, const gchar*, gpointer l) {
            std::fprintf(stderr, "the watcher's name is taken\n");
            g_main_loop_quit(static_cast<GMainLoop*>(l));
        },
        loop, nullptr);
    g_main_loop_run(loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return 0;
}
