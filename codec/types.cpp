/*
 * Turns codec kinds, quality presets and errors into names, numbers and text, and bounds picture
 * sizes. The functions share no state and depend only on their arguments, or on the error object
 * itself. The two wire functions are inverses of each other and have to change together. The
 * switches over enums have no default, which lets a compiler warn about an enumerator left out;
 * the return after each one serves values outside the enum.
 */
#include "codec/types.hpp"

#include <fmt/format.h>

namespace vz::codec {

std::string_view codec_kind_name(CodecKind kind) {
    switch (kind) {
        case CodecKind::Raw:
            return "Raw";
        case CodecKind::Vp9:
            return "Vp9";
        case CodecKind::H264:
            return "H264";
        case CodecKind::H265:
            return "H265";
        case CodecKind::Av1:
            return "Av1";
    }
    return "Raw";
}

// A plain cast would not do: Vp9 is declared second, with value 1, but travels as 2, while H264 is
// declared third and travels as 1.
uint8_t codec_wire_code(CodecKind kind) {
    switch (kind) {
        case CodecKind::Raw:
            return 0;
        case CodecKind::H264:
            return 1;
        case CodecKind::Vp9:
            return 2;
        case CodecKind::H265:
            return 3;
        case CodecKind::Av1:
            return 4;
    }
    return 0;
}

// An unknown code gives nothing instead of falling back to Raw, so the caller can tell it from a
// real 0.
std::optional<CodecKind> codec_from_wire(uint8_t code) {
    switch (code) {
        case 0:
            return CodecKind::Raw;
        case 1:
            return CodecKind::H264;
        case 2:
            return CodecKind::Vp9;
        case 3:
            return CodecKind::H265;
        case 4:
            return CodecKind::Av1;
        default:
            return std::nullopt;
    }
}

std::string_view quality_preset_name(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::Ultra:
            return "Ultra";
        case QualityPreset::High:
            return "High";
        case QualityPreset::Medium:
            return "Medium";
        case QualityPreset::Low:
            return "Low";
        case QualityPreset::Emergency:
            return "Emergency";
    }
    return "Emergency";
}

uint32_t preset_bitrate(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::Ultra:
            return 50'000'000;
        case QualityPreset::High:
            return 8'000'000;
        case QualityPreset::Medium:
            return 3'000'000;
        case QualityPreset::Low:
            return 1'000'000;
        case QualityPreset::Emergency:
            return 300'000;
    }
    return 300'000;
}

std::string CodecError::text() const {
    switch (kind_) {
        case Kind::EncoderInit:
            return fmt::format("encoder initialization failed: {}", message_);
        case Kind::DecoderInit:
            return fmt::format("decoder initialization failed: {}", message_);
        case Kind::Encode:
            return fmt::format("encoding failed: {}", message_);
        case Kind::Decode:
            return fmt::format("decoding failed: {}", message_);
        case Kind::NoSuitableCodec:
            return "no suitable codec found";
    }
    return {};
}

// The product is taken in 64 bits so it can't wrap. Both limits count: 8192 x 4050 is exactly
// 33177600 pixels and passes, 8192 x 4051 fails on area, and 8193 x 1 fails on its side. A zero
// side passes.
bool frame_size_allowed(uint32_t width, uint32_t height) {
    return width <= kMaxFrameSide && height <= kMaxFrameSide &&
           static_cast<uint64_t>(width) * height <= kMaxFramePixels;
}

}  // namespace vz::codec
