/*
 * Turns one H.264 bitstream at a time into a picture the rest of the program can keep. create()
 * sets the library decoder up completely before an H264Decoder exists, so an object of the class
 * holds a decoder that is ready to use. decode() then goes from the library call, with a flush if
 * the picture is held back, through checks of the size and strides, to one of two outputs chosen
 * at creation. Both outputs copy out of the library's planes into pooled buffers, so a returned
 * frame does not depend on the decoder's own memory. Failures come back as codec errors that name
 * the call.
 */
#include "codec/h264_decoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "codec/convert.hpp"

namespace vz::codec {
namespace {

constexpr const char* kH264DecoderTarget = "vuzeruduze_codec::h264_decoder";

// Hexadecimal because the decoding states are bit flags that can be combined: 18 prints as 0x12,
// which shows the flags 0x10 and 0x02.
std::string decoder_call_error(std::string_view call, long code) {
    return fmt::format("{} returned {:#x}", call, code);
}

}  // namespace

CodecResult<std::unique_ptr<H264Decoder>> H264Decoder::create(PixelFormat output) {
    ISVCDecoder* d = nullptr;
    if (long rc = WelsCreateDecoder(&d); rc != 0 || !d) {
        // A failing code can still come with a decoder, which nobody else would release.
        if (d) WelsDestroyDecoder(d);
        return codec_fail(
            CodecError::decoder_init("H264 init: " + decoder_call_error("WelsCreateDecoder", rc)));
    }
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.bParseOnly = false;
    param.sVideoProperty.size = 0;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // Until the constructor takes d over at the end of create(), no destructor covers it, so a
    // failed step destroys it here before reporting.
    auto fail = [d](std::string_view call, long rc) {
        WelsDestroyDecoder(d);
        return codec_fail(CodecError::decoder_init("H264 init: " + decoder_call_error(call, rc)));
    };
    if (long rc = d->Initialize(&param); rc != 0) return fail("Initialize", rc);
    // SetOption takes the address of its value, hence variables. Zero threads keeps decoding on
    // the calling thread.
    int trace = WELS_LOG_QUIET, threads = 0, error_con = 0;
    if (long rc = d->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
        return fail("SetOption(TRACE_LEVEL)", rc);
    if (long rc = d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0) {
        return fail("SetOption(NUM_OF_THREADS)", rc);
    }
    if (long rc = d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &error_con); rc != 0) {
        return fail("SetOption(ERROR_CON_IDC)", rc);
    }
    vz::log::debug(kH264DecoderTarget, "H264 decoder initialized");
    return std::unique_ptr<H264Decoder>(new H264Decoder(d, output));
}

// decoder_ is not null here, since create() is the one caller of the private constructor and
// passes a checked pointer. The decoder is uninitialised before it is destroyed.
H264Decoder::~H264Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
}

