// A cursor frame from the host, as the viewer reads it once decrypted. A frame that decodes
// names one of the user interface's shapes ("default" for an unknown byte), turns into a
// "cursor-update" payload of exactly x, y, shape and visible, and the host's encoding of the same
// pointer decodes to the same update.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/cursor_frame.hpp"

using namespace vz;
using namespace vz::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto update = decode_cursor_frame(std::span<const uint8_t>(data, size));
    if (!update) {
        if (size >= kCursorFrameSize) std::abort();
        return 0;
    }
    bool known = false;
    for (uint8_t s = 1; s <= 11; ++s) known = known || cursor_shape_text(s) == update->shape;
    if (!known) std::abort();

    json::Json j = cursor_update_json(*update);
    if (!j.is_object() || j.size() != 4 || j["x"].get<int32_t>() != update->x ||
        j["y"].get<int32_t>() != update->y || j["shape"].get<std::string>() != update->shape ||
        j["visible"].get<bool>() != update->visible)
        std::abort();

    capture::CursorSample sample;
    sample.x = update->x;
    sample.y = update->y;
    sample.shape = data[8] >= 1 && data[8] <= 11 ? static_cast<capture::CursorShape>(data[8])
                                                 : capture::CursorShape::Default;
    sample.visible = update->visible;
    auto frame = encode_cursor_frame(sample);
    auto again = decode_cursor_frame(frame);
    if (!again || !(*again == *update)) std::abort();
    return 0;
}
