/*
 * Pins the outward behaviour of the codec layer: the numbers that stand for codecs on the wire,
 * the error texts, which codecs the factories build, and what the raw encoder and decoder do with
 * good and bad frames. Encoder results nest two questions, whether the call succeeded and whether
 * a frame came out, so tests assert both before they dereference. Frames the raw encoder produces
 * are fed to the raw decoder, and some frames are damaged on purpose to see them refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec/convert.hpp"
#include "codec/decoder.hpp"
#include "codec/encoder.hpp"

namespace vz::codec {
namespace {

// The one value goes into all four bytes, alpha included, so the picture is an even grey with
// neutral chroma. The pixels are packed, w * h * 4 bytes with no row padding.
capture::CapturedFrame bgra_frame(uint32_t w, uint32_t h, uint8_t value = 0x80, uint64_t ts = 42) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, value);
    capture::CapturedFrame f = capture::bgra_frame_of(px, w, h);
    f.timestamp_us = ts;
    return f;
}

TEST(CodecKind, WireCodesRoundTripAndRefuseFiveAndAbove) {
    const std::pair<uint8_t, CodecKind> table[] = {{0, CodecKind::Raw},
                                                   {1, CodecKind::H264},
                                                   {2, CodecKind::Vp9},
                                                   {3, CodecKind::H265},
                                                   {4, CodecKind::Av1}};
    for (auto [code, kind] : table) {
        EXPECT_EQ(codec_from_wire(code), kind);
        EXPECT_EQ(codec_wire_code(kind), code);
    }
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int code = 5; code < 256; ++code)
        EXPECT_FALSE(codec_from_wire(static_cast<uint8_t>(code)).has_value());
    EXPECT_EQ(codec_kind_name(CodecKind::H264), "H264");
}

TEST(CodecError, Texts) {
    EXPECT_EQ(CodecError::encoder_init("x").text(), "encoder initialization failed: x");
    EXPECT_EQ(CodecError::decoder_init("x").text(), "decoder initialization failed: x");
    EXPECT_EQ(CodecError::encode("x").text(), "encoding failed: x");
    EXPECT_EQ(CodecError::decode("x").text(), "decoding failed: x");
    EXPECT_EQ(CodecError::no_suitable_codec().text(), "no suitable codec found");
}

TEST(Factories, OnlyRawAndH264) {
    for (CodecKind k : {CodecKind::Vp9, CodecKind::H265, CodecKind::Av1}) {
        auto e = create_encoder(k, {});
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text(), "no suitable codec found");
        auto d = create_decoder(k);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), "no suitable codec found");
    }
    for (CodecKind k : {CodecKind::Raw, CodecKind::H264}) {
        auto e = create_encoder(k, {});
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)->codec(), k);
        EXPECT_TRUE((*e)->flush().empty());
        auto d = create_decoder(k);
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ((*d)->codec(), k);
    }
}

TEST(RawEncoder, KeyFramesFollowTheInterval) {
    struct Case {
        uint32_t interval;
        std::vector<int> keys;  // frame numbers below 130 that must be key frames
    } cases[] = {{60, {0, 60, 120}}, {0, {}}};
    for (const auto& c : cases) {
        RawEncoder enc({c.interval, QualityPreset::High});
        auto frame = bgra_frame(4, 2);
        for (int n = 0; n < 130; ++n) {
            auto out = enc.encode(frame);
            ASSERT_TRUE(out && *out);
            // Interval 0 makes every frame a key frame, so the empty list of that case is not
            // consulted. With 60, the frames due are 0, 60 and 120.
            bool want =
                c.interval == 0 || std::find(c.keys.begin(), c.keys.end(), n) != c.keys.end();
            ASSERT_EQ((*out)->is_keyframe, want) << "frame " << n << " interval " << c.interval;
        }
    }
}

TEST(RawEncoder, I420PassesThroughShared) {
    std::vector<uint8_t> yuv(i420_size(6, 4));
    for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = static_cast<uint8_t>(i);
    capture::CapturedFrame f;
    f.data = SharedBuffer::copy_of(yuv);
    f.width = 6;
    f.height = 4;
    f.stride = 6;
    f.format = PixelFormat::I420;
    f.timestamp_us = 9;
    RawEncoder enc({60, QualityPreset::Low});
    auto out = enc.encode(f);
    ASSERT_TRUE(out && *out);
    // Input that is already I420 goes out in the same storage, so a copy with equal bytes would
    // fail here.
    EXPECT_TRUE((*out)->data.shares_with(f.data));
    EXPECT_EQ((*out)->timestamp_us, 9u);
}

TEST(RawCodec, RoundTripAndShortPayload) {
    RawEncoder enc({60, QualityPreset::High});
    auto f = bgra_frame(7, 5, 0xC0, 1234);
    auto enc_out = enc.encode(f);
    ASSERT_TRUE(enc_out && *enc_out);
    // 7x5 takes 35 luma bytes and two chroma planes of 3 x 2, 47 in all.
    EXPECT_EQ((*enc_out)->data.size(), i420_size(7, 5));
    RawDecoder dec;
    auto d = dec.decode(**enc_out);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->width, 7u);
    EXPECT_EQ(d->height, 5u);
    EXPECT_EQ(d->timestamp_us, 1234u);
    ASSERT_EQ(d->data.size(), 7u * 5 * 4);
    for (size_t i = 0; i < d->data.size(); i += 4) {
        // By the conversion formulas grey 192 becomes luma 181, and (298 * 165 + 128) >> 8 brings
        // back 192. The source alpha of 0xC0 is not carried over.
        EXPECT_NEAR(d->data.data()[i], 0xC0, 2);
        EXPECT_EQ(d->data.data()[i + 3], 255);
    }

    // Width and height stay 7 and 5, so the decoder still wants 47 bytes and finds 10.
    EncodedFrame shortf = **enc_out;
    shortf.data = SharedBuffer::copy_of(std::vector<uint8_t>(10));
    auto bad = dec.decode(shortf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "decoding failed: raw payload too small: 10 < 47");
}

TEST(RawDecoder, PeerSizesAreBoundedBeforeAllocation) {
    RawDecoder dec;
    EncodedFrame f;
    f.data = SharedBuffer::copy_of(std::vector<uint8_t>(16));
    // The 16 bytes are too few for each of these sizes, so the "out of bounds" text shows that the
    // size is refused before the payload length is compared. 8193x1 has few pixels and fails on
    // its side alone.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0xFFFFFFFF, 0xFFFFFFFF},
                        {8193, 1},
                        {1, 8193},
                        {8192, 8192}}) {
        f.width = w;
        f.height = h;
        auto r = dec.decode(f);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("out of bounds"), std::string::npos) << r.error().text();
    }
    EXPECT_TRUE(frame_size_allowed(3840, 2160));
    EXPECT_TRUE(frame_size_allowed(7680, 4320));
}

TEST(Encoders, RefuseBuffersShorterThanTheirPicture) {
    auto f = bgra_frame(8, 8);
    f.stride = 64;  // claims twice the rows it has
    RawEncoder raw({60, QualityPreset::High});
    // Eight rows 64 bytes apart reach past the 256 bytes the frame holds.
    auto r = raw.encode(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CodecError::Kind::Encode);
}

}  // namespace
}  // namespace vz::codec
