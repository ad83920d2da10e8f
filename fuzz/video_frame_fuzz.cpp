// The header of a message on the video stream. A header that reads names a picture size within
// the codec's bounds, and builds back to the same bytes (a key-frame byte other than 1 reads as
// a key frame and builds as 1). A message that reads as a picture notice is no picture, and builds
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/types.hpp"
#include "core/video_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto notice = vz::core::parse_picture_notice(bytes)) {
        if (vz::core::parse_video_frame(bytes)) std::abort();
        auto codec = vz::codec::codec_from_wire(data[0]);
        if (!codec || vz::core::build_picture_notice(*codec, *notice) !=
                          std::vector<uint8_t>(data, data + size))
            std::abort();
        return 0;
    }
    auto frame = vz::core::parse_video_frame(bytes);
    if (!frame) return 0;
    if (frame->width == 0 || frame->height == 0 ||
        !vz::codec::frame_size_allowed(frame->width, frame->height))
        std::abort();
    if (frame->payload.data() != data + 10 || frame->payload.size() != size - 10) std::abort();
    auto built = vz::core::build_video_frame(frame->codec, frame->width, frame->height,
                                             frame->keyframe, frame->payload);
    if (built.size() != size) std::abort();
    for (size_t i = 0; i < size; ++i) {
        uint8_t want = i == 9 ? (data[9] != 0 ? 1 : 0) : data[i];
        if (built[i] != want) std::abort();
    }
    return 0;
}
