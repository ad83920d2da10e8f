#pragma once
// H.264 encoder on OpenH264: one picture in, the bitstream of that picture out.
#include <optional>
#include <vector>

#include "codec/encoder.hpp"

class ISVCEncoder;

namespace vz::codec {

class H264Encoder final : public VideoEncoder {
  public:
    explicit H264Encoder(EncoderSettings settings);
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    CodecResult<std::optional<EncodedFrame>> encode(const capture::CapturedFrame& frame) override;
    std::vector<EncodedFrame> flush() override { return {}; }
    CodecKind codec() const override { return CodecKind::H264; }
    // The new preset's bitrate and picture skipping, set on the library encoder as it runs.
    bool retarget(QualityPreset quality) override;

    const EncoderSettings& settings() const { return settings_; }
    uint64_t frame_count() const { return frame_count_; }

  private:
    struct Library;
    CodecResult<void> ensure_library();
    CodecResult<void> initialise(uint32_t width, uint32_t height);
    // Tells the rate control the rate the pictures really come at (from their time stamps, over
    // a second of them), so that the bitrate holds when fewer than 60 a second are encoded.
    void follow_frame_rate(uint64_t timestamp_us);

    EncoderSettings settings_;
    uint64_t frame_count_ = 0;  // pictures turned out (a skipped one is not counted)
    std::unique_ptr<Library> lib_;  // absent until the first encode
    std::vector<uint8_t> i420_;     // the converted picture, reused from frame to frame
    PictureWorkers workers_;        // convert a large picture in parts at once
    uint64_t rate_since_us_ = 0, last_timestamp_us_ = 0;
    uint32_t rate_frames_ = 0;  // pictures since rate_since_us_, that one included
    // The capturer's number of the picture i420_ holds (0: none known) and its size.
    uint64_t converted_sequence_ = 0;
    uint32_t converted_width_ = 0, converted_height_ = 0;
};

// The pictures a second the encoder's rate control plans for at first and at most: the capture
// rate of a session.
inline constexpr float kH264FrameRate = 60.0f;

// Largest picture the encoder takes: 3840 x 2160 in either orientation.
bool h264_size_allowed(uint32_t width, uint32_t height);

// In how many parts at once the colour conversion of a picture of this size runs, on the
// encoder's own worker threads: 1 below 1280 x 720, else one per processor this process may
// use, at most 4.
unsigned h264_conversion_parts(uint32_t width, uint32_t height);

// In how many slices, each coded on a thread of its own, the encoder codes a picture of this
// size: 1 below 1280 x 720 or with a single processor for this process, else 4.
int h264_encode_slices(uint32_t width, uint32_t height);

// Whether the rate control leaves pictures out to hold the preset's bitrate: not at High and
// Ultra, where it repays a key frame with a coarser quantiser instead.
bool h264_skips_pictures(QualityPreset quality);

}  // namespace vz::codec
