/*
 * Packs and unpacks the 10-byte header before each encoded picture: width at bytes 1 to 4, height
 * at 5 to 8, key-frame flag at 9. A notice reuses this layout with a zero size, which the picture
 * parser refuses and the notice parser demands, so no buffer passes both.
 */
#include "core/video_frame.hpp"

#include <fmt/format.h>

namespace vz::core {

namespace {
// Most significant byte first on any machine: 1920 is 0x780 and goes out as 00 00 07 80.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
uint32_t get_u32(const uint8_t* p) {
    // Reads four bytes unchecked, so callers test the length first.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

std::vector<uint8_t> build_video_frame(codec::CodecKind codec, uint32_t width, uint32_t height,
                                       bool keyframe, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(10 + payload.size());
    out.push_back(codec::codec_wire_code(codec));
    put_u32(out, width);
    put_u32(out, height);
    out.push_back(keyframe ? 1 : 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> build_picture_notice(codec::CodecKind codec, PictureNotice notice) {
    const uint8_t state = static_cast<uint8_t>(notice);
    return build_video_frame(codec, 0, 0, false, std::span<const uint8_t>(&state, 1));
}

std::optional<PictureNotice> parse_picture_notice(std::span<const uint8_t> b) {
    // Ten header bytes plus one state byte make 11. A state above 2 has no enumerator, so it is
    // refused before the cast.
    if (b.size() != 11 || !codec::codec_from_wire(b[0]) || get_u32(&b[1]) != 0 ||
        get_u32(&b[5]) != 0 || b[9] != 0 || b[10] > 2)
        return std::nullopt;
    return static_cast<PictureNotice>(b[10]);
}

std::string_view picture_notice_name(PictureNotice notice) {
    switch (notice) {
        case PictureNotice::Hidden:
            return "hidden";
        case PictureNotice::OffScreen:
            return "off-screen";
        case PictureNotice::Shown:
            break;
    }
    return "shown";
}

std::expected<VideoFrameView, VideoFrameError> parse_video_frame(std::span<const uint8_t> b) {
    using Kind = VideoFrameError::Kind;
    if (b.size() < 10)
        return std::unexpected(VideoFrameError{
            Kind::TooShort, fmt::format("video frame too short: {} bytes", b.size())});
    auto kind = codec::codec_from_wire(b[0]);
    if (!kind)
        return std::unexpected(
            VideoFrameError{Kind::UnknownCodec, fmt::format("unknown codec byte: {}", b[0])});
    uint32_t w = get_u32(&b[1]), h = get_u32(&b[5]);
    if (w == 0 || h == 0 || !codec::frame_size_allowed(w, h))
        return std::unexpected(VideoFrameError{
            Kind::SizeOutOfBounds, fmt::format("video frame size out of bounds: {}x{}", w, h)});
    // The payload is a view into `b`, so that buffer must outlive the result; with exactly 10
    // bytes it is empty.
    return VideoFrameView{*kind, w, h, b[9] != 0, b.subspan(10)};
}

}  // namespace vz::core
