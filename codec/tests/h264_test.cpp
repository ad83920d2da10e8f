#include "codec/h264_encoder.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.hpp"
#include "codec/convert.hpp"
#include "codec/decoder.hpp"
#include "codec/h264_decoder.hpp"

namespace vz::codec {
namespace {

// A desktop-like test picture: gradients, blocks of colour and thin text-like lines.
std::vector<uint8_t> test_picture(uint32_t w, uint32_t h, int shift = 0) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            uint32_t xs = x + static_cast<uint32_t>(shift);
            p[0] = static_cast<uint8_t>(xs * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = static_cast<uint8_t>(((xs / 64) + (y / 64)) % 2 ? 220 : 40);
            if (y % 24 < 2 && xs % 200 < 150) p[0] = p[1] = p[2] = 20;
            p[3] = 255;
        }
    return px;
}

capture::CapturedFrame frame_of(const std::vector<uint8_t>& px, uint32_t w, uint32_t h,
                                uint64_t ts = 0) {
    capture::CapturedFrame f = capture::bgra_frame_of(px, w, h);
    f.timestamp_us = ts;
    return f;
}

double psnr_rgb(const uint8_t* a, const uint8_t* b, size_t pixels) {
    double se = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            double d = static_cast<double>(a[i * 4 + c]) - b[i * 4 + c];
            se += d * d;
        }
    double mse = se / (pixels * 3.0);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(H264, RoundTrip720pAtHighPreset) {
    const uint32_t w = 1280, h = 720;
    auto enc = create_encoder(CodecKind::H264, {60, QualityPreset::High});
    ASSERT_TRUE(enc);
    auto dec = create_decoder(CodecKind::H264);
    ASSERT_TRUE(dec) << dec.error().text();
    double last_psnr = 0;
    for (int n = 0; n < 5; ++n) {
        auto px = test_picture(w, h, n * 4);
        auto out = (*enc)->encode(frame_of(px, w, h, 1000 + n));
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_TRUE(out->has_value());
        const EncodedFrame& ef = **out;
        EXPECT_EQ(ef.width, w);
        EXPECT_EQ(ef.height, h);
        EXPECT_EQ(ef.timestamp_us, 1000u + n);
        EXPECT_EQ(ef.is_keyframe, n == 0);
        if (n == 0) {
            // The key picture comes whole, as one IDR slice per encoding thread.
            auto bytes = ef.data.span();
            int idr_slices = 0;
            for (size_t i = 0; i + 4 < bytes.size(); ++i)
                if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 &&
                    (bytes[i + 3] & 0x1F) == 5)
                    ++idr_slices;
            EXPECT_EQ(idr_slices, h264_encode_slices(w, h));
        }
        auto d = (*dec)->decode(ef);
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_EQ(d->width, w);
        ASSERT_EQ(d->height, h);
        ASSERT_EQ(d->data.size(), 3'686'400u);
        EXPECT_EQ(d->timestamp_us, 1000u + n);
        for (size_t i = 3; i < d->data.size(); i += 4) ASSERT_EQ(d->data.data()[i], 255);
        last_psnr = psnr_rgb(px.data(), d->data.data(), static_cast<size_t>(w) * h);
        EXPECT_GT(last_psnr, 35.0) << "frame " << n;
    }
    RecordProperty("psnr_db", std::to_string(last_psnr));
}

