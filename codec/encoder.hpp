#pragma once
// The video encoder interface, its factory and the uncompressed (raw I420) encoder.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/types.hpp"
#include "codec/types.hpp"
#include "codec/workers.hpp"

namespace vz::codec {

class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // The encoded picture, no frame (the encoder produced nothing for it), or an error.
    virtual CodecResult<std::optional<EncodedFrame>> encode(
        const capture::CapturedFrame& frame) = 0;
    // Frames still held back; none of ours holds any.
    virtual std::vector<EncodedFrame> flush() = 0;
    virtual CodecKind codec() const = 0;
    // Takes on another preset in place, the pictures after it building on those before (no key
    // frame); false when this encoder cannot, and the caller makes a new one.
    virtual bool retarget(QualityPreset) { return false; }
};

// Raw and H264; every other kind fails with NoSuitableCodec. Creating an H.264 encoder cannot fail:
// the library encoder is made by the first encode.
CodecResult<std::unique_ptr<VideoEncoder>> create_encoder(CodecKind kind, EncoderSettings settings);

// The payload is the packed I420 picture.
class RawEncoder final : public VideoEncoder {
  public:
    explicit RawEncoder(EncoderSettings settings) : settings_(settings) {}
    CodecResult<std::optional<EncodedFrame>> encode(const capture::CapturedFrame& frame) override;
    std::vector<EncodedFrame> flush() override { return {}; }
    CodecKind codec() const override { return CodecKind::Raw; }

  private:
    EncoderSettings settings_;
    uint64_t frame_count_ = 0;
};

// The packed I420 picture of a captured frame: converted from BGRA, or the frame's own buffer
// (shared) when it is I420 already. An error when the buffer is shorter than its picture needs.
CodecResult<SharedBuffer> i420_picture(const capture::CapturedFrame& frame);
// The same, converting into `scratch` (resized as needed) so that a caller converting picture
// after picture allocates nothing; the span lives as long as the frame's buffer and `scratch`.
// With `workers`, a tall picture is converted in parts at once.
CodecResult<std::span<const uint8_t>> i420_picture(const capture::CapturedFrame& frame,
                                                   std::vector<uint8_t>& scratch,
                                                   RowWorkers* workers = nullptr);
// As above when `scratch` already holds the I420 picture of the frame before, of the same size:
// only the frame's changed part (its rows [changed_from, changed_to), in the columns
// [changed_left, changed_right)) is converted again (the whole picture otherwise).
CodecResult<std::span<const uint8_t>> i420_picture_changes(const capture::CapturedFrame& frame,
                                                           std::vector<uint8_t>& scratch,
                                                           RowWorkers* workers);

}  // namespace vz::codec
