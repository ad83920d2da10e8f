/*
 * Pins which shell commands the main window may call. One test checks the permission table itself:
 * its size, its order and the window each grant names. The others put command keys through the
 * check and expect either no answer, meaning allowed, or a refusal text. Granting or withdrawing a
 * command therefore means updating the counts here as well as the key lists.
 */
#include "desktop/shell/capability.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vz::shell {
namespace {

// The check returns a refusal text or nothing, so an empty result means allowed; the question is
// put for the main window and the application's own page.
bool allowed(std::string_view key) {
    return !check_shell_command(key, "main", true);
}

TEST(Capability, MainWindowTableHoldsTheGrantedCommandsOnly) {
    const auto& table = permitted_commands();
    EXPECT_EQ(table.size(), 119u);
    // This comparison lets equal keys stand side by side, so it proves order but not uniqueness.
    EXPECT_TRUE(
        std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.key < b.key; }));
    size_t per_area_window = 0;
    for (auto& c : table) {
        if (c.key.starts_with("plugin:window|")) ++per_area_window;
        for (auto& g : c.grants) {
            EXPECT_EQ(g.window, "main");
            EXPECT_TRUE(g.local);
        }
    }
    EXPECT_EQ(per_area_window, 28u);
    auto notify = std::find_if(table.begin(), table.end(),
                               [](auto& c) { return c.key == "plugin:notification|notify"; });
    ASSERT_NE(notify, table.end());
    // One command can hold several grants, so table.size() counts commands, not grants.
    EXPECT_EQ(notify->grants.size(), 2u);
}

TEST(Capability, WhatTheFrontendCallsIsAllowed) {
    for (auto key :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|set_title",
          "plugin:window|is_fullscreen", "plugin:window|set_fullscreen", "plugin:updater|check",
          "plugin:updater|download_and_install", "plugin:process|restart", "plugin:dialog|open",
          "plugin:dialog|save", "plugin:notification|is_permission_granted",
          "plugin:notification|request_permission", "plugin:notification|notify",
          "plugin:shell|open", "plugin:deep-link|get_current", "plugin:clipboard-manager|write_text"})
        EXPECT_TRUE(allowed(key)) << key;
}

TEST(Capability, EverythingElseIsRefusedWithTheShellsText) {
    // The key ending in a space shows that matching is exact, and the bare "plugin:" that a prefix
    // grants nothing.
    for (auto key : {"plugin:window|set_size", "plugin:process|exit", "plugin:shell|execute",
                     "plugin:shell|spawn", "plugin:window|close", "plugin:deep-link|register",
                     "plugin:fs|read_file", "plugin:clipboard-manager|read_text", "plugin:window|set_title ", "plugin:", "get_settings"})
        EXPECT_FALSE(allowed(key)) << key;
    EXPECT_EQ(*check_shell_command("plugin:window|set_size", "main", true),
              "plugin:window|set_size not allowed on window \"main\": no permission grants it");
    // Another window, or a page that is not the application's own, matches no grant.
    EXPECT_TRUE(check_shell_command("plugin:window|set_title", "other", true));
    // Here true means a refusal came back, the reverse of allowed().
    EXPECT_TRUE(check_shell_command("plugin:window|set_title", "main", false));
}

}  // namespace
}  // namespace vz::shell
