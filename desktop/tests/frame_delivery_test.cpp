#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/lock.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "desktop/frame_delivery.hpp"

using namespace vz;
using namespace vz::desktop;

namespace {

DeliveryFrame solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
    capture::SharedBuffer::Builder data(size_t(w) * h * 4);
    for (size_t i = 0; i < data.size(); i += 4) {
        data.data()[i] = b;
        data.data()[i + 1] = g;
        data.data()[i + 2] = r;
        data.data()[i + 3] = a;
    }
    return {std::move(data).freeze(), w, h};
}

// Decodes a JPEG back to RGB and returns the centre pixel.
std::array<int, 3> centre_rgb(const std::vector<uint8_t>& jpeg, int* w_out = nullptr, int* h_out = nullptr) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(tj);
    if (w_out) *w_out = w;
    if (h_out) *h_out = h;
    size_t i = (size_t(h / 2) * w + w / 2) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

struct FlakySink : ipc::EventSink {
    std::atomic<int> fail_next{0};
    std::atomic<int> delivered{0};
    vz::Mutex m;
    std::vector<json::Json> payloads;
    bool emit(std::string_view, const json::Json& p) override {
        if (fail_next > 0) {
            --fail_next;
            return false;
        }
        vz::Lock l(m);
        payloads.push_back(p);
        ++delivered;
        return true;
    }
};

}  // namespace

TEST(FrameDelivery, JpegOfPicturesAndRefusals) {
    int w = 0, h = 0;
    auto red = encode_jpeg_bgra(solid(64, 48, 0, 0, 255));
    ASSERT_TRUE(red);
    auto c = centre_rgb(*red, &w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_NEAR(c[0], 255, 3);
    EXPECT_NEAR(c[1], 0, 3);
    EXPECT_NEAR(c[2], 0, 3);
    EXPECT_EQ((*red)[11], 1);  // JFIF 1.02
    EXPECT_EQ((*red)[12], 2);
    // Alpha has no effect.
    EXPECT_EQ(*encode_jpeg_bgra(solid(16, 16, 10, 200, 30, 0)), *encode_jpeg_bgra(solid(16, 16, 10, 200, 30, 255)));
    EXPECT_TRUE(encode_jpeg_bgra(solid(1, 1, 1, 2, 3)));
    EXPECT_FALSE(encode_jpeg_bgra(solid(0, 0, 0, 0, 0)));
    auto shortf = solid(8, 8, 0, 0, 0);
    shortf.height = 9;
    EXPECT_FALSE(encode_jpeg_bgra(shortf));
    EXPECT_FALSE(encode_jpeg_bgra(DeliveryFrame{capture::SharedBuffer::copy_of(std::vector<uint8_t>(4)), 70000, 1}));
}

// One encoder kept across pictures of changing sizes gives the bytes a fresh one gives.
TEST(FrameDelivery, ReusedEncoderMatchesAFreshOne) {
    JpegEncoder reused;
    const std::array<std::array<uint32_t, 2>, 4> sizes = {{{16, 8}, {640, 360}, {33, 17}, {640, 360}}};
    uint8_t shade = 10;
    for (auto [w, h] : sizes) {
        auto picture = solid(w, h, shade, uint8_t(255 - shade), 90);
        shade = uint8_t(shade + 60);
        auto fresh = encode_jpeg_bgra(picture);
        auto again = reused.encode(picture);
        ASSERT_TRUE(fresh && again) << w << "x" << h;
        EXPECT_TRUE(std::equal(fresh->begin(), fresh->end(), again->begin(), again->end())) << w << "x" << h;
    }
    EXPECT_FALSE(reused.encode(solid(0, 0, 0, 0, 0)));
    EXPECT_TRUE(reused.encode(solid(4, 4, 1, 2, 3)));
}

namespace {

// A busy picture: gradients, hard edges and noise, different in every 8x8 block.
DeliveryFrame busy(uint32_t w, uint32_t h) {
    capture::SharedBuffer::Builder data(size_t(w) * h * 4);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            uint8_t* p = data.data() + (size_t(y) * w + x) * 4;
            p[0] = uint8_t(x * 255 / w);
            p[1] = uint8_t((x / 9 + y / 7) % 2 ? 230 : 25);
            p[2] = uint8_t(y * 255 / h ^ (seed >> 24 & 0x1F));
            p[3] = 255;
        }
    return {std::move(data).freeze(), w, h};
}

std::vector<uint8_t> decode_rgb(std::span<const uint8_t> jpeg, int& w, int& h, int& sub) {
    tjhandle tj = tjInitDecompress();
    int cs = 0;
    std::vector<uint8_t> rgb;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
        rgb.resize(size_t(w) * h * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
            rgb.clear();
    }
    tjDestroy(tj);
    return rgb;
}

// The markers of a JPEG up to its scan, in order.
std::vector<uint8_t> header_markers(std::span<const uint8_t> jpeg) {
    std::vector<uint8_t> markers;
    for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
        markers.push_back(jpeg[i + 1]);
        if (jpeg[i + 1] == 0xDA) break;
        i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return markers;
}

}  // namespace