// A page of small glyphs on white (the sharp edges of text, where smoothing across block edges
// would blur the strokes), its lower half scrolling by a few rows each picture, at 1080p and
// High: every picture decodes close to its source, the strokes included, and an ordinary
// picture stays a small share of the key frame.
TEST(H264, TextPageDecodesSharpAtHigh) {
    const uint32_t w = 1920, h = 1080;
    auto page = [&](uint32_t scroll) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 255);
        for (uint32_t y = 0; y < h; ++y) {
            const uint32_t ty = y >= h / 2 ? y + scroll : y;
            for (uint32_t x = 0; x < w; ++x) {
                const bool stroke = ty % 16 >= 4 && ty % 16 < 13 &&
                                    (x * 7 + (ty / 16) * 5) % 9 < 3 && (x / 30 + ty / 16) % 5 != 0;
                if (!stroke) continue;
                uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(40 + (ty / 16) % 3 * 40);
                p[1] = p[2] = 32;
            }
        }
        return px;
    };
    H264Encoder enc({600, QualityPreset::High});
    auto dec = create_decoder(CodecKind::H264);
    ASSERT_TRUE(dec) << dec.error().text();
    size_t key_bytes = 0, most = 0;
    for (uint32_t n = 0; n < 12; ++n) {
        auto px = page(n * 3);
        auto out = enc.encode(frame_of(px, w, h, uint64_t{n} * 1'000'000 / 60));
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_TRUE(out->has_value()) << "picture " << n << " was skipped";
        if (n == 0)
            key_bytes = (*out)->data.size();
        else
            most = std::max(most, (*out)->data.size());
        auto d = (*dec)->decode(**out);
        ASSERT_TRUE(d) << "picture " << n << ": " << d.error().text();
        ASSERT_EQ(d->data.size(), static_cast<size_t>(w) * h * 4);
        // Within a few dB of what the colour conversion alone keeps (4:2:0 chroma costs coloured
        // strokes more than the coding does).
        auto converted = i420_to_bgra(bgra_to_i420(px, w, h, w * 4).span(), w, h);
        const double ceiling =
            psnr_rgb(px.data(), converted.data(), static_cast<size_t>(w) * h);
        const double got = psnr_rgb(px.data(), d->data.data(), static_cast<size_t>(w) * h);
        EXPECT_GT(got, ceiling - 4.0) << "picture " << n;
        if (n == 11)
            RecordProperty("psnr_db", std::to_string(got) + " of " + std::to_string(ceiling));
        // A stroke pixel in the still half and one in the scrolled half stay dark.
        for (uint32_t y : {100u, h / 2 + 100u}) {
            const uint32_t ty = y >= h / 2 ? y + n * 3 : y;
            for (uint32_t x = 600; x < 700; ++x) {
                if (!(ty % 16 >= 4 && ty % 16 < 13 && (x * 7 + (ty / 16) * 5) % 9 < 3 &&
                      (x / 30 + ty / 16) % 5 != 0))
                    continue;
                const uint8_t* q = d->data.data() + (static_cast<size_t>(y) * w + x) * 4;
                EXPECT_LT(q[1], 110) << "picture " << n << " at " << x << "," << y;
                break;
            }
        }
    }
    EXPECT_LT(most * 4, key_bytes);
}

// The slices follow the processors this thread may run on: none to share with a single one,
// four from two on; a picture below 720p is one slice either way.
TEST(H264, SlicesFollowTheProcessorsThisThreadMayUse) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (size_t n : {size_t(1), size_t(2), size_t(4)}) {
        if (n > cpus.size()) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        SCOPED_TRACE(testing::Message() << n << " processors");
        EXPECT_EQ(usable_processors(), n);
        EXPECT_EQ(h264_encode_slices(1920, 1080), n == 1 ? 1 : 4);
        EXPECT_EQ(h264_encode_slices(1280, 720), n == 1 ? 1 : 4);
        EXPECT_EQ(h264_encode_slices(1280, 719), 1);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(H264, SizeLimits) {
    struct Case {
        uint32_t w, h;
        bool ok;
    } cases[] = {{3840, 2160, true},
                 {2160, 3840, true},
                 {4096, 2160, false},
                 {2200, 2200, false},
                 {3841, 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(h264_size_allowed(c.w, c.h), c.ok);
    }
    // The refusal reaches the caller with its full text; no library call is made for it.
    H264Encoder enc({60, QualityPreset::Medium});
    std::vector<uint8_t> yuv(i420_size(4096, 2160), 128);
    capture::CapturedFrame f;
    f.data = SharedBuffer::copy_of(yuv);
    f.width = 4096;
    f.height = 2160;
    f.stride = 4096;
    f.format = PixelFormat::I420;
    auto r = enc.encode(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "encoding failed: H264 encode: Encoder max resolution 3840x2160 horizontal or "
              "2160x3840 vertical");
    EXPECT_EQ(enc.frame_count(), 0u);
}

TEST(H264, AcceptsLargestSizesInBothOrientations) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{3840, 2160}, {2160, 3840}}) {
        H264Encoder enc({60, QualityPreset::Emergency});
        std::vector<uint8_t> yuv(i420_size(w, h), 100);
        capture::CapturedFrame f;
        f.data = SharedBuffer::copy_of(yuv);
        f.width = w;
        f.height = h;
        f.stride = w;
        f.format = PixelFormat::I420;
        auto r = enc.encode(f);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(enc.frame_count(), 1u);
    }
}

