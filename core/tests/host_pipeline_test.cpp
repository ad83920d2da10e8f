#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/host_pipeline.hpp"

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

}  // namespace

// The last picture of a change that the rate control skipped still goes out although the screen
// then stays still and the capture brings nothing newer.
TEST(EncodeThread, ASkippedPictureOfAStillScreenIsOfferedAgainUntilItGoesOut) {
    auto [writer, reader] = CapturedFrameWatch::create();
    auto [tx, rx] = vz::async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
    EncodeThreadInputs in;
    in.encoder = std::make_unique<SkippingEncoder>(3);
    in.frames = std::move(reader);
    in.quality = std::make_shared<std::atomic<uint8_t>>(1);
    in.metrics = std::make_shared<PipelineMetrics>();
    in.recording = make_frame_recorder_slot();
    in.out = std::move(tx);
    in.codec = vz::codec::CodecKind::Raw;
    auto metrics = in.metrics;
    std::thread encoder([in = std::move(in)]() mutable { run_encode_thread(std::move(in)); });

    SourcedFrame still;
    still.picture.width = 2;
    still.picture.height = 2;
    still.picture.stride = 8;
    still.picture.format = vz::capture::PixelFormat::Bgra8;
    const std::vector<uint8_t> pixels(16, 0x5a);
    still.picture.data = vz::capture::SharedBuffer::copy_of(pixels);
    writer.write(std::move(still));

    bool timed_out = false;
    auto sent = rx.recv_blocking_for(std::chrono::seconds(30), &timed_out);
    ASSERT_TRUE(sent.has_value()) << "the skipped picture never went out";
    EXPECT_EQ(metrics->frames_skipped.load(), 3u);
    writer.close();
    encoder.join();
}
