#pragma once
// The plaintext of one message on the video stream: codec byte, width and height (big-endian),
// key-frame byte, then the encoder's bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <expected>

#include "codec/types.hpp"

namespace vz::core {

struct VideoFrameView {
    codec::CodecKind codec;
    uint32_t width;
    uint32_t height;
    bool keyframe;
    std::span<const uint8_t> payload;
};

// The codec byte is the codec's wire code (codec::codec_wire_code).
std::vector<uint8_t> build_video_frame(codec::CodecKind codec, uint32_t width, uint32_t height,
                                       bool keyframe, std::span<const uint8_t> payload);

// Why a header was refused; `message` reads "video frame too short: {} bytes", "unknown codec
// byte: {}" or "video frame size out of bounds: {}x{}".
struct VideoFrameError {
    enum class Kind { TooShort, UnknownCodec, SizeOutOfBounds };
    Kind kind;
    std::string message;
};

// Checks the header: at least 10 bytes, a known codec byte, and a picture size that is not zero
// and that codec::frame_size_allowed admits (a peer-announced size is bounded before it sizes
// any buffer).
std::expected<VideoFrameView, VideoFrameError> parse_video_frame(std::span<const uint8_t> bytes);

}  // namespace vz::core
