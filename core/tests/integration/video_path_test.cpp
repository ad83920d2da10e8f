// The host's video sender and the viewer's video pipeline on a real QUIC connection over
// loopback, and the video sender on a slow link with a long delay between two network
// namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "audio/packet.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "codec/encoder.hpp"
#include "core/audio_channel.hpp"
#include "core/channels.hpp"
#include "core/host_pipeline.hpp"
#include "core/tests/integration/quic_pair.hpp"
#include "core/video_frame.hpp"
#include "core/viewer_pipeline.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "tests/support/netns.hpp"

using namespace vz;
using namespace vz::core;
namespace quic = network::quic;

namespace {

std::array<uint8_t, 32> test_key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 5);
    return k;
}

// The host's and the viewer's halves of the session's video cipher.
crypto::Encryptor host_encryptor() {
    crypto::SecureTransport host_cipher(test_key(), false);
    return std::move(host_cipher).split().first;
}
crypto::Decryptor viewer_decryptor() {
    crypto::SecureTransport viewer_cipher(test_key(), true);
    return std::move(viewer_cipher).split().second;
}

// Writes each frame as it is, then finishes the stream.
async::Task<> send_all(quic::SendStream s, std::vector<std::vector<uint8_t>> frames) {
    for (const auto& f : frames) {
        auto write = network::write_frame(s, f);
        (void)co_await std::move(write);
    }
    s.finish();
}

class VideoPath : public test::LoopbackQuicTest {
  protected:
    // Writes `wire` on a new video stream from the host and finishes it; the viewer's end of
    // that stream, or nothing when it could not be opened or accepted.
    std::optional<network::AcceptedUni> send_to_viewer(std::vector<std::vector<uint8_t>> wire) {
        auto stream = async::block_on(ex(), network::open_uni(host_, network::StreamType::Video));
        if (!stream) return std::nullopt;
        async::spawn_detached(ex(), send_all(std::move(*stream), std::move(wire)));
        auto accepted = async::block_on(ex(), network::accept_uni(viewer_));
        if (!accepted) return std::nullopt;
        return std::move(*accepted);
    }

    // The host's video sender at work, and the viewer's end of its stream.
    struct Sender {
        // (A constructor rather than a default member initialiser: clang cannot use those of a
        // nested class before the enclosing one is complete.)
        Sender() : metrics(PipelineMetrics::create()) {}
        async::Sender<std::vector<uint8_t>> frames;  // open until the test closes it
        async::StopSource stop;
        std::shared_ptr<PipelineMetrics> metrics;
        std::optional<network::AcceptedUni> accepted;
    };
    // The sender's stream and channel end before the connections close.
    void TearDown() override {
        sender_.reset();
        LoopbackQuicTest::TearDown();
    }

    // Starts `sender_` with `count` frames of 512 kB waiting (frame i filled with byte i), each
    // write limited to `write_limit`; `backlog`, when given, is told of each frame handed over.
    void start_sender(int count, std::chrono::steady_clock::duration write_limit,
                      std::shared_ptr<VideoBacklog> backlog = nullptr) {
        sender_.emplace();
        auto stream = async::block_on(ex(), network::open_uni(host_, network::StreamType::Video));
        ASSERT_TRUE(stream);
        auto encryptor = host_encryptor();
        auto [frames_tx, frames_rx] = async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
        sender_->frames = std::move(frames_tx);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> payload(512 * 1024, static_cast<uint8_t>(i));
            if (backlog) backlog->handed_over();
            ASSERT_EQ(sender_->frames.try_send(
                          build_video_frame(vz::codec::CodecKind::Raw, 64, 48, false, payload)),
                      async::SendStatus::Ok);
        }
        async::spawn_detached(ex(), run_host_video_sender(VideoSenderInputs{
                                        std::move(*stream), std::move(encryptor),
                                        std::move(frames_rx), sender_->stop.token(),
                                        sender_->metrics, host_, write_limit, std::move(backlog)}));
        auto accepted = async::block_on(ex(), network::accept_uni(viewer_));
        ASSERT_TRUE(accepted);
        sender_->accepted = std::move(*accepted);
    }

    std::optional<Sender> sender_;
};

