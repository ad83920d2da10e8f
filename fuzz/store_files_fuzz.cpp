// The desktop's store files as read at start-up and by the commands: the first byte picks the
// store, the rest is the file's text.
#include <cstdint>
#include <string_view>

#include "core/unattended.hpp"
#include "desktop/history.hpp"
#include "desktop/settings.hpp"
#include "desktop/trusted_peers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            (void)vz::desktop::parse_trusted_peers_text(text);
            break;
        case 1:
            (void)vz::desktop::parse_history_text(text);
            break;
        case 2:
            (void)vz::desktop::parse_settings_text(text);
            break;
        default:
            (void)vz::core::parse_unattended_text(text);
            break;
    }
    return 0;
}
