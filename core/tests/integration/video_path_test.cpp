// The host's video sender and the viewer's video pipeline on a real QUIC connection over
// loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "codec/encoder.hpp"
#include "core/host_pipeline.hpp"
#include "core/video_frame.hpp"
#include "core/viewer_pipeline.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "core/tests/integration/quic_pair.hpp"

using namespace vz;
using namespace vz::core;
namespace quic = network::quic;

namespace {

std::array<uint8_t, 32> test_key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 5);
    return k;
}

class VideoPath : public test::LoopbackQuicTest {};

// Collects the pictures the viewer pipeline publishes.
class CollectingSink final {
  public:
    struct Shared {
        std::mutex m;
        std::vector<codec::DecodedFrame> frames;
        std::atomic<bool> closed{false};
    };
    explicit CollectingSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~CollectingSink() { s_->closed = true; }
    bool publish(const codec::DecodedFrame& f) {
        std::lock_guard lock(s_->m);
        s_->frames.push_back(f);
        return true;
    }

  private:
    std::shared_ptr<Shared> s_;
};

}  // namespace

// A write that runs over the time limit is never cut off: once the viewer reads again, every frame
// on the stream is whole and opens in order.
TEST_F(VideoPath, SlowViewerGetsWholeFramesOnly) {
    std::atomic<int> timeouts{0};
    int token = log::add_observer([&](const log::Record& r) {
        if (r.message == "video send timed out (5s), dropping frame") ++timeouts;
    });
    auto stream = async::block_on(ex(), network::open_uni(host_, network::StreamType::Video));
    ASSERT_TRUE(stream);
    crypto::SecureTransport host_cipher(test_key(), false);
    auto [encryptor, unused_rx] = std::move(host_cipher).split();
    auto [frames_tx, frames_rx] = async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
    async::StopSource stop;
    auto metrics = PipelineMetrics::create();
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> payload(512 * 1024, static_cast<uint8_t>(i));
        ASSERT_EQ(frames_tx.try_send(
                      build_video_frame(vz::codec::CodecKind::Raw, 64, 48, false, payload)),
                  async::SendStatus::Ok);
    }
    async::spawn_detached(ex(), run_host_video_sender(VideoSenderInputs{
                                    std::move(*stream), std::move(encryptor), std::move(frames_rx),
                                    stop.token(), metrics, host_, std::chrono::milliseconds(400),
                                    nullptr}));

    auto accepted = async::block_on(ex(), network::accept_uni(viewer_));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->type, network::StreamType::Video);
    // The viewer stalls until a write has run over its time limit (however long the sender takes
    // to fill the flow-control window); the limit is only a guard against a hang.
    const auto stall_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (timeouts == 0 && std::chrono::steady_clock::now() < stall_limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    crypto::SecureTransport viewer_cipher(test_key(), true);
    auto [unused_tx, decryptor] = std::move(viewer_cipher).split();
    int read = 0;
    uint8_t last_fill = 0;
    for (;;) {
        auto frame = async::block_on(ex(), network::read_frame(accepted->recv));
        if (!frame || !*frame) break;  // the end, or a reset after three time-outs in a row
        auto plain = decryptor.decrypt(***frame);
        ASSERT_TRUE(plain) << "frame " << read << ": " << plain.error().text();
        auto view = parse_video_frame(*plain);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->payload.size(), 512u * 1024);
        EXPECT_TRUE(read == 0 || view->payload[0] > last_fill);  // in order, gaps allowed
        last_fill = view->payload[0];
        ++read;
        if (read == kFrames ||
            (frames_tx.is_closed() && read == static_cast<int>(metrics->frames_sent)))
            break;
        if (read >= static_cast<int>(metrics->frames_sent) && timeouts >= 3) break;
    }
    log::remove_observer(token);
    EXPECT_GE(timeouts.load(), 1);
    EXPECT_GE(read, 1);
    EXPECT_LE(read, kFrames);
    stop.request_stop();
    frames_tx.close();
}

