// Screen to picture and back: capture a painted Xvfb screen, encode it, decode it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture.hpp"
#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "tests/support/process.hpp"

namespace vz::codec {
namespace {

// One captured frame feeds both codecs, so any difference between the two results comes from
// encoding and decoding, not from the screen.
TEST(CaptureCodec, PaintedScreenSurvivesEncodeAndDecode) {
    vz::testing::XvfbServer xvfb(1280, 720);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    int status = 0;
    vz::testing::run_capture("DISPLAY=" + xvfb.display() + " xsetroot -solid '#c83c78'", &status);
    ASSERT_EQ(status, 0);

    auto cap = capture::create_display_capturer(std::nullopt);
    ASSERT_TRUE(cap) << cap.error().text();
    std::optional<capture::CapturedFrame> frame;
    // A capture can succeed and still carry no frame, so up to ten attempts are made; an error
    // ends the test at once.
    for (int i = 0; i < 10 && !frame; ++i) {
        auto r = (*cap)->capture_frame();
        ASSERT_TRUE(r) << r.error().text();
        frame = *r;
    }
    ASSERT_TRUE(frame);

    // Each kind gets a new encoder, so its first output has to be a key frame that the equally new
    // decoder can start from.
    for (CodecKind kind : {CodecKind::H264, CodecKind::Raw}) {
        SCOPED_TRACE(std::string(codec_kind_name(kind)));
        auto enc = create_encoder(kind, {60, QualityPreset::High});
        ASSERT_TRUE(enc);
        auto dec = create_decoder(kind);
        ASSERT_TRUE(dec) << dec.error().text();
        auto e = (*enc)->encode(*frame);
        ASSERT_TRUE(e) << e.error().text();
        ASSERT_TRUE(e->has_value());
        EXPECT_TRUE((*e)->is_keyframe);
        auto d = (*dec)->decode(**e);
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_EQ(d->width, 1280u);
        ASSERT_EQ(d->height, 720u);
        // The centre pixel, row 360 and column 640, starts at byte (360 * 1280 + 640) * 4 =
        // 1845760. Bytes run blue, green, red, alpha, so the painted c83c78 reads back as 78, 3c,
        // c8. The margin of 24 leaves room for lossy coding and colour conversion.
        const uint8_t* p = d->data.data() + (360u * 1280 + 640) * 4;
        EXPECT_NEAR(p[0], 0x78, 24);
        EXPECT_NEAR(p[1], 0x3c, 24);
        EXPECT_NEAR(p[2], 0xc8, 24);
        EXPECT_EQ(p[3], 255);
    }

    // The screen stays still: the capturer reports nothing.
    auto still = (*cap)->capture_frame();
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_FALSE(still->has_value());
}

}  // namespace
}  // namespace vz::codec
