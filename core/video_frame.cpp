#include "core/video_frame.hpp"

#include <fmt/format.h>

namespace vz::core {

namespace {
constexpr uint8_t kOrderWire[5] = {0, 2, 1, 3, 4};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

uint8_t codec_order_to_wire(uint8_t i) { return i < 5 ? kOrderWire[i] : i; }
uint8_t codec_wire_to_order(uint8_t w) { return w < 5 ? kOrderWire[w] : w; }

std::vector<uint8_t> build_video_frame(WireCodec codec, uint32_t width, uint32_t height,
                                       bool keyframe, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(10 + payload.size());
    out.push_back(static_cast<uint8_t>(codec));
    put_u32(out, width);
    put_u32(out, height);
    out.push_back(keyframe ? 1 : 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<VideoFrameView> parse_video_frame(std::span<const uint8_t> b) {
    if (b.size() < 10) return fail(fmt::format("video frame too short: {} bytes", b.size()));
    if (b[0] > 4) return fail(fmt::format("unknown codec byte: {}", b[0]));
    uint32_t w = get_u32(&b[1]), h = get_u32(&b[5]);
    if (w == 0 || h == 0 || w > kMaxVideoDimension || h > kMaxVideoDimension)
        return fail(fmt::format("video frame size out of bounds: {}x{}", w, h));
    return VideoFrameView{static_cast<WireCodec>(b[0]), w, h, b[9] != 0, b.subspan(10)};
}

}  // namespace vz::core
