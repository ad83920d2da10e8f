/*
 * Decides which shell commands a window may call. A fixed list of manifests names the commands of
 * each area and its default set; the main window's permission identifiers are expanded against it
 * into keys with grants. That table is built once, on first use, and sorted by key, which the
 * binary search in check_shell_command depends on. Whatever has no matching grant is refused.
 */
#include "desktop/shell/capability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vz::shell {
namespace {

// The name is what permission identifiers refer to, the area is what appears in the command key.
// They differ for the core entries: "core:window" has the area "window".
struct Manifest {
    std::string_view name;  // "core:window", "dialog", ...
    std::string_view area;  // the key's area: "window", "dialog", ...
    std::vector<std::string_view> commands;
    // An empty list stands for every command, not for none. Granting "clipboard-manager:default"
    // would therefore also allow read_text.
    std::vector<std::string_view> defaults;  // commands of the default set
};

// The window commands granted by default: the ones that only read the window's state.
const std::vector<std::string_view> kWindowReads = {
    "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title"};

std::vector<std::string_view> with_more(std::vector<std::string_view> commands,
                                        std::initializer_list<std::string_view> more) {
    // The list was taken by value, so kWindowReads itself stays unchanged and can still serve as
    // the default set of the window area.
    commands.insert(commands.end(), more);
    return commands;
}

const std::vector<Manifest>& manifests() {
    // Built on the first call and constant afterwards, so pointers to its elements stay valid. It
    // copies kWindowReads, so that first call must not come from a static initializer that runs
    // before kWindowReads is set up.
    static const std::vector<Manifest> m = {
        {"core:app",
         "app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "app_hide", "app_show", "default_window_icon",
          "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
          "set_dock_visibility"},
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener"}},
        {"core:event",
         "event",
         {"listen", "unlisten", "emit", "emit_to"},
         {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image",
         "image",
         {"new", "from_bytes", "from_path", "rgba", "size"},
         {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"core:menu",
         "menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {}},
        {"core:path",
         "path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"core:resources", "resources", {"close"}, {"close"}},
        {"core:tray",
         "tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"},
         {}},
        {"core:webview",
         "webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
          "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
          "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_show"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"core:window", "window", with_more(kWindowReads, {
             "set_fullscreen", "set_title", "center", "close", "create", "destroy", "hide",
             "maximize", "minimize", "request_user_attention", "set_always_on_bottom",
             "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
             "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
             "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
             "set_enabled", "set_focus", "set_focusable", "set_icon", "set_ignore_cursor_events",
             "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
             "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
             "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
             "set_theme", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
             "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize",
             "unminimize"}),
         kWindowReads},
        {"clipboard-manager",
         "clipboard-manager",
         {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"},
         {}},
        {"deep-link",
         "deep-link",
         {"get_current", "is_registered", "register", "unregister"},
         {"get_current"}},
        {"dialog",
         "dialog",
         {"ask", "confirm", "message", "open", "save"},
         {"ask", "confirm", "message", "save", "open"}},
        {"notification",
         "notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission",
          "show"},
         {}},
        {"process", "process", {"exit", "restart"}, {"exit", "restart"}},
        {"shell", "shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
        {"updater",
         "updater",
         {"check", "download", "install", "download_and_install"},
         {"check", "download", "install", "download_and_install"}},
    };
    return m;
}

// Names must match exactly; the result is null for an unknown one.
const Manifest* find_manifest(std::string_view name) {
    for (const auto& m : manifests())
        if (m.name == name) return &m;
    return nullptr;
}

std::string key_of(const Manifest& m, std::string_view command) {
    // For "core:window" and set_title this gives "plugin:window|set_title", the form in which
    // check_shell_command receives its key.
    return fmt::format("plugin:{}|{}", m.area, command);
}

// Expands one granted permission identifier into (key) entries, one grant each.
void expand(std::string_view id, std::map<std::string, std::vector<Grant>>& out) {
    // Every grant made here is for the window labelled "main" and for local callers.
    const Grant grant{"main", true};
    // This identifier stands for a group and has no manifest of its own, so it is handled before
    // the name is split. The recursion goes one level deep, since "core:path:default" is no longer
    // equal to "core:default".
    if (id == "core:default") {
        for (auto sub : {"core:path", "core:event", "core:window", "core:webview", "core:app",
                         "core:image", "core:resources", "core:menu", "core:tray"})
            expand(fmt::format("{}:default", sub), out);
        return;
    }
    // The last colon separates the two parts because names can contain one:
    // "core:window:allow-set-title" splits into "core:window" and "allow-set-title". Without a
    // colon both parts are the whole identifier, which then grants nothing unless it has a meaning
    // as a permission.
    auto colon = id.rfind(':');
    std::string_view manifest_name = id.substr(0, colon), perm = id.substr(colon + 1);
    const Manifest* m = find_manifest(manifest_name);
    // An unknown name is skipped without a message, so a misspelt identifier only shows when its
    // command is refused.
    if (!m) return;
    if (perm == "default") {
        // Menu, tray and notification grant every command of theirs by default.
        const auto& set = m->defaults.empty() ? m->commands : m->defaults;
        // A command can collect several equal grants: notify gets one from "notification:default"
        // and another from "notification:allow-notify". The check needs just one match, so
        // duplicates do no harm.
        for (auto c : set) out[key_of(*m, c)].push_back(grant);
        return;
    }
    if (!perm.starts_with("allow-")) return;
    // 6 is the length of "allow-".
    std::string command(perm.substr(6));
    // Identifiers are written with hyphens and commands with underscores:
    // "allow-is-permission-granted" names is_permission_granted.
    std::replace(command.begin(), command.end(), '-', '_');
    // Only a command listed in the manifest gets a key; any other name is dropped silently.
    if (std::find(m->commands.begin(), m->commands.end(), command) != m->commands.end())
        out[key_of(*m, command)].push_back(grant);
}

}  // namespace

const std::vector<PermittedCommand>& permitted_commands() {
    static const std::vector<PermittedCommand> table = [] {
        // The map merges repeated keys and iterates in ascending order, so the vector filled from
        // it is already sorted for the search. The explicit window entries are needed because the
        // window defaults hold neither set_title nor set_fullscreen.
        std::map<std::string, std::vector<Grant>> resolved;
        // The main window's capability, in order.
        for (auto id :
             {"core:default", "dialog:default", "notification:default",
              "notification:allow-is-permission-granted", "notification:allow-request-permission",
              "notification:allow-notify", "updater:default", "deep-link:default",
              "shell:allow-open", "process:allow-restart", "core:window:allow-set-title",
              "core:window:allow-set-fullscreen", "clipboard-manager:allow-write-text"})
            expand(id, resolved);
        std::vector<PermittedCommand> out;
        // Keys of a map are constant and have to be copied; the grants can be moved because the
        // map is discarded afterwards.
        for (auto& [k, g] : resolved) out.push_back({k, std::move(g)});
        return out;
    }();
    return table;
}

// No value means the command is allowed; otherwise the result is the text of the refusal.
std::optional<std::string> check_shell_command(std::string_view key, std::string_view label,
                                               bool local) {
    const auto& table = permitted_commands();
    // The search yields the first key not below the wanted one, so equality has to be tested
    // afterwards. "plugin:clipboard-manager|read_text", which is not granted, lands on the
    // write_text entry and is refused by that test.
    auto it =
        std::lower_bound(table.begin(), table.end(), key,
                         [](const PermittedCommand& c, std::string_view k) { return c.key < k; });
    if (it != table.end() && it->key == key)
        for (const auto& g : it->grants)
            if (g.window == label && g.local && local) return std::nullopt;
    // An unknown command, a wrong window and a caller that is not local all get this same message.
    return fmt::format("{} not allowed on window \"{}\": no permission grants it", key, label);
}

}  // namespace vz::shell