TEST(H264, ShortI420BufferIsRefused) {
    H264Encoder enc({60, QualityPreset::High});
    capture::CapturedFrame f;
    f.data = SharedBuffer::copy_of(std::vector<uint8_t>(3'110'399));
    f.width = 1920;
    f.height = 1080;
    f.stride = 1920;
    f.format = PixelFormat::I420;
    auto r = enc.encode(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "encoding failed: I420 buffer too small: 3110399 < 3110400");
    EXPECT_EQ(enc.frame_count(), 0u);
}

TEST(H264, KeyFramesAtIntervalAndAfterResize) {
    H264Encoder enc({4, QualityPreset::Medium});
    std::vector<bool> keys;
    for (int n = 0; n < 9; ++n) {
        auto px = test_picture(320, 240, n * 8);
        auto r = enc.encode(frame_of(px, 320, 240));
        ASSERT_TRUE(r) << r.error().text();
        keys.push_back(r->has_value() && (*r)->is_keyframe);
    }
    EXPECT_EQ(keys,
              (std::vector<bool>{true, false, false, false, true, false, false, false, true}));
    // Frame 9 is not due for a key frame, but a new size re-initialises and forces one.
    auto px = test_picture(160, 120, 3);
    auto r = enc.encode(frame_of(px, 160, 120));
    ASSERT_TRUE(r && r->has_value()) << (r ? "no frame" : r.error().text());
    EXPECT_TRUE((*r)->is_keyframe);
    EXPECT_EQ((*r)->width, 160u);
    EXPECT_EQ(enc.frame_count(), 10u);
}

TEST(H264, FirstEncodeLogsPresetBitrate) {
    vz::log::set_filter(*vz::log::Filter::parse("vuzeruduze_codec=debug"));
    std::vector<vz::log::Record> seen;
    int token = vz::log::add_observer([&](const vz::log::Record& r) {
        if (r.message == "H264 encoder initialized") seen.push_back(r);
    });
    H264Encoder enc({60, QualityPreset::Medium});
    auto px = test_picture(64, 64);
    ASSERT_TRUE(enc.encode(frame_of(px, 64, 64)));
    ASSERT_TRUE(enc.encode(frame_of(px, 64, 64)));
    vz::log::remove_observer(token);
    vz::log::set_filter(vz::log::Filter::from_env());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "vuzeruduze_codec::h264_encoder");
    ASSERT_EQ(seen[0].fields.size(), 2u);
    EXPECT_EQ(seen[0].fields[0].value, "3000000");
    EXPECT_EQ(seen[0].fields[1].value, "Medium");
}

// A minute of desktop motion at 60 pictures a second: a still page of text-like lines, a band
// that scrolls by 8 pixels a picture and a box of new noise in every picture, more than any
// preset below Ultra could carry losslessly.
std::vector<uint8_t> moving_picture(uint32_t w, uint32_t h, uint32_t n) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 255);
    uint32_t seed = 2463534242u + n * 7919u;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            if (y % 16 < 9 && (x * 7 + y / 16 * 13) % 11 < 6) p[0] = p[1] = p[2] = 40;
            if (y >= h / 5 && y < h / 2) {
                uint32_t xs = x + n * 8;
                p[0] = static_cast<uint8_t>((xs / 24) % 2 ? 200 : 50);
                p[1] = static_cast<uint8_t>((xs * 3 + y) % 256);
                p[2] = static_cast<uint8_t>((xs / 48) % 3 * 90);
            }
            if (y >= h * 3 / 5 && y < h * 3 / 5 + h / 4 && x >= w / 4 && x < w / 2) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                p[0] = static_cast<uint8_t>(seed);
                p[1] = static_cast<uint8_t>(seed >> 8);
                p[2] = static_cast<uint8_t>(seed >> 16);
            }
        }
    return px;
}

