#include "codec/encoder.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "codec/convert.hpp"
#include "codec/h264_encoder.hpp"

namespace vz::codec {

CodecResult<std::unique_ptr<VideoEncoder>> create_encoder(CodecKind kind,
                                                          EncoderSettings settings) {
    switch (kind) {
        case CodecKind::Raw:
            return std::make_unique<RawEncoder>(settings);
        case CodecKind::H264:
            return std::make_unique<H264Encoder>(settings);
        default:
            return codec_fail(CodecError::no_suitable_codec());
    }
}

CodecResult<SharedBuffer> i420_picture(const capture::CapturedFrame& frame) {
    const uint32_t w = frame.width, h = frame.height;
    if (frame.format == PixelFormat::I420) {
        const size_t need = i420_size(w, h);
        if (frame.data.size() < need) {
            return codec_fail(CodecError::encode(
                fmt::format("I420 buffer too small: {} < {}", frame.data.size(), need)));
        }
        return frame.data;
    }
    if (w == 0 || h == 0) return SharedBuffer{};
    const size_t row = static_cast<size_t>(w) * 4;
    const size_t need = static_cast<size_t>(h - 1) * frame.stride + row;
    if (frame.stride < row || frame.data.size() < need) {
        return codec_fail(CodecError::encode(fmt::format(
            "BGRA buffer too small: {} < {} (stride {})", frame.data.size(), need, frame.stride)));
    }
    return bgra_to_i420(frame.data.span(), w, h, frame.stride);
}

CodecResult<std::optional<EncodedFrame>> RawEncoder::encode(const capture::CapturedFrame& frame) {
    auto payload = i420_picture(frame);
    if (!payload) return std::unexpected(payload.error());
    const bool key =
        settings_.keyframe_interval == 0 || frame_count_ % settings_.keyframe_interval == 0;
    ++frame_count_;
    constexpr const char* kTarget = "vuzeruduze_codec::encoder";
    if (vz::log::enabled(kTarget, vz::log::Level::Trace)) {
        vz::log::trace(kTarget, "raw encoded frame",
                       {{"width", frame.width},
                        {"height", frame.height},
                        {"data_len", payload->size()},
                        {"is_keyframe", key}});
    }
    return EncodedFrame{std::move(*payload), frame.timestamp_us, frame.width, frame.height, key};
}

}  // namespace vz::codec