// A picture compressed in bands at once is one baseline JPEG of the same format (JFIF 1.02, full
// size in the frame header, 4:4:4) that decodes to exactly the pixels of the one-pass encoding;
// a wrong band join, restart number or height shows as a decode error or other pixels.
TEST(FrameDelivery, BandsJoinIntoTheOnePassPicture) {
    const std::array<std::array<uint32_t, 2>, 5> sizes = {
        {{1920, 1080}, {1001, 777}, {640, 129}, {64, 64}, {333, 200}}};
    JpegEncoder one_pass(1);
    for (unsigned threads : {2u, 4u}) {
        JpegEncoder banded(threads);
        for (auto [w, h] : sizes) {
            auto picture = busy(w, h);
            auto a = one_pass.encode(picture);
            ASSERT_TRUE(a);
            std::vector<uint8_t> whole(a->begin(), a->end());
            auto b = banded.encode(picture);
            ASSERT_TRUE(b) << w << "x" << h;
            int bw = 0, bh = 0, bsub = -1, ww = 0, wh = 0, wsub = -1;
            auto pixels = decode_rgb(*b, bw, bh, bsub);
            auto expected = decode_rgb(whole, ww, wh, wsub);
            ASSERT_FALSE(expected.empty());
            ASSERT_FALSE(pixels.empty()) << w << "x" << h << " with " << threads << " threads";
            EXPECT_EQ(bw, int(w));
            EXPECT_EQ(bh, int(h));
            EXPECT_EQ(bsub, TJSAMP_444);
            EXPECT_TRUE(pixels == expected) << w << "x" << h << " with " << threads << " threads";
            EXPECT_EQ((*b)[11], 1);  // JFIF 1.02
            EXPECT_EQ((*b)[12], 2);
            EXPECT_EQ((*b)[b->size() - 2], 0xFF);
            EXPECT_EQ((*b)[b->size() - 1], 0xD9);
            auto markers = header_markers(*b);
            EXPECT_EQ(markers.front(), 0xE0);  // JFIF first, no other application segment
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), 0);
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE2), 0);
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xC0), 1);  // baseline
            // Restart markers only where the picture was really split.
            const bool split = (h + 63) / 64 > 1;
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xDD), split ? 1 : 0);
        }
    }

    // Kept bands: a picture, the same with a few rows changed, the first again, a picture of
    // another size, the first again; each must come out as its own one-pass picture, never with a
    // band left over from the picture before.
    auto base = busy(1920, 1080);
    capture::SharedBuffer::Builder edited(base.data.size());
    std::memcpy(edited.data(), base.data.data(), base.data.size());
    for (size_t y = 300; y < 310; ++y)
        std::memset(edited.data() + (y * 1920 + 500) * 4, 0x40, 200 * 4);
    DeliveryFrame changed{std::move(edited).freeze(), 1920, 1080};
    auto small = busy(640, 360);
    JpegEncoder banded(3);
    int step = 0;
    for (const DeliveryFrame* picture : {&base, &changed, &base, &small, &base, &base}) {
        auto a = one_pass.encode(*picture);
        ASSERT_TRUE(a);
        std::vector<uint8_t> whole(a->begin(), a->end());
        auto b = banded.encode(*picture);
        ASSERT_TRUE(b) << "step " << step;
        int bw = 0, bh = 0, bsub = -1, ww = 0, wh = 0, wsub = -1;
        auto pixels = decode_rgb(*b, bw, bh, bsub);
        auto expected = decode_rgb(whole, ww, wh, wsub);
        ASSERT_FALSE(pixels.empty()) << "step " << step;
        EXPECT_TRUE(pixels == expected) << "step " << step;
        ++step;
    }
}