// Pictures the rate control skips do not count towards the key frame interval: at a low bitrate
// the key frames come every that many pictures the viewer gets, not every that many captured,
// which would spend the whole budget on key frames.
TEST(H264, SkippedPicturesDoNotBringKeyFramesCloser) {
    const uint32_t w = 640, h = 360, interval = 20;
    H264Encoder enc({interval, QualityPreset::Emergency});
    int skipped = 0, keys = 0;
    uint32_t since_key = 0;  // pictures turned out since the last key frame, that one included
    for (uint32_t n = 0; n < 600; ++n) {
        auto px = moving_picture(w, h, n);
        auto r = enc.encode(frame_of(px, w, h, uint64_t{n} * 1'000'000 / 60));
        ASSERT_TRUE(r) << r.error().text();
        if (!r->has_value()) {
            ++skipped;
            continue;
        }
        if ((*r)->is_keyframe) {
            if (keys > 0) {
                EXPECT_EQ(since_key, interval) << "key frame at call " << n;
            }
            ++keys;
            since_key = 0;
        }
        ++since_key;
    }
    EXPECT_GT(skipped, 100);  // the rate control did skip
    EXPECT_GE(keys, 2);
    EXPECT_EQ(enc.frame_count(), 600u - static_cast<uint64_t>(skipped));
}

// High and Medium hold their bitrate over 5 s of moving content at 60 pictures a second, key
// frames every 60 pictures included, and each preset sends less than the one above it; Medium
// holds it too when only 30 pictures a second come. (Low is not held within a tenth over every
// 5 s here: a key frame, which the library never codes coarser than its own limit, is a large
// part of its budget, so the rate swings with where the key frames fall.)
TEST(H264, PresetsHoldTheirBitrateUnderMotion) {
    const uint32_t w = 640, h = 360;
    struct Case {
        QualityPreset preset;
        uint32_t fps;  // the pictures' rate by their time stamps
        bool holds;    // within 10 % of the target
    };
    // The last case: a slow link lets only 30 pictures a second through to the encoder.
    const Case cases[] = {{QualityPreset::High, 60, true},
                          {QualityPreset::Medium, 60, true},
                          {QualityPreset::Low, 60, false},
                          {QualityPreset::Medium, 30, true}};
    double above = 0;
    for (const Case& c : cases) {
        // A first second in which the encoder learns the pictures' rate, then 5 s measured.
        const uint32_t fps = c.fps, pictures = 6 * fps;
        if (fps != 60) above = 0;
        H264Encoder enc({60, c.preset});
        uint64_t bytes = 0;
        for (uint32_t n = 0; n < pictures; ++n) {
            auto px = moving_picture(w, h, n);
            auto r = enc.encode(frame_of(px, w, h, uint64_t{n} * 1'000'000 / fps));
            ASSERT_TRUE(r) << r.error().text();
            if (r->has_value() && n >= fps) bytes += (*r)->data.size();
        }
        const double rate = static_cast<double>(bytes) * 8 / 5;
        const double target = preset_bitrate(c.preset);
        if (c.holds) {
            EXPECT_LT(std::abs(rate - target) / target, 0.10)
                << quality_preset_name(c.preset) << " at " << fps << "/s: " << rate
                << " bit/s, target " << target;
        }
        if (above > 0) {
            EXPECT_LT(rate, above * 0.8) << quality_preset_name(c.preset) << ": " << rate
                                         << " bit/s, the preset above " << above;
        }
        above = rate;
    }
}

