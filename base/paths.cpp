/*
 * Builds the data folder path and the device name by trying the detail lookups in order, with a
 * fixed fallback for each.
 */
#include "base/paths.hpp"

namespace vz {

std::filesystem::path app_data_dir() {
    auto base = detail::local_app_data_folder();
    return (base ? *base : std::filesystem::path(".")) / "VuzeRuduze";
}

std::string device_hostname() {
    if (auto v = detail::env_unicode("COMPUTERNAME")) return *v;
    if (auto v = detail::env_unicode("HOSTNAME")) return *v;
    if (auto v = detail::system_host_name()) return *v;
    return "Unknown";
}

}  // namespace vz