// The delivery thread lets go of a picture once it is shown, so the producer's pool gets the
// buffer back.
TEST(FrameDelivery, ShownPictureReturnsToItsPool) {
    auto [writer, reader] = FrameWatch::create();
    auto sink = std::make_shared<FlakySink>();
    std::thread t(run_jpeg_delivery_thread, std::move(reader), sink, nullptr);
    capture::BufferPool pool(1);
    auto b = pool.take(8 * 8 * 4);
    std::fill_n(b.data(), b.size(), uint8_t{128});
    const uint8_t* storage = b.data();
    writer.write(DeliveryFrame{std::move(b).freeze(), 8, 8});
    for (int i = 0; i < 2000 && sink->delivered < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sink->delivered, 1);
    bool back = false;
    for (int i = 0; i < 2000 && !back; ++i) {
        auto again = pool.take(8 * 8 * 4);
        back = again.data() == storage;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(back);
    writer.close();
    t.join();
}

TEST(FrameDelivery, ThreadEmitsNewestAndStopsAfterTenFailures) {
    auto [writer, reader] = FrameWatch::create();
    auto sink = std::make_shared<FlakySink>();
    auto metrics = core::PipelineMetrics::create();
    std::thread t(run_jpeg_delivery_thread, std::move(reader), sink, metrics);
    writer.write(solid(2, 2, 0, 255, 0));
    // The thread counts a picture once the sink has taken it: wait for both.
    for (int i = 0; i < 5000 && (sink->delivered < 1 || metrics->frames_delivered < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sink->delivered, 1);
    EXPECT_EQ(metrics->frames_delivered, 1u);
    {
        vz::Lock l(sink->m);
        auto& p = sink->payloads[0];
        EXPECT_EQ(p.begin().key(), "frame");
        EXPECT_EQ(p["width"], 2);
        auto bytes = encoding::base64_decode(p["frame"].get<std::string>());
        ASSERT_TRUE(bytes);
        EXPECT_EQ((*bytes)[0], 0xFF);
        EXPECT_EQ((*bytes)[1], 0xD8);
    }
    // Ten failures in a row end the thread.
    sink->fail_next = 10;
    for (int i = 0; i < 10; ++i) {
        writer.write(solid(2, 2, 0, 0, uint8_t(i)));
        for (int k = 0; k < 2000 && sink->fail_next > 9 - i; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_EQ(metrics->frames_delivered, 1u);
    EXPECT_FALSE(writer.has_readers());
}

TEST(FrameDelivery, ClosedWatchEndsTheThread) {
    auto [writer, reader] = FrameWatch::create();
    auto sink = std::make_shared<FlakySink>();
    std::thread t(run_jpeg_delivery_thread, std::move(reader), sink, nullptr);
    writer.close();
    t.join();
    EXPECT_EQ(sink->delivered, 0);
}

namespace {

// Writes each text out at once, as the headless front end's sink does.
struct WritingSink : ipc::EventSink {
    vz::Mutex m;
    std::vector<size_t> sizes;
    bool emit(std::string_view, const json::Json&) override { return false; }
    bool emit_text(std::string_view, std::string_view payload) override {
        vz::Lock l(m);
        sizes.push_back(payload.size());
        return true;
    }
};

}  // namespace

// A sink that is done with a frame's text once it has written it gets it back, and the next
// frame is written into its memory rather than into a newly made text.
TEST(FrameDelivery, NextFrameIsWrittenIntoTheTextBefore) {
    auto [writer, reader] = FrameWatch::create();
    auto sink = std::make_shared<WritingSink>();
    auto metrics = core::PipelineMetrics::create();
    std::thread t(run_jpeg_delivery_thread, std::move(reader), sink, metrics);
    auto delivered = [&](uint64_t n) {
        for (int i = 0; i < 5000 && metrics->frames_delivered < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return metrics->frames_delivered >= n;
    };
    writer.write(busy(640, 360));  // a large text
    ASSERT_TRUE(delivered(1));
    writer.write(solid(640, 360, 40, 80, 120));  // a small one
    ASSERT_TRUE(delivered(2));
    writer.close();
    t.join();
    vz::Lock l(sink->m);
    ASSERT_EQ(sink->sizes.size(), 2u);
    ASSERT_GT(sink->sizes[0], sink->sizes[1]);
    // The small text sits in the large one's memory, and that is what is handed out next.
    EXPECT_GE(sink->text_buffer().capacity(), sink->sizes[0]);
}