// At High and Ultra the rate control repays a key frame (a key frame every 20 pictures here, each
// tens of ordinary pictures' worth at 1280 x 720) without leaving pictures out, and the pictures,
// coded in slices on several threads where the process has the processors, decode to the
// picture's size.
TEST(H264, HighAndUltraTurnOutEveryPictureAfterAKeyFrame) {
    const uint32_t w = 1280, h = 720;
    for (QualityPreset preset : {QualityPreset::High, QualityPreset::Ultra}) {
        SCOPED_TRACE(quality_preset_name(preset));
        EXPECT_FALSE(h264_skips_pictures(preset));
        H264Encoder enc({20, preset});
        auto dec = create_decoder(CodecKind::H264);
        ASSERT_TRUE(dec) << dec.error().text();
        int keys = 0;
        for (uint32_t n = 0; n < 60; ++n) {
            auto px = moving_picture(w, h, n);
            auto r = enc.encode(frame_of(px, w, h, uint64_t{n} * 1'000'000 / 60));
            ASSERT_TRUE(r) << r.error().text();
            ASSERT_TRUE(r->has_value()) << "picture " << n << " was skipped";
            if ((*r)->is_keyframe) ++keys;
            auto d = (*dec)->decode(**r);
            ASSERT_TRUE(d) << "picture " << n << ": " << d.error().text();
            EXPECT_EQ(d->width, w);
            EXPECT_EQ(d->height, h);
        }
        EXPECT_EQ(keys, 3);
    }
    for (QualityPreset preset : {QualityPreset::Medium, QualityPreset::Low, QualityPreset::Emergency})
        EXPECT_TRUE(h264_skips_pictures(preset)) << quality_preset_name(preset);
}

// A capturer's numbered frames that name their changed rows are converted only there, and give
// the bitstream of frames converted whole; a frame that does not follow the one before (a number
// skipped, as when the capture thread replaced a frame before it was encoded) is converted whole.
TEST(H264, OnlyTheChangedRowsOfTheNextFrameAreConvertedToTheSameResult) {
    const uint32_t w = 640, h = 360;
    H264Encoder banded({60, QualityPreset::High}), whole({60, QualityPreset::High});
    std::vector<uint8_t> px = test_picture(w, h);
    // Numbers the banded encoder sees: 3 does not follow 1, so it is converted whole.
    const uint64_t numbers[] = {1, 3, 4, 5, 6, 7};
    for (size_t i = 0; i < std::size(numbers); ++i) {
        // Rows [40 i + 10, 40 i + 37) change; with a number skipped the frame before it changed
        // too, which the banded encoder never saw.
        const uint32_t first = 40 * static_cast<uint32_t>(i) + 10, last = first + 27;
        for (uint32_t y = first; y < last; ++y)
            for (uint32_t x = 0; x < w; ++x) px[(size_t(y) * w + x) * 4 + 1] ^= 0x5a;
        if (i == 1)
            for (uint32_t x = 0; x < w; ++x) px[(size_t(300) * w + x) * 4] ^= 0x33;
        auto f = frame_of(px, w, h, uint64_t{i} * 16'667);
        auto b = whole.encode(f);
        f.sequence = numbers[i];
        if (i > 0) {
            f.changed_from = first;
            f.changed_to = last;
        }
        auto a = banded.encode(f);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->has_value(), b->has_value()) << "frame " << i;
        if (a->has_value()) {
            EXPECT_TRUE(std::ranges::equal((*a)->data.span(), (*b)->data.span()))
                << "frame " << i;
        }
    }
}

