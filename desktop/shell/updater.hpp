#pragma once
// Self-update: asks the update endpoint whether a newer version exists, downloads it, and
// installs it only when its minisign signature verifies with the built-in public key.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vz::shell {

struct UpdaterConfig {
    std::string endpoint;  // with "{{target}}" and "{{current_version}}" placeholders
    std::string pubkey;    // Base64 of the minisign public-key file
    std::string target = "linux-x86_64";
    std::string current_version = "0.1.0";
    std::string ca_file;                 // extra trust anchors (PEM); empty: the system's
    std::filesystem::path install_path;  // the file an update replaces
    int timeout_secs = 30;
    uint64_t max_download = 512ull << 20;
};

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

struct DownloadEvents {
    std::function<void(std::optional<uint64_t> content_length)> started;
    std::function<void(uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// Whether the endpoint names an update service: it is not empty and its host is not under the
// reserved top-level domain "invalid" (the build's placeholder), which never resolves.
bool update_service_configured(const UpdaterConfig& config);

// The endpoint with its placeholders filled in.
std::string expand_endpoint(const UpdaterConfig& config);

// Parses the update description; nothing when it offers no newer version than the running one.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    const UpdaterConfig& config, std::string_view body);

// Blocking; call off the GTK thread. Errors read "update check failed: ..."; without a configured
// update service, nothing is asked.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config);

// Blocking. Downloads, verifies and atomically replaces `install_path`; nothing is written when
// the signature does not verify. Errors read "update install failed: ...".
std::expected<void, std::string> download_and_install(const UpdaterConfig& config,
                                                      const UpdateInfo& update,
                                                      const DownloadEvents& events);

// Writes `data` over `path` atomically (temporary file in the same folder, flush, rename).
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view data);

}  // namespace vz::shell
