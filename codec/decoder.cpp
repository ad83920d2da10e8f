/*
 * Chooses a decoder by codec kind and implements the raw one, whose payload already is a packed
 * I420 picture. Raw decoding bounds the dimensions, checks the payload against the size they
 * imply, then passes the picture on or converts it to BGRA. It keeps no state between frames
 * besides the output format.
 */
#include "codec/decoder.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "codec/convert.hpp"
#include "codec/h264_decoder.hpp"

namespace vz::codec {

CodecResult<std::unique_ptr<VideoDecoder>> create_decoder(CodecKind kind, PixelFormat output) {
    switch (kind) {
        case CodecKind::Raw:
            return std::make_unique<RawDecoder>(output);
        case CodecKind::H264: {
            auto d = H264Decoder::create(output);
            if (!d) return std::unexpected(d.error());
            return std::unique_ptr<VideoDecoder>(std::move(*d));
        }
        default:
            return codec_fail(CodecError::no_suitable_codec());
    }
}

CodecResult<DecodedFrame> RawDecoder::decode(const EncodedFrame& frame) {
    // Width and height come from the peer: bounded before they size anything.
    if (!frame_size_allowed(frame.width, frame.height)) {
        return codec_fail(CodecError::decode(
            fmt::format("frame size {}x{} out of bounds", frame.width, frame.height)));
    }
    // For example, 5x3 needs 15 + 2 * 2 * 1 = 19 bytes. Only a shorter payload fails; surplus
    // bytes are cut off for I420 output and ignored by the BGRA conversion.
    const size_t need = i420_size(frame.width, frame.height);
    if (frame.data.size() < need) {
        return codec_fail(CodecError::decode(
            fmt::format("raw payload too small: {} < {}", frame.data.size(), need)));
    }
    // The payload is the I420 picture itself: handed on as it is where I420 is wanted.
    SharedBuffer out =
        output_ == PixelFormat::I420
            ? (frame.data.size() == need ? frame.data
                                         : SharedBuffer::copy_of(frame.data.span().first(need)))
            : i420_to_bgra(frame.data.span(), frame.width, frame.height);
    constexpr const char* kTarget = "vuzeruduze_codec::decoder";
    if (vz::log::enabled(kTarget, vz::log::Level::Trace)) {
        vz::log::trace(
            kTarget, "raw decoded frame",
            {{"width", frame.width}, {"height", frame.height}, {"data_len", out.size()}});
    }
    // The buffer is moved out here, so its size has to be logged before this point.
    return DecodedFrame{std::move(out), frame.timestamp_us, frame.width, frame.height, output_};
}

}  // namespace vz::codec
