#pragma once
// The video decoder interface, its factory and the uncompressed (raw I420) decoder.
#include <memory>

#include "codec/types.hpp"

namespace vz::codec {

class VideoDecoder {
  public:
    virtual ~VideoDecoder() = default;
    virtual CodecResult<DecodedFrame> decode(const EncodedFrame& frame) = 0;
    virtual CodecKind codec() const = 0;
    // For a quiet moment after a picture: work that makes the next picture quicker to hand out.
    virtual void catch_up() {}
};

// Raw and H264; every other kind fails with NoSuitableCodec. The pictures come out as `output`:
// BGRA, or packed I420 for a consumer that converts them itself (see DecodedFrame).
CodecResult<std::unique_ptr<VideoDecoder>> create_decoder(CodecKind kind,
                                                          PixelFormat output = PixelFormat::Bgra8);

class RawDecoder final : public VideoDecoder {
  public:
    explicit RawDecoder(PixelFormat output = PixelFormat::Bgra8) : output_(output) {}
    CodecResult<DecodedFrame> decode(const EncodedFrame& frame) override;
    CodecKind codec() const override { return CodecKind::Raw; }

  private:
    PixelFormat output_;
};

}  // namespace vz::codec
