#pragma once
// What the main window's page may call of the shell: the table of permitted shell commands
// ("plugin:<area>|<command>"), resolved from the permission sets the window is granted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::shell {

struct Grant {
    std::string_view window;  // window label pattern; "main"
    bool local = true;        // only the application's own pages
};

struct PermittedCommand {
    std::string key;  // "plugin:<area>|<command>"
    std::vector<Grant> grants;
};

// The resolved table, sorted by key.
const std::vector<PermittedCommand>& permitted_commands();

// Nothing when the command may run for a page of window `label` (`local`: served from the
// embedded assets); otherwise the refusal text.
std::optional<std::string> check_shell_command(std::string_view key, std::string_view label,
                                               bool local);

}  // namespace vz::shell