CodecResult<DecodedFrame> H264Decoder::decode(const EncodedFrame& frame) {
    // The library takes the length as an int, so more than 2147483647 bytes would not survive the
    // cast below.
    if (frame.data.size() > static_cast<size_t>(INT32_MAX)) {
        return codec_fail(CodecError::decode("H264 decode: bitstream too large"));
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    if (DECODING_STATE rc = decoder_->DecodeFrameNoDelay(
            frame.data.data(), static_cast<int>(frame.data.size()), planes, &info);
        rc != dsErrorFree) {
        return codec_fail(
            CodecError::decode("H264 decode: " + decoder_call_error("DecodeFrameNoDelay", rc)));
    }
    // Status 0 means the call gave no picture. If the decoder still holds one, it is flushed out
    // now; if not, the input ends in an error, as a successful result must carry a picture.
    if (info.iBufferStatus == 0) {
        int remaining = 0;
        if (long rc =
                decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
            rc != 0) {
            return codec_fail(
                CodecError::decode("H264 decode: " + decoder_call_error("GetOption", rc)));
        }
        if (remaining == 0) return codec_fail(CodecError::decode("H264 returned no frame"));
        // Cleared again so that the checks below see what FlushFrame wrote and nothing from the
        // first call.
        planes[0] = planes[1] = planes[2] = nullptr;
        std::memset(&info, 0, sizeof info);
        if (DECODING_STATE rc = decoder_->FlushFrame(planes, &info); rc != dsErrorFree) {
            return codec_fail(
                CodecError::decode("H264 decode: " + decoder_call_error("FlushFrame", rc)));
        }
        if (info.iBufferStatus == 0) {
            return codec_fail(
                CodecError::decode("H264 decode: Buffer status invalid, we have outstanding frames "
                                   "but failed to flush them."));
        }
    }
    if (!planes[0] || !planes[1] || !planes[2])
        return codec_fail(CodecError::decode("H264 returned no frame"));

    const auto& sys = info.UsrData.sSystemBuffer;
    // The signs are tested first, because a width of -1 would become 4294967295 as unsigned. A
    // stride shorter than its row would make the copies mix rows: a width of 1920 needs strides of
    // at least 1920 and 960.
    if (sys.iWidth <= 0 || sys.iHeight <= 0 ||
        !frame_size_allowed(static_cast<uint32_t>(sys.iWidth),
                            static_cast<uint32_t>(sys.iHeight)) ||
        sys.iStride[0] < sys.iWidth || sys.iStride[1] < sys.iWidth / 2) {
        return codec_fail(CodecError::decode(
            fmt::format("H264 decode: picture {}x{} (strides {}, {}) out of bounds", sys.iWidth,
                        sys.iHeight, sys.iStride[0], sys.iStride[1])));
    }
    const uint32_t w = static_cast<uint32_t>(sys.iWidth), h = static_cast<uint32_t>(sys.iHeight);
    const size_t luma_stride = static_cast<size_t>(sys.iStride[0]);
    const size_t chroma_stride = static_cast<size_t>(sys.iStride[1]);

    if (output_ == PixelFormat::I420) {
        // The planes packed without their padding, only the rows that changed rewritten; the
        // consumer converts them.
        PackedPicture packed =
            packer_.pack(planes[0], luma_stride, planes[1], planes[2], chroma_stride, w, h);
        if (vz::log::enabled(kH264DecoderTarget, vz::log::Level::Trace)) {
            vz::log::trace(kH264DecoderTarget, "H264 decoded frame",
                           {{"w", w}, {"h", h}, {"input_size", frame.data.size()}, {"i420", true}});
        }
        // For the first picture, and after a change of size, pack() has nothing to compare with:
        // it copies every row and leaves the list of changed rows empty.
        DecodedFrame out{std::move(packed.data), frame.timestamp_us, w, h, PixelFormat::I420};
        out.changes = std::move(packed.changes);
        return out;
    }
    // Straight from the library's padded planes into a buffer of the pool.
    SharedBuffer::Builder bgra = pool_.take(static_cast<size_t>(w) * h * 4);
    // At four bytes a pixel without row padding, 1920x1080 fills 8294400 bytes.
    i420_planes_to_bgra_into(planes[0], luma_stride, planes[1], planes[2], chroma_stride, w, h,
                             bgra.data(), workers_.get(w, h));
    // Frozen before the trace, which reads the size from out; out itself is moved away only in the
    // return.
    SharedBuffer out = std::move(bgra).freeze();
    if (vz::log::enabled(kH264DecoderTarget, vz::log::Level::Trace)) {
        vz::log::trace(
            kH264DecoderTarget, "H264 decoded frame",
            {{"w", w}, {"h", h}, {"input_size", frame.data.size()}, {"output_size", out.size()}});
    }
    return DecodedFrame{std::move(out), frame.timestamp_us, w, h, PixelFormat::Bgra8};
}

}  // namespace vz::codec
