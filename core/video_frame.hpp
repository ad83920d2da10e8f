#pragma once
// The plaintext of one message on the video stream: codec byte, width and height (big-endian),
// key-frame byte, then the encoder's bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vz::core {

// The codec byte on the wire: Raw 0, H264 1, Vp9 2, H265 3, Av1 4.
enum class WireCodec : uint8_t { Raw = 0, H264 = 1, Vp9 = 2, H265 = 3, Av1 = 4 };

// The codecs' declaration order (Raw, Vp9, H264, H265, Av1) and the wire numbering map onto
// each other through the same table in both directions.
uint8_t codec_order_to_wire(uint8_t declaration_index);
uint8_t codec_wire_to_order(uint8_t wire);

// Largest picture a peer may announce (D4).
inline constexpr uint32_t kMaxVideoDimension = 16384;

struct VideoFrameView {
    WireCodec codec;
    uint32_t width;
    uint32_t height;
    bool keyframe;
    std::span<const uint8_t> payload;
};

std::vector<uint8_t> build_video_frame(WireCodec codec, uint32_t width, uint32_t height,
                                       bool keyframe, std::span<const uint8_t> payload);

// Checks the header: at least 10 bytes, a known codec byte, a picture within the bounds.
Result<VideoFrameView> parse_video_frame(std::span<const uint8_t> bytes);

}  // namespace vz::core
