/*
 * Answers the detail lookups from the process environment and gethostname, giving nullopt whenever
 * a value is missing or unusable.
 */
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace vz::detail {

std::optional<std::filesystem::path> local_app_data_folder() {
    // The XDG data folder stands in for the local application-data folder; it must be absolute.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg);
    // An empty or relative HOME is refused too, so the result never depends on the working
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::optional<std::string> env_unicode(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

std::optional<std::string> system_host_name() {
    std::array<char, 256> buf{};
    // The last byte stays out of reach, so the zeroed buffer is terminated even if the name is cut
    // short.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    std::string s(buf.data());
    if (s.empty() || !utf8::is_valid(s)) return std::nullopt;
    return s;
}

}  // namespace vz::detail
