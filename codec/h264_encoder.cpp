#include "codec/h264_encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "codec/convert.hpp"

namespace vz::codec {
namespace {

constexpr const char* kH264EncoderTarget = "vuzeruduze_codec::h264_encoder";

std::string encoder_call_error(std::string_view call, long code) {
    return fmt::format("{} returned {}", call, code);
}

}  // namespace

struct H264Encoder::Library {
    ISVCEncoder* encoder = nullptr;
    SFrameBSInfo info{};
    bool initialised = false;
    uint32_t width = 0, height = 0;
    float frame_rate = kH264FrameRate;  // what the rate control plans for now

    ~Library() {
        if (encoder) {
            encoder->Uninitialize();
            WelsDestroySVCEncoder(encoder);
        }
    }
};

unsigned h264_conversion_parts(uint32_t width, uint32_t height) {
    // Below 720p one thread keeps up on its own.
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels < 1280ull * 720) return 1;
    return std::clamp(usable_processors(), 1u, 4u);
}

int h264_encode_slices(uint32_t width, uint32_t height) {
    // Each slice is coded on a thread of its own; a small picture is not worth the slices' cost
    // in bits (about 6 % more under motion). Four slices suit two processors as well as more: on
    // two, a 1080p desk change was coded in 4.7-4.9 ms against 6.1-6.8 ms in one slice, a
    // whole-screen change in 7.0-7.6 against 10.5-11.8 ms, while two slices gained little or
    // nothing. With one processor the threads would only take turns.
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels < 1280ull * 720 || usable_processors() < 2) return 1;
    return 4;
}

bool h264_skips_pictures(QualityPreset quality) {
    // At High and Ultra a key frame is a few tenths of a second of the budget: the rate control
    // repays it with a coarser quantiser over the next pictures instead of leaving pictures out.
    // The lower presets keep skipping, or a key frame would take seconds of their budget.
    return quality != QualityPreset::High && quality != QualityPreset::Ultra;
}

bool h264_size_allowed(uint32_t width, uint32_t height) {
    return std::max(width, height) <= 3840 && std::min(width, height) <= 2160;
}

H264Encoder::H264Encoder(EncoderSettings settings)
    : settings_(settings), workers_(h264_conversion_parts) {}
H264Encoder::~H264Encoder() = default;

CodecResult<void> H264Encoder::ensure_library() {
    if (lib_) return {};
    ISVCEncoder* enc = nullptr;
    int rc = WelsCreateSVCEncoder(&enc);
    if (rc != 0 || !enc) {
        if (enc) WelsDestroySVCEncoder(enc);
        return codec_fail(CodecError::encoder_init("H264 init: " +
                                                   encoder_call_error("WelsCreateSVCEncoder", rc)));
    }
    lib_ = std::make_unique<Library>();
    lib_->encoder = enc;
    vz::log::debug(kH264EncoderTarget, "H264 encoder initialized",
                   {{"bitrate", preset_bitrate(settings_.quality)},
                    {"quality", quality_preset_name(settings_.quality)}});
    return {};
}