// A frame has left only once its bytes have gone out to the network: while the viewer reads
// nothing, the stream's flow-control window (1.25 MB) lets at most three 512 kB frames out, so the
// rest stay in the backlog the encode thread waits on (none of them piles up inside the
// connection's 10 MB send buffer); once the viewer reads, every frame leaves.
TEST_F(VideoPath, FramesLeaveTheBacklogOnceTransmitted) {
    auto stream = async::block_on(ex(), network::open_uni(host_, network::StreamType::Video));
    ASSERT_TRUE(stream);
    crypto::SecureTransport host_cipher(test_key(), false);
    auto [encryptor, unused_rx] = std::move(host_cipher).split();
    auto [frames_tx, frames_rx] = async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
    async::StopSource stop;
    auto metrics = PipelineMetrics::create();
    auto backlog = std::make_shared<VideoBacklog>();
    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> payload(512 * 1024, static_cast<uint8_t>(i));
        backlog->handed_over();
        ASSERT_EQ(frames_tx.try_send(
                      build_video_frame(vz::codec::CodecKind::Raw, 64, 48, false, payload)),
                  async::SendStatus::Ok);
    }
    async::spawn_detached(
        ex(), run_host_video_sender(VideoSenderInputs{
                  std::move(*stream), std::move(encryptor), std::move(frames_rx), stop.token(),
                  metrics, host_, std::chrono::seconds(30), backlog}));

    auto accepted = async::block_on(ex(), network::accept_uni(viewer_));
    ASSERT_TRUE(accepted);
    // However long the viewer holds back, the frames beyond the window have not left.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GE(backlog->waiting(), static_cast<size_t>(kFrames - 3));
        ASSERT_LE(metrics->frames_sent.load(), 3u);
    }
    for (int read = 0; read < kFrames; ++read) {
        auto frame = async::block_on(ex(), network::read_frame(accepted->recv));
        ASSERT_TRUE(frame && *frame) << "frame " << read;
    }
    EXPECT_TRUE(backlog->wait_at_most(0, std::chrono::seconds(60)));
    EXPECT_EQ(metrics->frames_sent.load(), static_cast<uint64_t>(kFrames));
    stop.request_stop();
    frames_tx.close();
}

// Bad frames are dropped one by one; the good one after them is shown; the end of the stream ends
// the pipeline and closes the picture channel.
TEST_F(VideoPath, ViewerDropsBadFramesAndShowsGoodOnes) {
    auto stream = async::block_on(ex(), network::open_uni(host_, network::StreamType::Video));
    ASSERT_TRUE(stream);
    crypto::SecureTransport host_cipher(test_key(), false);
    auto [encryptor, unused_rx] = std::move(host_cipher).split();

    // A 64x48 picture of one colour through the uncompressed encoder.
    capture::CapturedFrame picture;
    std::vector<uint8_t> bgra(64 * 48 * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = 0x30;      // blue
        bgra[i + 1] = 0x90;  // green
        bgra[i + 2] = 0xd0;  // red
        bgra[i + 3] = 0xff;
    }
    picture.data = capture::SharedBuffer::copy_of(bgra);
    picture.width = 64;
    picture.height = 48;
    picture.stride = 64 * 4;
    auto encoder = codec::create_encoder(codec::CodecKind::Raw, {});
    ASSERT_TRUE(encoder);
    auto encoded = (*encoder)->encode(picture);
    ASSERT_TRUE(encoded && *encoded);
    const auto good =
        build_video_frame(vz::codec::CodecKind::Raw, 64, 48, true, (*encoded)->data.span());

    std::vector<std::vector<uint8_t>> wire;
    wire.push_back(std::vector<uint8_t>(40, 0xAB));                     // not sealed by the peer
    wire.push_back(*encryptor.encrypt(std::vector<uint8_t>{1, 2, 3}));  // under 10 bytes
    auto unknown = good;
    unknown[0] = 7;
    wire.push_back(*encryptor.encrypt(unknown));  // unknown codec byte
    wire.push_back(*encryptor.encrypt(
        build_video_frame(vz::codec::CodecKind::Raw, 100000, 48, true, {})));  // too large
    wire.push_back(*encryptor.encrypt(good));
    uint64_t total = 0;
    for (const auto& w : wire) total += w.size();

    auto send_all = [](quic::SendStream s,
                       std::vector<std::vector<uint8_t>> frames) -> async::Task<> {
        for (const auto& f : frames) {
            auto write = network::write_frame(s, f);
            (void)co_await std::move(write);
        }
        s.finish();
    };
    async::spawn_detached(ex(), send_all(std::move(*stream), wire));

    auto accepted = async::block_on(ex(), network::accept_uni(viewer_));
    ASSERT_TRUE(accepted);
    crypto::SecureTransport viewer_cipher(test_key(), true);
    auto [unused_tx, decryptor] = std::move(viewer_cipher).split();
    auto shared = std::make_shared<CollectingSink::Shared>();
    auto metrics = PipelineMetrics::create();
    auto recording = make_frame_recorder_slot();
    SessionThreads threads;
    async::block_on(ex(), run_viewer_pipeline(ViewerPipelineInputs{
                              std::move(accepted->recv), std::move(decryptor),
                              async::StopSource().token(), metrics, recording,
                              [sink = std::make_shared<CollectingSink>(shared)](
                                  const codec::DecodedFrame& f) { return sink->publish(f); },
                              &threads}));

    EXPECT_TRUE(shared->closed);
    ASSERT_EQ(shared->frames.size(), 1u);
    const auto& shown = shared->frames[0];
    EXPECT_EQ(shown.width, 64u);
    EXPECT_EQ(shown.height, 48u);
    const uint8_t* px = shown.data.data() + (24 * 64 + 32) * 4;
    EXPECT_NEAR(px[0], 0x30, 8);
    EXPECT_NEAR(px[1], 0x90, 8);
    EXPECT_NEAR(px[2], 0xd0, 8);
    EXPECT_EQ(metrics->frames_decoded.load(), 1u);
    EXPECT_EQ(metrics->bytes_received_total.load(), total);
}
