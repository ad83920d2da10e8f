#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "codec/encoder.hpp"
#include "core/host_pipeline.hpp"
#include "core/video_frame.hpp"

using namespace vz::core;

// Which pictures the video sender holds until acknowledged. Each case is runs of pictures of one
// sealed size; in each run the large ones come first, and there are between `least` and `most`.
TEST(LargePictures, OnlyPicturesFarLargerThanTheRecentOnesAreHeld) {
    struct Run {
        size_t size;
        int count;
        int least, most;
    };
    struct Case {
        std::string name;
        std::vector<Run> runs;
    };
    const std::vector<Case> cases = {
        {"the first picture", {{1'000, 1, 1, 1}}},
        {"a key frame, then smaller pictures", {{200'000, 1, 1, 1}, {8'000, 30, 0, 0}}},
        {"steady small pictures", {{8'000, 30, 1, 1}}},
        {"one picture ten times the others",
         {{8'000, 30, 1, 1}, {80'000, 1, 1, 1}, {8'000, 10, 0, 0}}},
        {"two such pictures apart", {{8'000, 30, 1, 1}, {80'000, 1, 1, 1}, {8'000, 30, 0, 0},
                                     {80'000, 1, 1, 1}, {8'000, 5, 0, 0}}},
        {"pictures growing a tenth at a time",
         {{8'000, 20, 1, 1}, {8'800, 1, 0, 0}, {9'680, 1, 0, 0}, {10'648, 1, 0, 0}}},
        // A still screen, then motion: the mean catches up within a few pictures.
        {"a still screen, then motion", {{200, 40, 1, 1}, {20'000, 30, 1, 4}}},
    };
    for (const auto& c : cases) {
        LargePictures pictures;
        for (size_t r = 0; r < c.runs.size(); ++r) {
            const auto& run = c.runs[r];
            int large = 0;
            bool small_seen = false;
            for (int i = 0; i < run.count; ++i) {
                const bool held = pictures.leaves_once_acknowledged(run.size);
                if (held) {
                    EXPECT_FALSE(small_seen) << c.name << ", run " << r << ": picture " << i
                                             << " is held after one that was not";
                    ++large;
                } else {
                    small_seen = true;
                }
            }
            EXPECT_GE(large, run.least) << c.name << ", run " << r;
            EXPECT_LE(large, run.most) << c.name << ", run " << r;
        }
    }
}

// When the video sender takes the link for one that queues its pictures: a table of round trips
// in the order the sender reads them, and whether the last one counts as queueing.
TEST(LinkQueue, ARoundTripWellAboveTheShortestMeansTheLinkQueues) {
    struct Case {
        std::string name;
        std::vector<double> rtts_ms;
        bool queues;
    };
    const std::vector<Case> cases = {
        {"no round trip known yet", {0}, false},
        {"loopback, steady", {0.2, 0.1, 0.3, 0.2}, false},
        // A busy machine delays the viewer's acknowledgements by some milliseconds.
        {"loopback, a busy moment under the margin", {0.2, 0.1, 20.0}, false},
        {"loopback, a queue of tens of milliseconds", {0.2, 0.1, 45.0}, true},
        {"a 60 ms link, steady", {61, 60, 62, 63}, false},
        {"a 60 ms link, 25 ms of queue (under half the round trip)", {61, 60, 85}, false},
        {"a 60 ms link, 100 ms of queue", {61, 60, 120, 160}, true},
        {"a 60 ms link, the queue drained again", {61, 60, 160, 120, 70}, false},
        // Before the first sample the library reports its initial guess, which is no shortest.
        {"an initial guess, then the real round trip", {333, 60, 65}, false},
    };
    for (const auto& c : cases) {
        LinkQueue link;
        bool last = false;
        for (double rtt : c.rtts_ms) last = link.queues(rtt);
        EXPECT_EQ(last, c.queues) << c.name;
    }
}

namespace {

// Skips its first `skips` pictures as a starved rate control does, then turns out each one.
class SkippingEncoder final : public vz::codec::VideoEncoder {
  public:
    explicit SkippingEncoder(int skips) : skips_(skips) {}
    vz::codec::CodecResult<std::optional<vz::codec::EncodedFrame>> encode(
        const vz::capture::CapturedFrame& frame) override {
        if (skips_-- > 0) return std::optional<vz::codec::EncodedFrame>{};
        vz::codec::EncodedFrame e;
        e.width = frame.width;
        e.height = frame.height;
        e.is_keyframe = true;
        e.data = vz::capture::SharedBuffer::copy_of(frame.data.span());
        return std::optional<vz::codec::EncodedFrame>(std::move(e));
    }
    std::vector<vz::codec::EncodedFrame> flush() override { return {}; }
    vz::codec::CodecKind codec() const override { return vz::codec::CodecKind::Raw; }

  private:
    int skips_;
};

// A 2x2 picture of one grey, which the pass-through encoder above sends as it is.
SourcedFrame grey_picture(uint8_t grey) {
    SourcedFrame f;
    const std::vector<uint8_t> pixels(16, grey);
    f.picture = vz::capture::bgra_frame_of(pixels, 2, 2);
    f.captured_at = std::chrono::steady_clock::now();
    return f;
}

// An encode thread that reads the pictures written to `writer` and sends what it encodes to
// `rx`. However the test ends, the capture side and the channel are closed and the thread is
// joined.
class EncodeThread : public ::testing::Test {
  protected:
    EncodeThread() {
        auto [w, r] = CapturedFrameWatch::create();
        writer = std::move(w);
        reader_ = std::move(r);
        auto [tx, rx_end] = vz::async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
        tx_ = std::move(tx);
        rx = std::move(rx_end);
    }
    ~EncodeThread() override {
        writer.close();
        rx.close();
        if (thread_.joinable()) thread_.join();
    }

    // Inputs as a session at High sets them, reading this test's pictures and sending to its
    // channel; a test changes what it needs before start().
    EncodeThreadInputs inputs(std::unique_ptr<vz::codec::VideoEncoder> encoder,
                              vz::codec::CodecKind codec) {
        EncodeThreadInputs in;
        in.encoder = std::move(encoder);
        in.frames = std::move(reader_);
        in.quality = std::make_shared<std::atomic<uint8_t>>(1);
        in.metrics = std::make_shared<PipelineMetrics>();
        in.recording = make_frame_recorder_slot();
        in.out = std::move(tx_);
        in.codec = codec;
        return in;
    }
    void start(EncodeThreadInputs in) {
        thread_ = std::thread([in = std::move(in)]() mutable { run_encode_thread(std::move(in)); });
    }
    // The next frame sent, parsed; nothing when none comes within 30 s or it does not parse.
    std::optional<VideoFrameView> next_sent() {
        last_sent_ = rx.recv_blocking_for(std::chrono::seconds(30));
        if (!last_sent_) return std::nullopt;
        auto view = parse_video_frame(*last_sent_);
        if (!view) return std::nullopt;
        return *view;
    }

    CapturedFrameWatch::Writer writer;
    vz::async::Receiver<std::vector<uint8_t>> rx;

  private:
    CapturedFrameWatch::Reader reader_;
    vz::async::Sender<std::vector<uint8_t>> tx_;
    std::optional<std::vector<uint8_t>> last_sent_;  // what the last view of next_sent() points into
    std::thread thread_;
};

}  // namespace

// The last picture of a change that the rate control skipped still goes out although the screen
// then stays still and the capture brings nothing newer.
TEST_F(EncodeThread, ASkippedPictureOfAStillScreenIsOfferedAgainUntilItGoesOut) {
    auto in = inputs(std::make_unique<SkippingEncoder>(3), vz::codec::CodecKind::Raw);
    auto metrics = in.metrics;
    start(std::move(in));

    writer.write(grey_picture(0x5a));
    ASSERT_TRUE(next_sent().has_value()) << "the skipped picture never went out";
    EXPECT_EQ(metrics->frames_skipped.load(), 3u);
}

// The periodic key frame never comes in the middle of motion, where every picture behind it would
// wait while it crosses a slow link: with a real H.264 encoder and pictures that keep changing,
// none of the first kKeyframeInterval + 100 pictures after the first is a key frame; once the
// pictures stop, the last one comes again as the key frame that was due.
TEST_F(EncodeThread, ThePeriodicKeyFrameWaitsForAStillScreen) {
    auto encoder =
        vz::codec::create_encoder(vz::codec::CodecKind::H264, {0, vz::codec::QualityPreset::High});
    ASSERT_TRUE(encoder.has_value());
    auto in = inputs(std::move(*encoder), vz::codec::CodecKind::H264);
    // Longer than any stall of the picture writer below on a busy machine.
    in.still_before_key_frame = std::chrono::seconds(2);
    start(std::move(in));

    constexpr uint32_t kW = 64, kH = 48;
    std::atomic<bool> moving{true}, done{false};
    std::thread motion([&] {
        uint64_t n = 0;
        while (moving.load()) {
            SourcedFrame f;
            // A small square moving over a still background: motion, not a new scene.
            std::vector<uint8_t> pixels(size_t{kW} * kH * 4, 0x60);
            const uint32_t at = static_cast<uint32_t>(n % (kW - 8));
            for (uint32_t y = 20; y < 28; ++y)
                for (uint32_t x = at; x < at + 8; ++x)
                    for (uint32_t c = 0; c < 3; ++c) pixels[(size_t{y} * kW + x) * 4 + c] = 0xf0;
            f.picture = vz::capture::bgra_frame_of(pixels, kW, kH);
            f.picture.timestamp_us = n * 16'667;
            writer.write(std::move(f));
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The last picture stays and the writer stays open, as a capturer on a still screen.
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        writer.close();
    });

    // Ends the motion however the test ends (the fixture then ends the encode thread).
    struct Join {
        std::function<void()> fn;
        ~Join() { fn(); }
    } join{[&] {
        moving = false;
        done = true;
        if (motion.joinable()) motion.join();
    }};
    auto next_is_key = [&](bool& ok) {
        auto view = next_sent();
        ok = view.has_value();
        return ok && view->keyframe;
    };
    bool ok = false;
    EXPECT_TRUE(next_is_key(ok)) << "the first picture is a key frame";
    ASSERT_TRUE(ok);
    int keys_in_motion = 0;
    for (uint32_t i = 0; i < kKeyframeInterval + 100; ++i) {
        if (next_is_key(ok)) ++keys_in_motion;
        ASSERT_TRUE(ok) << "picture " << i << " never came";
    }
    EXPECT_EQ(keys_in_motion, 0);
    moving = false;
    // Pictures encoded before the writer stopped may still come; then the key frame.
    bool key = false;
    for (int i = 0; i < 100 && !key; ++i) {
        key = next_is_key(ok);
        ASSERT_TRUE(ok) << "no key frame once the screen stood still";
    }
    EXPECT_TRUE(key);
}

// After the link has carried one picture for a long time, the picture captured during that wait
// is as old as the wait: the encoder takes the one captured once the link is free instead. With
// nothing newer (a still screen), the one from before the wait still goes out.
TEST_F(EncodeThread, AfterALongWaitForTheLinkThePictureCapturedThenGoesOut) {
    auto backlog = std::make_shared<VideoBacklog>();
    auto in = inputs(std::make_unique<SkippingEncoder>(0), vz::codec::CodecKind::Raw);
    in.backlog = backlog;
    // Longer than this test's thread may take between two of its steps on a busy machine.
    in.fresh_after_link_wait = std::chrono::seconds(5);
    start(std::move(in));
    // The grey of the next picture that goes out.
    auto next_grey = [&]() -> int {
        auto view = next_sent();
        if (!view) return -1;
        if (view->payload.empty()) return -2;
        return view->payload.back();
    };

    writer.write(grey_picture(1));
    ASSERT_EQ(next_grey(), 1);
    // Picture 1 is on the link (handed over, not gone) while picture 2 is captured; the link
    // takes a while; then it is free and picture 3 is captured at once.
    writer.write(grey_picture(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the link's long wait
    backlog->gone();
    writer.write(grey_picture(3));
    EXPECT_EQ(next_grey(), 3);
    EXPECT_EQ(backlog->waiting(), 1u);

    // A still screen: nothing is captured once the link is free, so picture 4 goes out.
    writer.write(grey_picture(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backlog->gone();
    EXPECT_EQ(next_grey(), 4);
}