CodecResult<void> H264Encoder::initialise(uint32_t w, uint32_t h) {
    if (!h264_size_allowed(w, h)) {
        return codec_fail(CodecError::encode(
            "H264 encode: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
    }
    ISVCEncoder* enc = lib_->encoder;
    SEncParamExt p{};
    if (int rc = enc->GetDefaultParams(&p); rc != 0) {
        return codec_fail(
            CodecError::encode("H264 encode: " + encoder_call_error("GetDefaultParams", rc)));
    }
    const int bitrate = static_cast<int>(preset_bitrate(settings_.quality));
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(w);
    p.iPicHeight = static_cast<int>(h);
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_BITRATE_MODE;
    // The rate control spreads the bitrate over this many pictures a second; the library takes
    // 0 as 1, which gives every picture a whole second's bits and leaves the preset without
    // effect.
    p.fMaxFrameRate = kH264FrameRate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = static_cast<int>(w);
    p.sSpatialLayers[0].iVideoHeight = static_cast<int>(h);
    p.sSpatialLayers[0].fFrameRate = kH264FrameRate;
    p.sSpatialLayers[0].iSpatialBitrate = bitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = bitrate;
    // A large picture is coded in horizontal slices, one thread each, at once.
    const int slices = h264_encode_slices(w, h);
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
    // The quicker mode decision: a tenth less time per picture (a whole-screen change or a
    // motion) for about 0.4 dB on text, at the same size.
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = h264_skips_pictures(settings_.quality);
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = slices;
    // No deblocking: it blurs the sharp edges of text and window borders (a picture of them
    // comes out closer to its source without it, at the same size) and costs the encoder and
    // every decoder a fifth or more of their time per picture.
    p.iLoopFilterDisableIdc = 1;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    // Background detection lets the still parts of the screen through as skipped macroblocks.
    // The adaptive quantiser and the scene-change detection are both whole-picture analyses made
    // before any slice is coded, on one thread: without them a 1080p desk change was coded in
    // 5.0 ms against 7.4, a whole-screen change in 6.5 against 9.5 and a picture of motion in 5.3
    // against 7.3 (four processors), with pictures of the same size and quality at High and Ultra.
    // A new scene is then a predicted picture whose macroblocks are mostly intra-coded.
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;

    if (lib_->initialised) {
        if (int rc = enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0) {
            return codec_fail(CodecError::encode(
                "H264 encode: " +
                encoder_call_error("SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT)", rc)));
        }
        enc->ForceIntraFrame(true);
    } else {
        // Quiet before the first initialisation too, so parameter checks print nothing.
        int quiet = WELS_LOG_QUIET;
        enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        if (int rc = enc->InitializeExt(&p); rc != 0) {
            return codec_fail(
                CodecError::encode("H264 encode: " + encoder_call_error("InitializeExt", rc)));
        }
        if (int rc = enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) {
            return codec_fail(CodecError::encode(
                "H264 encode: " + encoder_call_error("SetOption(ENCODER_OPTION_TRACE_LEVEL)", rc)));
        }
        int format = videoFormatI420;
        if (int rc = enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
            return codec_fail(CodecError::encode(
                "H264 encode: " + encoder_call_error("SetOption(ENCODER_OPTION_DATAFORMAT)", rc)));
        }
    }
    lib_->initialised = true;
    lib_->width = w;
    lib_->height = h;
    lib_->frame_rate = kH264FrameRate;
    return {};
}

bool H264Encoder::retarget(QualityPreset quality) {
    if (!lib_ || !lib_->initialised) {
        // Nothing coded yet: the first initialisation takes the new preset.
        settings_.quality = quality;
        return true;
    }
    ISVCEncoder* enc = lib_->encoder;
    const int bitrate = static_cast<int>(preset_bitrate(quality));
    const bool raise = preset_bitrate(quality) > preset_bitrate(settings_.quality);
    // The target never above the maximum: the maximum moves first when the rate goes up.
    auto set = [&](ENCODER_OPTION option) {
        for (LAYER_NUM layer : {SPATIAL_LAYER_ALL, SPATIAL_LAYER_0}) {
            SBitrateInfo info{layer, bitrate};
            if (enc->SetOption(option, &info) != 0) return false;
        }
        return true;
    };
    const bool rates = raise ? set(ENCODER_OPTION_MAX_BITRATE) && set(ENCODER_OPTION_BITRATE)
                             : set(ENCODER_OPTION_BITRATE) && set(ENCODER_OPTION_MAX_BITRATE);
    bool skip = h264_skips_pictures(quality);
    if (!rates || enc->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip) != 0) {
        vz::log::debug(kH264EncoderTarget, "H264 encoder cannot change its bitrate in place",
                       {{"quality", quality_preset_name(quality)}});
        return false;
    }
    settings_.quality = quality;
    vz::log::debug(
        kH264EncoderTarget, "H264 encoder bitrate changed",
        {{"bitrate", preset_bitrate(quality)}, {"quality", quality_preset_name(quality)}});
    return true;
}

void H264Encoder::follow_frame_rate(uint64_t timestamp_us) {
    // A pause (a still screen) is no slower rate: the count starts again after it. A shorter
    // gap (the sender waiting for a key frame to arrive on a slow link) is part of the rate the
    // pictures come at, or the bitrate would fall short by the share of time the gaps take.
    constexpr uint64_t kPause = 1'000'000, kWindow = 1'000'000;
    const bool restart = rate_frames_ == 0 || timestamp_us < last_timestamp_us_ ||
                         timestamp_us - last_timestamp_us_ > kPause;
    last_timestamp_us_ = timestamp_us;
    if (restart) {
        rate_since_us_ = timestamp_us;
        rate_frames_ = 1;
        return;
    }
    ++rate_frames_;
    const uint64_t span = timestamp_us - rate_since_us_;
    if (span < kWindow) return;
    float rate = std::clamp(
        static_cast<float>(static_cast<double>(rate_frames_ - 1) * 1e6 / static_cast<double>(span)),
        1.0f, kH264FrameRate);
    rate_since_us_ = timestamp_us;
    rate_frames_ = 1;
    // Within a tenth the plan stands (each change restarts the rate control's budget).
    if (std::abs(rate - lib_->frame_rate) <= 0.1f * lib_->frame_rate) return;
    if (lib_->encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &rate) == 0) lib_->frame_rate = rate;
}

