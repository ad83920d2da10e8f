#pragma once
// The frontend's files, compressed with Brotli at build time and embedded in the program, and
// the content security policy under which the shell serves them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::shell {

struct AssetEntry {
    std::string_view key;                   // path below the frontend folder with a leading "/"
    std::span<const unsigned char> stored;  // Brotli
    size_t plain_size;
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;  // the page's inline scripts
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> global_hashes;  // one per script file
    std::span<const PageHashes> pages;
};

// The table generated from frontend/dist.
const AssetTable& embedded_assets();

// The policy text of the application context.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; connect-src 'self' ws: wss: http: https:; media-src 'self' blob:";

class FrontendAssets {
  public:
    explicit FrontendAssets(const AssetTable& table = embedded_assets()) : table_(table) {}

    // The plain bytes of the file with exactly this key, decompressed anew; empty when the key is
    // unknown or its bytes do not decompress.
    std::optional<std::string> get(std::string_view key) const;
    // Every key with its stored (compressed) bytes, in table order.
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list() const;
    // The global hashes followed by the page's own.
    std::vector<std::string> script_hashes(std::string_view page) const;
    // The policy sent with a page: the script hashes joined to the script sources.
    std::string policy_for(std::string_view page) const;

  private:
    const AssetTable& table_;
};

// The MIME type by file name extension.
std::string_view content_type_for(std::string_view key);

}  // namespace vz::shell