// A preset changed in place, down and up: the pictures go on without a key frame, at the new
// preset's bitrate.
TEST(H264, APresetChangedInPlaceGoesOnWithoutAKeyFrameAtTheNewBitrate) {
    const uint32_t w = 640, h = 360, fps = 60;
    const std::pair<QualityPreset, QualityPreset> changes[] = {
        {QualityPreset::High, QualityPreset::Medium}, {QualityPreset::Medium, QualityPreset::High}};
    for (auto [from, to] : changes) {
        SCOPED_TRACE(testing::Message() << quality_preset_name(from) << " to "
                                        << quality_preset_name(to));
        H264Encoder enc({600, from});
        uint64_t before_bytes = 0, after_bytes = 0;
        int keys_after = 0;
        for (uint32_t n = 0; n < 9 * fps; ++n) {
            if (n == 3 * fps) {
                ASSERT_TRUE(enc.retarget(to));
            }
            auto px = moving_picture(w, h, n);
            auto r = enc.encode(frame_of(px, w, h, uint64_t{n} * 1'000'000 / fps));
            ASSERT_TRUE(r) << r.error().text();
            if (!r->has_value()) continue;
            if (n >= fps && n < 3 * fps) before_bytes += (*r)->data.size();
            if (n >= 3 * fps && (*r)->is_keyframe) ++keys_after;
            if (n >= 4 * fps) after_bytes += (*r)->data.size();
        }
        EXPECT_EQ(keys_after, 0);
        EXPECT_EQ(enc.settings().quality, to);
        const double before = static_cast<double>(before_bytes) * 8 / 2;
        const double after = static_cast<double>(after_bytes) * 8 / 5;
        const double target = preset_bitrate(to);
        EXPECT_LT(std::abs(after - target) / target, 0.10)
            << "before " << before << " bit/s, after " << after;
    }
}

// Odd sizes: the library works on the even part of the picture; nothing is read or written
// outside the planes (this runs under the sanitizers too).
TEST(H264, OddSizesRoundTrip) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{101, 57}, {64, 33}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        H264Encoder enc({60, QualityPreset::High});
        auto dec = H264Decoder::create();
        ASSERT_TRUE(dec);
        auto px = test_picture(w, h);
        auto e = enc.encode(frame_of(px, w, h));
        ASSERT_TRUE(e && e->has_value()) << (e ? "no frame" : e.error().text());
        auto d = (*dec)->decode(**e);
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(d->width, w & ~1u);
        EXPECT_EQ(d->height, h & ~1u);
        EXPECT_EQ(d->data.size(), static_cast<size_t>(d->width) * d->height * 4);
    }
}

TEST(H264Decoder, NoPictureAndGarbage) {
    auto dec = H264Decoder::create();
    ASSERT_TRUE(dec) << dec.error().text();
    // A P frame before any parameter sets completes no picture.
    H264Encoder enc({0, QualityPreset::High});
    auto px = test_picture(128, 96);
    ASSERT_TRUE(enc.encode(frame_of(px, 128, 96)));
    auto px2 = test_picture(128, 96, 5);
    auto p = enc.encode(frame_of(px2, 128, 96));
    ASSERT_TRUE(p && p->has_value());
    ASSERT_FALSE((*p)->is_keyframe);
    auto r = (*dec)->decode(**p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CodecError::Kind::Decode);
    EXPECT_TRUE(r.error().text().starts_with("decoding failed: H264 ")) << r.error().text();

    // Parameter sets alone complete no picture and leave nothing buffered.
    auto fresh = H264Decoder::create();
    ASSERT_TRUE(fresh);
    H264Encoder enc2({60, QualityPreset::High});
    auto idr = enc2.encode(frame_of(px, 128, 96));
    ASSERT_TRUE(idr && idr->has_value());
    const auto bytes_of_idr = (*idr)->data.span();
    size_t starts = 0, cut = 0;
    for (size_t i = 0; i + 4 <= bytes_of_idr.size(); ++i) {
        if (bytes_of_idr[i] == 0 && bytes_of_idr[i + 1] == 0 && bytes_of_idr[i + 2] == 0 &&
            bytes_of_idr[i + 3] == 1 && ++starts == 3) {
            cut = i;
            break;
        }
    }
    ASSERT_GT(cut, 0u) << "SPS, PPS and a slice expected";
    EncodedFrame params;
    params.data = SharedBuffer::copy_of(bytes_of_idr.first(cut));
    auto none = (*fresh)->decode(params);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "decoding failed: H264 returned no frame");

    // Bytes that are no H.264 at all give an error, never a crash.
    EncodedFrame junk;
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    junk.data = SharedBuffer::copy_of(bytes);
    auto j = (*dec)->decode(junk);
    EXPECT_FALSE(j);
    EncodedFrame empty;
    auto e = (*dec)->decode(empty);
    ASSERT_FALSE(e);
}

}  // namespace
}  // namespace vz::codec