CodecResult<std::optional<EncodedFrame>> H264Encoder::encode(const capture::CapturedFrame& frame) {
    if (auto r = ensure_library(); !r) return std::unexpected(r.error());
    ISVCEncoder* enc = lib_->encoder;

    if (settings_.keyframe_interval != 0 && frame_count_ % settings_.keyframe_interval == 0) {
        enc->ForceIntraFrame(true);
    }
    RowWorkers* workers = workers_.get(frame.width, frame.height);
    // The picture after the one converted last: only the part that changed is converted again.
    const bool follows = frame.format == PixelFormat::Bgra8 && frame.sequence != 0 &&
                         frame.sequence == converted_sequence_ + 1 &&
                         frame.width == converted_width_ && frame.height == converted_height_ &&
                         i420_.size() == i420_size(frame.width, frame.height);
    auto picture = follows && frame.changed_to != UINT32_MAX
                       ? i420_picture_changes(frame, i420_, workers)
                       : i420_picture(frame, i420_, workers);
    if (!picture) {
        converted_sequence_ = 0;
        return std::unexpected(picture.error());
    }
    const bool converted_here = frame.format == PixelFormat::Bgra8 && !picture->empty();
    converted_sequence_ = converted_here ? frame.sequence : 0;
    converted_width_ = frame.width;
    converted_height_ = frame.height;
    const uint32_t w = frame.width, h = frame.height;
    const uint32_t cw = w / 2, ch = h / 2;

    if (!lib_->initialised || lib_->width != w || lib_->height != h) {
        if (auto r = initialise(w, h); !r) return std::unexpected(r.error());
    }

    follow_frame_rate(frame.timestamp_us);

    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iStride[0] = static_cast<int>(w);
    src.iStride[1] = static_cast<int>(cw);
    src.iStride[2] = static_cast<int>(cw);
    src.iStride[3] = 0;
    auto* base = const_cast<unsigned char*>(picture->data());
    src.pData[0] = base;
    src.pData[1] = base + static_cast<size_t>(w) * h;
    src.pData[2] = base + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch;
    src.pData[3] = nullptr;
    src.iPicWidth = static_cast<int>(w);
    src.iPicHeight = static_cast<int>(h);
    src.uiTimeStamp = 0;

    SFrameBSInfo& info = lib_->info;
    info = SFrameBSInfo{};
    if (int rc = enc->EncodeFrame(&src, &info); rc != 0) {
        return codec_fail(
            CodecError::encode("H264 encode: " + encoder_call_error("EncodeFrame", rc)));
    }

    // The NAL units of every layer, one after another.
    size_t total = 0;
    const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        for (int n = 0; n < layer.iNalCount; ++n)
            total += static_cast<size_t>(std::max(layer.pNalLengthInByte[n], 0));
    }
    // A picture the rate control skipped is not counted: the key frame interval counts the
    // pictures the viewer gets, so skipping (a low bitrate) spaces key frames out instead of
    // spending the budget on them.
    if (layers == 0 || total == 0) {
        if (vz::log::enabled(kH264EncoderTarget, vz::log::Level::Trace))
            vz::log::trace(kH264EncoderTarget, "H264 skipped frame", {{"width", w}, {"height", h}});
        return std::nullopt;
    }
    ++frame_count_;
    SharedBuffer::Builder out(total);
    size_t at = 0;
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        size_t layer_bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            layer_bytes += static_cast<size_t>(std::max(layer.pNalLengthInByte[n], 0));
        if (layer_bytes) std::memcpy(out.data() + at, layer.pBsBuf, layer_bytes);
        at += layer_bytes;
    }
    const bool key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    if (vz::log::enabled(kH264EncoderTarget, vz::log::Level::Trace)) {
        vz::log::trace(
            kH264EncoderTarget, "H264 encoded frame",
            {{"width", w},
             {"height", h},
             {"input_size", picture->size()},
             {"output_size", total},
             {"is_keyframe", key},
             {"compression_ratio", fmt::format("{:.1f}x", static_cast<double>(picture->size()) /
                                                              static_cast<double>(total))}});
    }
    return EncodedFrame{std::move(out).freeze(), frame.timestamp_us, w, h, key};
}

}  // namespace vz::codec
