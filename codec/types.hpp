#pragma once
// Types of the video codec library: codec kinds and their wire codes, quality presets, encoder
// settings, encoded and decoded frames and the library's error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/buffer.hpp"
#include "capture/types.hpp"

namespace vz::codec {

using capture::PixelFormat;
using capture::SharedBuffer;

// Declared in this order; the wire code of a video frame is another numbering (codec_wire_code).
enum class CodecKind : uint8_t { Raw, Vp9, H264, H265, Av1 };

std::string_view codec_kind_name(CodecKind kind);
// Raw 0, H264 1, Vp9 2, H265 3, Av1 4.
uint8_t codec_wire_code(CodecKind kind);
// Nothing for a code of 5 or more.
std::optional<CodecKind> codec_from_wire(uint8_t code);

enum class QualityPreset : uint8_t { Ultra = 0, High = 1, Medium = 2, Low = 3, Emergency = 4 };

std::string_view quality_preset_name(QualityPreset preset);
// The H.264 target bitrate in bits per second.
uint32_t preset_bitrate(QualityPreset preset);

struct EncoderSettings {
    uint32_t keyframe_interval = 60;  // 0 = no periodic key frames
    QualityPreset quality = QualityPreset::High;
};

struct EncodedFrame {
    SharedBuffer data;
    uint64_t timestamp_us = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool is_keyframe = false;
};

struct DecodedFrame {
    SharedBuffer data;  // BGRA rows of exactly width * 4 bytes, or packed I420 (see convert.hpp)
    uint64_t timestamp_us = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormat::Bgra8;
    // What changed: see capture::PictureChanges.
    capture::PictureChanges changes{};
};

class CodecError {
  public:
    enum class Kind : uint8_t { EncoderInit, DecoderInit, Encode, Decode, NoSuitableCodec };

    static CodecError encoder_init(std::string m) { return {Kind::EncoderInit, std::move(m)}; }
    static CodecError decoder_init(std::string m) { return {Kind::DecoderInit, std::move(m)}; }
    static CodecError encode(std::string m) { return {Kind::Encode, std::move(m)}; }
    static CodecError decode(std::string m) { return {Kind::Decode, std::move(m)}; }
    static CodecError no_suitable_codec() { return {Kind::NoSuitableCodec, {}}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string text() const;
    bool operator==(const CodecError&) const = default;

  private:
    CodecError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

inline std::unexpected<CodecError> codec_fail(CodecError e) {
    return std::unexpected(std::move(e));
}

// Picture sizes that arrive from a peer are held to these bounds before anything is allocated
// for them: at most 8192 pixels on a side and 7680 x 4320 pixels in all.
constexpr uint32_t kMaxFrameSide = 8192;
constexpr uint64_t kMaxFramePixels = 7680ull * 4320ull;
bool frame_size_allowed(uint32_t width, uint32_t height);

}  // namespace vz::codec
