#pragma once
// Where the program keeps its files, and the name this device shows to users and peers.
// Neither function caches, logs or creates anything.
#include <filesystem>
#include <optional>
#include <string>

namespace vz {

// "VuzeRuduze" under the user's local application-data folder, or under "." when that folder
// cannot be found. On Linux the local application-data folder is $XDG_DATA_HOME, else
// $HOME/.local/share.
std::filesystem::path app_data_dir();

// COMPUTERNAME, else HOSTNAME (a variable set to the empty text counts as set), else the
// system's host name where the platform has one to ask for (Linux), else "Unknown".
std::string device_hostname();

namespace detail {
// The platform's local application-data folder, when it can be found.
std::optional<std::filesystem::path> local_app_data_folder();
// The value of an environment variable when it is set and valid Unicode.
std::optional<std::string> env_unicode(const char* name);
// The host name the system reports, when it is not empty and valid Unicode.
std::optional<std::string> system_host_name();
}  // namespace detail

}  // namespace vz
