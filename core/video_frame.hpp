#pragma once
// The plaintext of one message on the video stream: codec byte, width and height (big-endian),
// key-frame byte, then the encoder's bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What the host can say of a shared window's picture instead of sending one. On the wire a
// video message with a picture size of 0 x 0 whose one payload byte is the state (a viewer that
// does not know it drops it as out of bounds).
enum class PictureNotice : uint8_t {
    Shown = 0,      // the window is back: pictures follow
    Hidden = 1,     // the window is hidden or closed
    OffScreen = 2,  // no part of the window is on the screen
};
std::vector<uint8_t> build_picture_notice(codec::CodecKind codec, PictureNotice notice);
// The notice a video message carries; nothing for a picture or a malformed notice.
std::optional<PictureNotice> parse_picture_notice(std::span<const uint8_t> bytes);
// "shown", "hidden", "off-screen": the form the user interface's events carry.
std::string_view picture_notice_name(PictureNotice notice);

}  // namespace vz::core
