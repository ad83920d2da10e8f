// A clipboard-stream message from the peer, taken the way the receiving side takes it: the
// update, the content it carries, and for a picture the PNG decode the local clipboard does.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "clipboard/image.hpp"
#include "clipboard/update.hpp"

using namespace vz::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto update = decode_update(std::span<const uint8_t>(data, size));
    if (!update) return 0;
    auto bytes = encode_update(*update);
    auto again = decode_update(bytes);
    if (!again || !(*again == *update)) std::abort();
    auto content = content_from_update(*update);
    if (!content) return 0;
    if (const auto* picture = std::get_if<ImageContent>(&*content)) {
        auto image = image::decode_content(*picture);
        if (image && image->pixels.size() < static_cast<size_t>(image->width) * image->height * 4)
            std::abort();
    }
    return 0;
}