// Collects the pictures the viewer pipeline publishes.
class CollectingSink final {
  public:
    struct Shared {
        vz::Mutex m;
        std::vector<codec::DecodedFrame> frames;
        std::atomic<bool> closed{false};
    };
    explicit CollectingSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~CollectingSink() { s_->closed = true; }
    bool publish(const codec::DecodedFrame& f) {
        vz::Lock lock(s_->m);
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
    constexpr int kFrames = 40;
    auto backlog = std::make_shared<VideoBacklog>();
    ASSERT_NO_FATAL_FAILURE(start_sender(kFrames, std::chrono::milliseconds(400), backlog));
    auto& [frames_tx, stop, metrics, accepted] = *sender_;
    EXPECT_EQ(accepted->type, network::StreamType::Video);
    EXPECT_FALSE(backlog->take_key_frame_wanted());
    // The viewer stalls until a write has run over its time limit (however long the sender takes
    // to fill the flow-control window); the limit is only a guard against a hang.
    const auto stall_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (timeouts == 0 && std::chrono::steady_clock::now() < stall_limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto decryptor = viewer_decryptor();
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
    // A frame dropped after a time-out leaves the pictures after it without their reference:
    // the encoder is asked to start again with a key frame.
    if (read < kFrames) {
        EXPECT_TRUE(backlog->take_key_frame_wanted());
    }
    stop.request_stop();
    frames_tx.close();
}

// A frame has left only once its bytes have gone out to the network: while the viewer reads
// nothing, the stream's flow-control window (1.25 MB) lets at most three 512 kB frames out, so the
// rest stay in the backlog the encode thread waits on (none of them piles up inside the
// connection's 10 MB send buffer); once the viewer reads, every frame leaves.
TEST_F(VideoPath, FramesLeaveTheBacklogOnceTransmitted) {
    auto backlog = std::make_shared<VideoBacklog>();
    constexpr int kFrames = 6;
    ASSERT_NO_FATAL_FAILURE(start_sender(kFrames, std::chrono::seconds(30), backlog));
    auto& [frames_tx, stop, metrics, accepted] = *sender_;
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
    // The sender counts a frame once its write has returned, which can come a moment after the
    // backlog lets it go.
    for (int i = 0; i < 6000 && metrics->frames_sent.load() < static_cast<uint64_t>(kFrames); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(metrics->frames_sent.load(), static_cast<uint64_t>(kFrames));
    stop.request_stop();
    frames_tx.close();
}

// Bad frames are dropped one by one; the good one after them is shown; the end of the stream ends
// the pipeline and closes the picture channel.
TEST_F(VideoPath, ViewerDropsBadFramesAndShowsGoodOnes) {
    auto encryptor = host_encryptor();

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

    auto accepted = send_to_viewer(std::move(wire));
    ASSERT_TRUE(accepted);
    auto shared = std::make_shared<CollectingSink::Shared>();
    auto metrics = PipelineMetrics::create();
    auto recording = make_frame_recorder_slot();
    SessionThreads threads;
    auto failed = std::make_shared<std::string>();
    async::block_on(ex(), run_viewer_pipeline(ViewerPipelineInputs{
                              std::move(accepted->recv), viewer_decryptor(),
                              async::StopSource().token(), metrics, recording,
                              [sink = std::make_shared<CollectingSink>(shared)](
                                  const codec::DecodedFrame& f) { return sink->publish(f); },
                              &threads, nullptr, [failed](std::string_view why) { *failed = why; }}));

    EXPECT_TRUE(shared->closed);
    EXPECT_EQ(*failed, "");  // bad frames and the end of the stream end no session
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

// The host repeats what became of its shared window as often as it likes; the user interface
// hears of each change once.
TEST_F(VideoPath, RemotePictureIsRaisedOnlyWhenTheStateChanges) {
    auto encryptor = host_encryptor();
    const PictureNotice said[] = {
        PictureNotice::Hidden,    PictureNotice::Hidden,    PictureNotice::Hidden,
        PictureNotice::OffScreen, PictureNotice::OffScreen, PictureNotice::Hidden,
        PictureNotice::Shown,     PictureNotice::Shown,     PictureNotice::Shown,
        PictureNotice::Hidden,
    };
    std::vector<std::vector<uint8_t>> wire;
    for (int round = 0; round < 50; ++round)
        wire.push_back(*encryptor.encrypt(
            build_picture_notice(vz::codec::CodecKind::Raw, PictureNotice::Hidden)));
    for (auto n : said)
        wire.push_back(*encryptor.encrypt(build_picture_notice(vz::codec::CodecKind::Raw, n)));
    auto accepted = send_to_viewer(std::move(wire));
    ASSERT_TRUE(accepted);
    auto raised = std::make_shared<std::vector<std::string>>();
    auto raised_mutex = std::make_shared<vz::Mutex>();
    SessionThreads threads;
    async::block_on(
        ex(), run_viewer_pipeline(ViewerPipelineInputs{
                  std::move(accepted->recv), viewer_decryptor(), async::StopSource().token(),
                  PipelineMetrics::create(), make_frame_recorder_slot(),
                  [](const codec::DecodedFrame&) { return true; }, &threads,
                  [raised, raised_mutex](std::string_view name, const json::Json& p) {
                      vz::Lock lock(*raised_mutex);
                      if (name == "remote-picture")
                          raised->push_back(p["state"].get<std::string>());
                  },
                  [](std::string_view) {}}));
    vz::Lock lock(*raised_mutex);
    EXPECT_EQ(*raised,
              (std::vector<std::string>{"hidden", "off-screen", "hidden", "shown", "hidden"}));
}

// A decoder that falls behind holds the host back before the viewer holds many frames: the queue
// to the decoder is bounded in bytes as well as in frames, and frames may each be as large as the
// wire allows.
TEST_F(VideoPath, AStalledDecoderHoldsBackLargeFramesWithinItsBytes) {
    auto stream = async::block_on(ex(), network::open_uni(host_, network::StreamType::Video));
    ASSERT_TRUE(stream);
    auto accepted = async::block_on(ex(), network::accept_uni(viewer_));
    ASSERT_TRUE(accepted);

    // The first picture's publication waits until the test lets it go: the decode thread stalls.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto published = std::make_shared<std::atomic<int>>(0);
    async::StopSource stop;
    SessionThreads threads;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto run = [](ViewerPipelineInputs in,
                  std::shared_ptr<std::atomic<bool>> flag) -> async::Task<> {
        co_await run_viewer_pipeline(std::move(in));
        *flag = true;
    };
    async::spawn_detached(
        ex(),
        run(ViewerPipelineInputs{std::move(accepted->recv),
                                 viewer_decryptor(),
                                 stop.token(),
                                 PipelineMetrics::create(),
                                 make_frame_recorder_slot(),
                                 [release, published](const codec::DecodedFrame&) {
                                     ++*published;
                                     while (!*release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     return true;
                                 },
                                 &threads,
                                 {},
                                 {}},
            done));

    // Frames of the largest size, each sealed in turn, as fast as the viewer takes them.
    constexpr int kFrames = 12;
    auto written = std::make_shared<std::atomic<int>>(0);
    auto send = [](quic::SendStream s, std::shared_ptr<std::atomic<int>> count) -> async::Task<> {
        auto encryptor = host_encryptor();
        const std::vector<uint8_t> payload(network::MAX_FRAME_SIZE - 64 - 10, 0x80);
        const auto plain = build_video_frame(vz::codec::CodecKind::Raw, 64, 48, true, payload);
        for (int i = 0; i < kFrames; ++i) {
            auto sealed = encryptor.encrypt(plain);
            if (!sealed) co_return;
            auto write = network::write_frame(s, *sealed);
            if (!co_await std::move(write)) co_return;
            ++*count;
        }
    };
    async::spawn_detached(ex(), send(std::move(*stream), written));

    // Wait until the writes stop (or all went through, as they would with no bound in bytes).
    int last = -1;
    for (auto quiet_since = std::chrono::steady_clock::now();;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (written->load() != last) {
            last = written->load();
            quiet_since = std::chrono::steady_clock::now();
        }
        if (last == kFrames ||
            std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(3))
            break;
    }
    // One in the decoder, one queued, one in the receiver's hands, one in the stream's windows.
    EXPECT_LE(written->load(), 5);
    EXPECT_EQ(published->load(), 1);

    *release = true;
    stop.request_stop();
    host_.close(0, "test done");
    for (int i = 0; i < 1000 && !*done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*done);
}

// The viewer's player falls behind (its first block stalls): the blocks waiting for it are
// bounded in bytes as well as in number, and the newer ones are dropped.
TEST_F(VideoPath, AStalledAudioPlayerHoldsFewLargeBlocks) {
    struct Seen {
        std::atomic<bool> release{false};
        std::atomic<int> pushes{0};
    };
    auto seen = std::make_shared<Seen>();
    struct StalledPlayer final : audio::AudioPlayer {
        std::shared_ptr<Seen> seen;
        void push(std::span<const float>) override {
            if (seen->pushes++ == 0)
                while (!seen->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::atomic<bool> ended{false};
    vz::log::set_filter(*vz::log::Filter::parse("debug"));
    int token = log::add_observer([&](const log::Record& r) {
        if (r.message == "audio playback recv task exited") ended = true;
    });

    auto host_audio = derive_channel_ciphers(test_key(), false).audio;
    auto viewer_audio = derive_channel_ciphers(test_key(), true).audio;
    async::StopSource stop;
    SessionThreads threads;
    spawn_audio_playback(
        ex(),
        AudioPlaybackInputs{
            StreamRouter::create(viewer_), std::move(*viewer_audio).split().second,
            std::make_shared<std::atomic<bool>>(true),
            [seen](uint32_t, uint16_t)
                -> std::expected<std::unique_ptr<audio::AudioPlayer>, audio::AudioError> {
                auto p = std::make_unique<StalledPlayer>();
                p->seen = seen;
                return p;
            },
            SessionStopSignal::from_token(stop.token())},
        threads);

    // A small block the player stalls on, then 20 blocks of 1 MiB of samples each.
    auto send = [](quic::Connection c, crypto::Encryptor enc) -> async::Task<> {
        auto open = network::open_uni(c, network::StreamType::Audio);
        auto stream = co_await std::move(open);
        if (!stream) co_return;
        for (int i = 0; i <= 20; ++i) {
            audio::AudioChunk chunk;
            chunk.sample_rate = 48000;
            chunk.channels = 2;
            chunk.sequence = static_cast<uint32_t>(i);
            chunk.samples.assign(i == 0 ? 960 : 256 * 1024, 0.01f);
            auto sealed = enc.encrypt(audio::encode_packet(chunk));
            auto write = network::write_frame(*stream, *sealed);
            if (!co_await std::move(write)) co_return;
        }
        stream->finish();
    };
    async::spawn_detached(ex(), send(host_, std::move(*host_audio).split().first));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended);
    seen->release = true;
    auto joined = threads.joined();
    async::block_on(ex(), std::move(joined));
    log::remove_observer(token);
    vz::log::set_filter(*vz::log::Filter::parse(vz::log::Filter::kDefault));
    // The stalled block and what 2 MiB hold: two of the large ones.
    EXPECT_GE(seen->pushes.load(), 2);
    EXPECT_LE(seen->pushes.load(), 3);
    stop.request_stop();
}

// A picture far larger than those before it leaves the sender only once the viewer has
// acknowledged it: on a slow link with a long delay, the picture after it is handed over no
// earlier than the large one has arrived (its acknowledgement then takes another 40 ms), so it
// never waits behind the large one in the link's queue. The small pictures leave as soon as
// they have gone out, before they arrive.
TEST(VideoPathShapedLink, TheFrameAfterALargeOneIsHandedOverOnceTheLargeOneHasArrived) {
    using vz::testing::NetnsLink;
    using Clock = std::chrono::steady_clock;
    if (auto why = NetnsLink::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsLink link;
    vz::testing::LinkShape shape;
    shape.delay = std::chrono::milliseconds(40);
    shape.rate_bytes_per_s = 20'000'000 / 8;
    shape.queue_limit = 100'000;  // nothing is dropped
    link.shape(shape);

    async::Runtime rt{3};
    auto socket_in = [&](NetnsLink::Side side) {
        std::optional<boost::asio::ip::udp::socket> sock;
        link.run_in(side, [&] {
            sock.emplace(rt.context());
            sock->open(boost::asio::ip::udp::v4());
            sock->bind({boost::asio::ip::make_address_v4(link.address(side)), 0});
        });
        return std::move(*sock);
    };
    network::NetworkConfig config;
    auto server = network::create_server_endpoint_on(socket_in(NetnsLink::A), config);
    ASSERT_TRUE(server) << server.error().text();
    auto client = network::create_client_endpoint_on(socket_in(NetnsLink::B), config);
    ASSERT_TRUE(client) << client.error().text();
    auto [conn_tx, conn_rx] = async::make_channel<quic::Connection>(1);
    async::spawn_detached(
        rt.executor(),
        [](quic::Endpoint ep, async::Sender<quic::Connection> out) -> async::Task<> {
            auto task = network::accept_connection(ep);
            auto accepted = co_await std::move(task);
            if (accepted && *accepted) out.try_send((*accepted)->connection);
        }(server->endpoint, conn_tx));
    auto connected =
        async::block_on(rt.executor(), network::connect_to_server(*client, server->local_addr));
    ASSERT_TRUE(connected) << connected.error().text();
    quic::Connection viewer = connected->connection;
    auto accepted_host = conn_rx.recv_blocking_for(std::chrono::seconds(10));
    ASSERT_TRUE(accepted_host);
    quic::Connection host = *accepted_host;
    struct Closer {
        quic::Connection &host, &viewer;
        ~Closer() {
            host.close(0, "done");
            viewer.close(0, "done");
        }
    } closer{host, viewer};

    // Ten small pictures, a large one, and a few small ones again (picture i filled with i).
    constexpr int kLarge = 10, kFrames = 14;
    std::vector<std::vector<uint8_t>> plain;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> payload(i == kLarge ? 400'000 : 8'000, static_cast<uint8_t>(i));
        plain.push_back(build_video_frame(vz::codec::CodecKind::Raw, 64, 48, i == kLarge, payload));
    }

    auto stream = async::block_on(rt.executor(), network::open_uni(host, network::StreamType::Video));
    ASSERT_TRUE(stream) << stream.error().text();
    auto encryptor = host_encryptor();
    auto [frames_tx, frames_rx] = async::make_channel<std::vector<uint8_t>>(kEncodedFrameQueue);
    auto backlog = std::make_shared<VideoBacklog>();
    async::StopSource stop;
    async::spawn_detached(rt.executor(),
                          run_host_video_sender(VideoSenderInputs{
                              std::move(*stream), std::move(encryptor), std::move(frames_rx),
                              stop.token(), PipelineMetrics::create(), host,
                              std::chrono::seconds(30), backlog}));

    // The viewer notes when each picture has arrived whole.
    std::vector<Clock::time_point> arrived;
    std::string viewer_failure;
    std::thread viewer_thread([&] {
        auto accepted = async::block_on(rt.executor(), network::accept_uni(viewer));
        if (!accepted) {
            viewer_failure = accepted.error().text();
            return;
        }
        auto decryptor = viewer_decryptor();
        while (arrived.size() < static_cast<size_t>(kFrames)) {
            auto frame = async::block_on(rt.executor(), network::read_frame(accepted->recv));
            const auto now = Clock::now();
            if (!frame || !*frame) {
                viewer_failure = frame ? "the stream ended" : frame.error().text();
                return;
            }
            auto opened = decryptor.decrypt(***frame);
            if (!opened || *opened != plain[arrived.size()]) {
                viewer_failure = "picture " + std::to_string(arrived.size()) + " is not as sent";
                return;
            }
            arrived.push_back(now);
        }
    });

    // The encode thread: each picture waits until the one before it has left.
    std::vector<Clock::time_point> handed;
    for (int i = 0; i < kFrames; ++i) {
        if (!backlog->wait_at_most(kPicturesAhead, std::chrono::seconds(30))) break;
        handed.push_back(Clock::now());
        backlog->handed_over();
        if (frames_tx.try_send(std::vector<uint8_t>(plain[i])) != async::SendStatus::Ok) break;
    }
    if (handed.size() < static_cast<size_t>(kFrames)) host.close(0, "the sender is stuck");
    viewer_thread.join();
    stop.request_stop();
    frames_tx.close();
    ASSERT_EQ(handed.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(viewer_failure, "");
    ASSERT_EQ(arrived.size(), static_cast<size_t>(kFrames));

    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_GE(handed[kLarge + 1], arrived[kLarge])
        << "the picture after the large one was handed over "
        << ms(arrived[kLarge] - handed[kLarge + 1]) << " ms before the large one arrived";
    // From the third on (the first is held like a large one, and the running mean of the sizes
    // starts from it), a small picture leaves once it has gone out: the next one is handed over
    // before it arrives. A sender that waited for each acknowledgement would hand every one over
    // later; two are let off, for a test thread that the scheduler held back for longer than the
    // link's delay on a busy machine.
    std::string late;
    int lates = 0;
    for (int i = 2; i + 1 < kFrames; ++i) {
        if (i == kLarge || handed[i + 1] < arrived[i]) continue;
        ++lates;
        late += "\n  picture " + std::to_string(i + 1) + " was handed over " +
                std::to_string(ms(handed[i + 1] - arrived[i])) + " ms after picture " +
                std::to_string(i) + " arrived";
    }
    EXPECT_LE(lates, 2) << late;
}
