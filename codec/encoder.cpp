/*
 * Creates encoders and brings captured frames into packed I420, the form the raw encoder emits.
 * Each conversion route first runs check_picture, because the converters writing into caller
 * memory check no sizes themselves. One route returns a buffer that can outlive the call, as an
 * encoded frame needs; the others write into a scratch vector that the caller keeps between
 * frames, and the incremental one relies on what the previous call left there.
 */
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

namespace {

// Checks that the frame's buffer holds its picture.
CodecResult<void> check_picture(const capture::CapturedFrame& frame) {
    const uint32_t w = frame.width, h = frame.height;
    if (frame.format == PixelFormat::I420) {
        const size_t need = i420_size(w, h);
        if (frame.data.size() < need) {
            return codec_fail(CodecError::encode(
                fmt::format("I420 buffer too small: {} < {}", frame.data.size(), need)));
        }
        return {};
    }
    // An empty picture passes before h - 1 is computed, which would wrap to 4294967295 for h == 0.
    if (w == 0 || h == 0) return {};
    const size_t row = static_cast<size_t>(w) * 4;
    // The last row needs only its pixels, not its padding: 100x3 with stride 512 needs 2 * 512 +
    // 400 = 1424 bytes.
    const size_t need = static_cast<size_t>(h - 1) * frame.stride + row;
    // The stride is tested as well because a short one also shrinks `need`, so the length test
    // alone could pass.
    if (frame.stride < row || frame.data.size() < need) {
        return codec_fail(CodecError::encode(fmt::format(
            "BGRA buffer too small: {} < {} (stride {})", frame.data.size(), need, frame.stride)));
    }
    return {};
}

}  // namespace

CodecResult<SharedBuffer> i420_picture(const capture::CapturedFrame& frame) {
    if (auto ok = check_picture(frame); !ok) return std::unexpected(ok.error());
    if (frame.format == PixelFormat::I420) return frame.data;
    if (frame.width == 0 || frame.height == 0) return SharedBuffer{};
    return bgra_to_i420(frame.data.span(), frame.width, frame.height, frame.stride);
}

CodecResult<std::span<const uint8_t>> i420_picture(const capture::CapturedFrame& frame,
                                                   std::vector<uint8_t>& scratch,
                                                   RowWorkers* workers) {
    if (auto ok = check_picture(frame); !ok) return std::unexpected(ok.error());
    // An I420 frame is returned from its own buffer and leaves `scratch` untouched.
    if (frame.format == PixelFormat::I420) return frame.data.span();
    if (frame.width == 0 || frame.height == 0) return std::span<const uint8_t>{};
    scratch.resize(i420_size(frame.width, frame.height));
    bgra_to_i420_into(frame.data.data(), frame.width, frame.height, frame.stride, scratch.data(),
                      workers);
    return std::span<const uint8_t>(scratch);
}

CodecResult<std::span<const uint8_t>> i420_picture_changes(const capture::CapturedFrame& frame,
                                                           std::vector<uint8_t>& scratch,
                                                           RowWorkers* workers) {
    // An empty or differently sized scratch forces a full conversion, which also covers the first
    // frame. Only byte counts are compared: 640x480 and 480x640 both give 460800, so the caller
    // must ensure that the dimensions match too.
    if (frame.format != PixelFormat::Bgra8 ||
        scratch.size() != i420_size(frame.width, frame.height))
        return i420_picture(frame, scratch, workers);
    if (auto ok = check_picture(frame); !ok) return std::unexpected(ok.error());
    if (frame.width == 0 || frame.height == 0) return std::span<const uint8_t>{};
    // Only the changed area is rewritten; the rest of `scratch` still holds the previous picture,
    // so the span returned below covers the whole picture.
    bgra_band_to_i420_into(frame.data.data(), frame.width, frame.height, frame.stride,
                           frame.changed_from, frame.changed_to, scratch.data(), workers,
                           frame.changed_left, frame.changed_right);
    return std::span<const uint8_t>(scratch);
}

CodecResult<std::optional<EncodedFrame>> RawEncoder::encode(const capture::CapturedFrame& frame) {
    auto payload = i420_picture(frame);
    if (!payload) return std::unexpected(payload.error());
    // Interval 0 makes every frame a key frame, and testing it first avoids a modulo by zero. With
    // 30, frames 0, 30 and 60 are keys. A frame that failed above is not counted, so it does not
    // shift this rhythm.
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
