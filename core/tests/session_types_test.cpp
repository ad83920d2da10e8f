/*
 * Checks the building blocks of a streaming session: the byte layout of video frames and picture
 * notices, the figures derived in a metrics snapshot, the latest-value channel and the group that
 * joins worker threads. Frames and notices share one ten-byte header, so the tests hand the output
 * of one builder to the parser of the other and expect a refusal. The channel tests go from
 * polling on one thread to a blocking wait against a writer thread, then to ownership of the value
 * passed through. The thread group test uses reference counts and a finish counter to prove that a
 * wait ended late enough.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/async.hpp"
#include "core/latest.hpp"
#include "core/session_threads.hpp"
#include "core/metrics.hpp"
#include "core/video_frame.hpp"

using namespace vz::core;

TEST(VideoFrame, PictureNoticesAreZeroSizedMessagesOfOneStateByte) {
    const std::pair<PictureNotice, const char*> notices[] = {
        {PictureNotice::Shown, "shown"},
        {PictureNotice::Hidden, "hidden"},
        {PictureNotice::OffScreen, "off-screen"}};
    for (auto [notice, name] : notices) {
        SCOPED_TRACE(name);
        auto f = build_picture_notice(vz::codec::CodecKind::H264, notice);
        // The header is a codec byte, four bytes of width, four of height and a key-frame byte. A
        // notice leaves width, height and key-frame flag at zero and adds its state as the only
        // payload byte, eleven bytes in all.
        const std::vector<uint8_t> expected = {
            0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(notice)};
        EXPECT_EQ(f, expected);
        EXPECT_EQ(parse_picture_notice(f), notice);
        EXPECT_EQ(picture_notice_name(notice), name);
        // Not a picture: a viewer that does not know notices drops it.
        EXPECT_FALSE(parse_video_frame(f));
    }
    const uint8_t one[] = {1};
    // Each entry misses the notice form in one respect, so a parser that skips any one of these
    // checks fails here. The first has the right header but stops after ten bytes, and the third
    // differs from a notice only by its 16x16 size.
    const std::vector<uint8_t> not_notices[] = {
        build_video_frame(vz::codec::CodecKind::H264, 0, 0, false, {}),     // no state
        build_video_frame(vz::codec::CodecKind::H264, 0, 0, true, one),     // key-frame byte
        build_video_frame(vz::codec::CodecKind::H264, 16, 16, false, one),  // a picture
        {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},                               // unknown state
        {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},                               // unknown codec
        {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},                            // trailing byte
    };
    for (const auto& f : not_notices) EXPECT_FALSE(parse_picture_notice(f)) << f.size();
}

TEST(VideoFrame, HeaderBytesAndBounds) {
    const uint8_t payload[] = {0xAA, 0xBB};
    auto f = build_video_frame(vz::codec::CodecKind::H264, 1920, 1080, true, payload);
    // Sizes are big-endian: 1920 is 0x0780 (7 * 256 + 128) and 1080 is 0x0438 (4 * 256 + 56). The
    // payload follows the key-frame byte directly, with no length field.
    const std::vector<uint8_t> expected = {0x01, 0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38, 1, 0xAA, 0xBB};
    EXPECT_EQ(f, expected);
    auto v = parse_video_frame(f);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->width, 1920u);
    EXPECT_TRUE(v->keyframe);
    EXPECT_EQ(v->payload.size(), 2u);

    // Nine bytes are one short of the header, so the parser has to refuse before it reads the
    // key-frame byte.
    EXPECT_FALSE(parse_video_frame(std::span(f).first(9)));
    auto bad = f;
    bad[0] = 5;
    EXPECT_FALSE(parse_video_frame(bad));
    // The builder writes whatever size it is given; range checks belong to the parser. That lets
    // the test produce a width that is too large here and a zero width below.
    auto huge = build_video_frame(vz::codec::CodecKind::Raw, 100000, 10, false, {});
    EXPECT_FALSE(parse_video_frame(huge));
    auto empty = build_video_frame(vz::codec::CodecKind::Raw, 0, 10, false, {});
    EXPECT_FALSE(parse_video_frame(empty));
    // An empty payload is no reason for refusal as long as the size is valid, so this frame still
    // parses.
    auto vp9 = build_video_frame(vz::codec::CodecKind::Vp9, 8, 8, false, {});
    EXPECT_EQ(vp9[0], 2);  // the wire code, not the declaration order
    EXPECT_EQ(parse_video_frame(vp9)->codec, vz::codec::CodecKind::Vp9);
}

TEST(PipelineMetrics, SnapshotDerivations) {
    PipelineMetrics m;
    // Passing the start time as the current time makes the elapsed time zero. The rates and the
    // average must then come out as 0 instead of a division by zero.
    auto at_start = m.snapshot(0, false, m.started);
    EXPECT_EQ(at_start["uptime_secs"], 0.0);
    EXPECT_EQ(at_start["capture_fps"], 0.0);
    EXPECT_EQ(at_start["avg_encode_us"], 0);
    EXPECT_EQ(at_start["rtt_ms"], 0.0);
    m.frames_captured = 100;
    m.record_encode(1000);
    m.record_encode(1400);
    m.record_encode(100);
    // Each record_encode call already counts one encoded frame, so 3 + 94 gives 97 of 100 captured
    // and 3 dropped. The average divides the summed time by all 97: 2500 / 97 is 25 in whole
    // microseconds.
    m.frames_encoded += 94;
    auto s = m.snapshot(1234, true, m.started + std::chrono::seconds(2));
    EXPECT_EQ(s["frames_dropped"], 3);
    EXPECT_EQ(s["avg_encode_us"], 2500 / 97);
    // The maximum stays at 1400 although a shorter encode of 100 was recorded after it.
    EXPECT_EQ(s["max_encode_us"], 1400);
    // 100 captured frames over the two seconds given to snapshot make 50 per second. The round
    // trip goes in as 1234 microseconds and comes out as 1.234 milliseconds.
    EXPECT_EQ(s["capture_fps"], 50.0);
    EXPECT_EQ(s["rtt_ms"], 1.234);
    EXPECT_EQ(s["paused"], true);
    // The order of the keys is part of what is checked, so a new or moved field in the snapshot
    // has to be entered in this list at the same place.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> order = {
        "uptime_secs",      "frames_captured",      "capture_fps",   "frames_encoded",
        "encode_fps",       "frames_dropped",       "avg_encode_us", "max_encode_us",
        "frames_sent",      "frames_decoded",       "avg_decode_us", "frames_delivered",
        "bytes_sent_total", "bytes_received_total", "rtt_ms",        "paused"};
    EXPECT_EQ(keys, order);
    // More encoded than captured (counters read out of step) never goes negative.
    m.frames_captured = 1;
    // With 1 captured and 97 encoded the plain difference would be -96; the snapshot reports 0.
    EXPECT_EQ(m.snapshot(0, false)["frames_dropped"], 0);
}

TEST(LatestValue, KeepsNewestAndReportsClose) {
    auto [w, r] = LatestValue<int>::create();
    std::optional<int> out;
    EXPECT_EQ(r.poll(out), LatestValue<int>::Reader::Poll::Nothing);
    w.write(1);
    // The second write replaces the unread 1, so the reader gets only 2. A poll after that finds
    // nothing, because each written value is reported to it once.
    w.write(2);
    EXPECT_EQ(r.poll(out), LatestValue<int>::Reader::Poll::Value);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(r.poll(out), LatestValue<int>::Reader::Poll::Nothing);
    EXPECT_TRUE(w.has_readers());
    w.write(3);
    w.close();
    EXPECT_EQ(r.poll(out), LatestValue<int>::Reader::Poll::Value);  // the last value still arrives
    EXPECT_EQ(r.poll(out), LatestValue<int>::Reader::Poll::Closed);
    auto [w2, r2] = LatestValue<int>::create();
    { auto gone = std::move(r2); }
    EXPECT_FALSE(w2.has_readers());
}

TEST(LatestValue, WaitBlocksUntilANewerValueOrTheClose) {
    using Poll = LatestValue<int>::Reader::Poll;
    auto [w, r] = LatestValue<int>::create();
    std::optional<int> out;
    // The writer end moves into the thread, which closes it after the last write. Without the
    // close, the reader's loop below would block for ever once it had seen 8.
    std::thread writer([w = std::move(w)]() mutable {
        w.write(7);
        w.write(8);
        w.close();
    });
    // Whatever of the writes the reader catches, the last value arrives before the close.
    std::optional<int> last;
    while (r.wait(out) == Poll::Value) last = out;
    writer.join();
    EXPECT_EQ(last, 8);
    EXPECT_EQ(r.wait(out), Poll::Closed);
}

// Taking moves the value out: the channel keeps no share of it, and a later write still comes.
TEST(LatestValue, WaitTakeLeavesNoShareBehind) {
    using Watch = LatestValue<std::shared_ptr<int>>;
    auto [w, r] = Watch::create();
    auto value = std::make_shared<int>(5);
    w.write(value);
    // One share is the local variable and the other is the value stored in the channel.
    EXPECT_EQ(value.use_count(), 2);
    std::optional<std::shared_ptr<int>> out;
    ASSERT_EQ(r.wait_take(out), Watch::Reader::Poll::Value);
    EXPECT_EQ(**out, 5);
    // The taken share now lives in `out`, so it has to go before the count can show whether the
    // channel kept one of its own.
    out.reset();
    EXPECT_EQ(value.use_count(), 1);
    w.write(std::make_shared<int>(6));
    w.close();
    ASSERT_EQ(r.wait_take(out), Watch::Reader::Poll::Value);
    EXPECT_EQ(**out, 6);
    EXPECT_EQ(r.wait_take(out), Watch::Reader::Poll::Closed);
}

// The group's wait ends only once every thread has returned and given up what it was handed
// (here a share of `held`); a thread that watches a stop signal ends with it.
TEST(SessionThreads, JoinedWaitsForEveryThreadAndWhatItHeld) {
    vz::async::Runtime rt(2);
    vz::async::StopSource stop;
    auto held = std::make_shared<int>(1);
    std::atomic<int> finished{0};
    {
        // The inner scope ends the group before the last check on `finished`, which is how the
        // test sees that its destructor joins.
        SessionThreads threads;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(threads.spawn(
                [&finished](vz::async::StopToken token, std::shared_ptr<int> share) {
                    // wait_for returns true once the stop is requested; until then each timeout of
                    // 20 ms just starts another round.
                    while (!token.wait_for(std::chrono::milliseconds(20))) {
                    }
                    ++finished;
                    (void)share;
                },
                stop.token(), held));
        EXPECT_EQ(threads.running(), 3u);
        // Four shares: the local one and one handed to each of the three threads.
        EXPECT_EQ(held.use_count(), 4);
        std::atomic<bool> waited{false};
        // The delay gives the wait below time to begin while the threads still run, so it has
        // something to wait for.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        // The lambda takes its references as parameters, which are kept in the coroutine frame.
        // Captures would live in the temporary closure object instead and be valid only as long as
        // that is.
        vz::async::block_on(rt.executor(),
                            [](SessionThreads& t, std::atomic<bool>& w) -> vz::async::Task<> {
                                auto joined = t.joined();
                                co_await std::move(joined);
                                w = true;
                            }(threads, waited));
        stopper.join();
        EXPECT_TRUE(waited);
        EXPECT_EQ(finished.load(), 3);
        EXPECT_EQ(threads.running(), 0u);
        EXPECT_EQ(held.use_count(), 1);
        // A thread started after the wait is joined by the group's end.
        EXPECT_TRUE(threads.spawn([&finished] { ++finished; }));
    }
    // Three threads from the first round and the one started after the wait.
    EXPECT_EQ(finished.load(), 4);
}
