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
};

// Raw and H264; every other kind fails with NoSuitableCodec.
CodecResult<std::unique_ptr<VideoDecoder>> create_decoder(CodecKind kind);

class RawDecoder final : public VideoDecoder {
  public:
    CodecResult<DecodedFrame> decode(const EncodedFrame& frame) override;
    CodecKind codec() const override { return CodecKind::Raw; }
};

}  // namespace vz::codec
