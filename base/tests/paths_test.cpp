/*
 * Checks that the data folder and the device name are worked out anew at each call, by changing
 * the environment or the current directory between calls. Both belong to the whole process, so
 * they have to be put back for later tests: EnvGuard does this for variables, and the test that
 * changes directory does it by hand.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/paths.hpp"

namespace {
// Changes variables for the length of a scope. A null value unsets the variable.
struct EnvGuard {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        // The old value is copied before the change, since the pointer from getenv may not outlive
        // it. An empty optional means the variable was unset, which differs from set to empty.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        // Undoing in reverse matters when a variable is set more than once. After /tmp/xdg-a,
        // /tmp/xdg-b and null, the saved values are the original, a and b; going forwards would
        // end on b instead of the original.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
};
}  // namespace

TEST(AppDataDir, FollowsTheEnvironmentWithoutCaching) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", "/tmp/xdg-a");
    EXPECT_EQ(vz::app_data_dir(), std::filesystem::path("/tmp/xdg-a/VuzeRuduze"));
    env.set("XDG_DATA_HOME", "/tmp/xdg-b");
    EXPECT_EQ(vz::app_data_dir(), std::filesystem::path("/tmp/xdg-b/VuzeRuduze"));
    env.set("XDG_DATA_HOME", nullptr);
    // HOME counts once XDG_DATA_HOME is unset.
    env.set("HOME", "/home/someone");
    EXPECT_EQ(vz::app_data_dir(), std::filesystem::path("/home/someone/.local/share/VuzeRuduze"));
}

TEST(AppDataDir, FallsBackToCurrentDirectoryAndFollowsIt) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", nullptr);
    auto p = vz::app_data_dir();
    EXPECT_EQ(p, std::filesystem::path("./VuzeRuduze"));
    // A relative path: it resolves against whatever the current directory is at use time.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path("/tmp");
    // The joined path is /tmp/./VuzeRuduze, and normalising removes the dot before the comparison.
    EXPECT_EQ(std::filesystem::absolute(vz::app_data_dir()).lexically_normal(),
              std::filesystem::path("/tmp/VuzeRuduze"));
    std::filesystem::current_path(old);
}

TEST(DeviceHostname, SourcesInOrder) {
    EnvGuard env;
    env.set("COMPUTERNAME", "DESK-1");
    env.set("HOSTNAME", "linuxbox");
    EXPECT_EQ(vz::device_hostname(), "DESK-1");
    env.set("COMPUTERNAME", nullptr);
    EXPECT_EQ(vz::device_hostname(), "linuxbox");
    env.set("HOSTNAME", nullptr);
    // Neither variable: the system's own host name (shells rarely export HOSTNAME).
    std::array<char, 256> name{};
    // Passing one byte less than the zeroed buffer holds keeps a terminator at the end, even for a
    // name that fills it.
    ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
    const std::string system_name(name.data());
    EXPECT_EQ(vz::device_hostname(), system_name.empty() ? "Unknown" : system_name);
    env.set("HOSTNAME", "");
    EXPECT_EQ(vz::device_hostname(), "");  // set to empty counts as set
    // The byte FF cannot occur in UTF-8, so this value is set but unusable.
    env.set("COMPUTERNAME", "bad\xFF");
    env.set("HOSTNAME", "fallback");
    EXPECT_EQ(vz::device_hostname(), "fallback");  // not valid Unicode: next source
}
