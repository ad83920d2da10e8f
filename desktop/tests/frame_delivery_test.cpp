#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <thread>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "desktop/frame_delivery.hpp"

using namespace vz;
using namespace vz::desktop;

namespace {

DeliveryFrame solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
    auto data = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4);
    for (size_t i = 0; i < data->size(); i += 4) {
        (*data)[i] = b;
        (*data)[i + 1] = g;
        (*data)[i + 2] = r;
        (*data)[i + 3] = a;
    }
    return {data, w, h};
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
    std::mutex m;
    std::vector<json::Json> payloads;
    bool emit(std::string_view, const json::Json& p) override {
        if (fail_next > 0) {
            --fail_next;
            return false;
        }
        std::lock_guard l(m);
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
    EXPECT_FALSE(encode_jpeg_bgra(DeliveryFrame{std::make_shared<std::vector<uint8_t>>(4), 70000, 1}));
}

TEST(FrameDelivery, ThreadEmitsNewestAndStopsAfterTenFailures) {
    auto [writer, reader] = FrameWatch::create();
    auto sink = std::make_shared<FlakySink>();
    auto metrics = core::PipelineMetrics::create();
    std::thread t(run_jpeg_delivery_thread, std::move(reader), sink, metrics);
    writer.write(solid(2, 2, 0, 255, 0));
    for (int i = 0; i < 2000 && sink->delivered < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sink->delivered, 1);
    EXPECT_EQ(metrics->frames_delivered, 1u);
    {
        std::lock_guard l(sink->m);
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
