#pragma once
// H.264 decoder on OpenH264: the bitstream of one picture in, a BGRA (or packed I420) picture out.
#include <memory>

#include "codec/decoder.hpp"
#include "codec/i420_packer.hpp"
#include "codec/workers.hpp"

class ISVCDecoder;

namespace vz::codec {

class H264Decoder final : public VideoDecoder {
  public:
    static CodecResult<std::unique_ptr<H264Decoder>> create(
        PixelFormat output = PixelFormat::Bgra8);
    ~H264Decoder() override;
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    CodecResult<DecodedFrame> decode(const EncodedFrame& frame) override;
    CodecKind codec() const override { return CodecKind::H264; }
    // The I420 buffers back from the viewer brought up to the last picture.
    void catch_up() override { packer_.catch_up(); }

  private:
    H264Decoder(ISVCDecoder* d, PixelFormat output) : decoder_(d), output_(output) {}
    ISVCDecoder* decoder_;
    PixelFormat output_;
    // Pictures are handed out in buffers that come back once the viewer has shown them: BGRA
    // ones from this pool, I420 ones from the packer's.
    capture::BufferPool pool_;
    I420Packer packer_;
    // Converts a large picture to BGRA in parts at once (see conversion_parts).
    PictureWorkers workers_;
};

}  // namespace vz::codec
