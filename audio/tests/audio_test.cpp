/*
 * Checks the parts of the audio path that need no sound device: cutting samples into chunks,
 * turning a chunk into packet bytes and back, and converting received samples for output. Most
 * inputs are ramps, where a sample's value tells its position in the stream, so a lost, repeated
 * or reordered sample shows up as a wrong number. The playback tests drive PlaybackBuffer by hand,
 * with push in the role of the network and fill in that of the device. Time there is counted in
 * output samples, not by a clock, so a second of playback runs at once.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/chunker.hpp"
#include "audio/packet.hpp"
#include "audio/playback_buffer.hpp"

namespace vz::audio {
namespace {

// The values are whole numbers far below 2^24, so float holds them exactly and the tests can
// compare with == instead of a tolerance.
std::vector<float> ramp(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(AudioChunking, ChunkSizesPerRate) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        uint32_t frames;
        size_t samples;
    };
    // A chunk is 20 ms, a fiftieth of the rate: 48,000 / 50 = 960 frames, times 2 channels = 1920
    // samples. At 11,025 Hz the quotient is 220.5 and the half frame is cut off, giving 220.
    for (auto c : {Case{48'000, 2, 960, 1920}, Case{44'100, 2, 882, 1764},
                   Case{11'025, 1, 220, 220}, Case{8'000, 8, 160, 1280}}) {
        EXPECT_EQ(chunk_frames(c.rate), c.frames) << c.rate;
        EXPECT_EQ(chunk_samples(c.rate, c.channels), c.samples) << c.rate;
    }
}

TEST(AudioChunking, CutsWholeChunksInOrderAndKeepsTheRest) {
    Chunker chunker(48'000, 2);
    std::vector<AudioChunk> chunks;
    auto emit = [&](AudioChunk&& c) { chunks.push_back(std::move(c)); };
    // One stereo chunk at 48 kHz takes 1920 samples, so 1000 must wait in the chunker without a
    // call to emit.
    chunker.push(ramp(1000), emit);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(chunker.pending(), 1000u);
    // The second ramp goes on where the first ended, which makes the two pushes one unbroken run
    // from 0 to 3999.
    chunker.push(ramp(3000, 1000), emit);  // 4000 samples: two chunks, 160 left
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunker.pending(), 160u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(chunks[i].sequence, i);
        EXPECT_EQ(chunks[i].sample_rate, 48'000u);
        EXPECT_EQ(chunks[i].channels, 2);
        ASSERT_EQ(chunks[i].samples.size(), 1920u);
        // Chunk 0 must hold 0 to 1919 and chunk 1 must hold 1920 to 3839. Chunk 0 spans both
        // pushes, so this also proves that the join at sample 1000 loses nothing.
        EXPECT_EQ(chunks[i].samples.front(), static_cast<float>(i * 1920));
        EXPECT_EQ(chunks[i].samples.back(), static_cast<float>(i * 1920 + 1919));
    }
}

TEST(AudioPacket, WireForm) {
    AudioChunk chunk{{1.0f, -2.5f}, 48'000, 2, 7};
    auto bytes = encode_packet(chunk);
    // The first ten bytes are the header: rate in four, channels in two, sequence in four, high
    // byte first. The samples follow as 32-bit floats in the same byte order. Both ends of a
    // session depend on this layout, so a change here is a change of protocol.
    const std::vector<uint8_t> expected = {0x00, 0x00, 0xBB, 0x80, 0x00, 0x02, 0x00, 0x00, 0x00,
                                           0x07, 0x3F, 0x80, 0x00, 0x00, 0xC0, 0x20, 0x00, 0x00};
    EXPECT_EQ(bytes, expected);
    auto decoded = decode_packet(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 48'000u);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->sequence, 7u);
    EXPECT_EQ(decoded->samples, chunk.samples);

    // A full stereo chunk at 48 kHz takes 10 header bytes plus 1920 * 4 sample bytes = 7690.
    AudioChunk full{std::vector<float>(1920, 0.25f), 48'000, 2, 0};
    EXPECT_EQ(encode_packet(full).size(), 7690u);
}

TEST(AudioPacket, RefusesMalformedAndOutOfRangePackets) {
    // Encoding does not check the format, so it can build the bad headers that decoding has to
    // refuse. With no samples the packet is the bare ten bytes.
    auto header = [](uint32_t rate, uint16_t ch) {
        return encode_packet(AudioChunk{{}, rate, ch, 0});
    };
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: accepted
    };
    // The cases sit at the edges: 9 bytes is one short of a header, 7,999 and 384,001 Hz lie just
    // outside the rate limits, and 9 channels is one too many. A header without samples is valid
    // and decodes to an empty chunk.
    std::vector<Case> cases = {
        {std::vector<uint8_t>(9, 0), "audio frame too small: 9 bytes"},
        {std::vector<uint8_t>(0), "audio frame too small: 0 bytes"},
        {header(48'000, 2), nullptr},
        {header(0, 0), "audio format out of range: 0 Hz, 0 channels"},
        {header(48'000, 0), "audio format out of range: 48000 Hz, 0 channels"},
        {header(7'999, 1), "audio format out of range: 7999 Hz, 1 channels"},
        {header(384'001, 2), "audio format out of range: 384001 Hz, 2 channels"},
        {header(0xFFFFFFFF, 0xFFFF), "audio format out of range: 4294967295 Hz, 65535 channels"},
        {header(384'000, 8), nullptr},
        {header(8'000, 9), "audio format out of range: 8000 Hz, 9 channels"},
    };
    // One to three bytes after the header cannot form a 4-byte float, so the packet is refused as
    // a whole and the tail is not cut off.
    for (size_t extra : {1, 2, 3}) {
        auto b = header(48'000, 2);
        b.resize(b.size() + extra);
        cases.push_back({b, "audio sample data not aligned to f32"});
    }
    for (const auto& c : cases) {
        auto r = decode_packet(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_TRUE(r->samples.empty());
        }
    }
}

TEST(AudioPlayback, SameFormatPassesSamplesThroughThenSilence) {
    PlaybackBuffer buffer(48'000, 2, 48'000, 2);
    // Three stereo frames go in and two come out per fill, so the second fill gets one frame and
    // must pad the other with zeros.
    buffer.push(ramp(6, 1));
    std::vector<float> out(4);
    buffer.fill(out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    buffer.fill(out);
    EXPECT_EQ(out, (std::vector<float>{5, 6, 0, 0}));
    buffer.fill(out);
    EXPECT_EQ(out, (std::vector<float>(4, 0.0f)));
}

TEST(AudioPlayback, ChannelMapping) {
    struct Case {
        uint16_t remote, output;
        std::vector<float> in, expected;
    };
    // Output channel c takes input channel min(c, remote - 1). For 2 -> 3 the third output has c =
    // 2 and reads input channel 1, so frame {1, 2} becomes {1, 2, 2}. For 3 -> 2 the third input
    // channel is never read.
    const Case cases[] = {
        {1, 2, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},     // mono fills every channel
        {2, 1, {1, 2, 3, 4, 5, 6}, {1, 3, 5}},     // stereo on mono plays the left
        {2, 3, {1, 2, 3, 4}, {1, 2, 2, 3, 4, 4}},  // extra channels take the last input
        {3, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 5}},
    };
    for (const auto& c : cases) {
        PlaybackBuffer buffer(48'000, c.remote, 48'000, c.output);
        buffer.push(c.in);
        std::vector<float> out(c.expected.size());
        buffer.fill(out);
        EXPECT_EQ(out, c.expected) << c.remote << "->" << c.output;
        // Input channels that are not played still leave the buffer with their frame, otherwise
        // the next fill would start in the middle of a frame.
        EXPECT_EQ(buffer.buffered(), 0u);
    }
}

TEST(AudioPlayback, RateConversionTakesTheNearestEarlierFrame) {
    // 24 kHz into 48 kHz: 480 output frames remove 240 input frames, each played twice.
    PlaybackBuffer up(24'000, 2, 48'000, 2);
    auto in = ramp(1000 * 2);
    up.push(in);
    std::vector<float> out(480 * 2);
    up.fill(out);
    EXPECT_EQ(up.buffered(), (1000u - 240u) * 2);
    for (size_t i = 0; i < 480; ++i) {
        // Output frame i reads input frame i / 2, rounded down: i = 5 reads frame 2, which is
        // in[4] and in[5].
        EXPECT_EQ(out[2 * i], in[(i / 2) * 2]) << i;
        EXPECT_EQ(out[2 * i + 1], in[(i / 2) * 2 + 1]) << i;
    }

    // 48 kHz into 24 kHz: every other input frame; 4 output frames remove 8 input frames.
    PlaybackBuffer down(48'000, 1, 24'000, 1);
    down.push(ramp(10));
    std::vector<float> half(4);
    down.fill(half);
    EXPECT_EQ(half, (std::vector<float>{0, 2, 4, 6}));
    EXPECT_EQ(down.buffered(), 2u);

    // 44.1 kHz into 48 kHz with too little buffered: the rest is silence.
    PlaybackBuffer short_buf(44'100, 1, 48'000, 1);
    short_buf.push(ramp(3, 1));
    std::vector<float> s(6);
    short_buf.fill(s);
    // Output frame i reads input position i * 0.91875, rounded down: 0, 0, 1, 2, 3, 4. Three
    // frames are buffered, so positions 3 and 4 find nothing and become zeros.
    EXPECT_EQ(s, (std::vector<float>{1, 1, 2, 3, 0, 0}));

    // A partial last output frame is filled too.
    PlaybackBuffer partial(24'000, 1, 48'000, 2);
    partial.push(ramp(4, 1));
    // Five values are two whole stereo frames and half of a third. The input needed is counted
    // from the whole frames, so the half frame gets silence although more input is waiting.
    std::vector<float> p(5);
    partial.fill(p);
    EXPECT_EQ(p, (std::vector<float>{1, 1, 1, 1, 0}));  // need = floor(2 * 0.5) = 1 input frame

    // Nothing buffered: silence.
    PlaybackBuffer empty(24'000, 1, 48'000, 2);
    // The 9s stand for old memory contents: fill has to overwrite them even when it has nothing to
    // play.
    std::vector<float> e(8, 9.0f);
    empty.fill(e);
    EXPECT_EQ(e, std::vector<float>(8, 0.0f));
}

TEST(AudioPlayback, BufferCapDropsTheOldest) {
    PlaybackBuffer buffer(48'000, 1, 48'000, 1);
    // The cap is 48,000 values in this format. The two pushes add up to 49,000, so values 0 to 999
    // are dropped and 1000 is next to play.
    buffer.push(ramp(47'000));
    buffer.push(ramp(2'000, 47'000));
    EXPECT_EQ(buffer.buffered(), 48'000u);
    std::vector<float> first(1);
    buffer.fill(first);
    EXPECT_EQ(first[0], 1000.0f);  // the oldest 1000 went

    PlaybackBuffer big(48'000, 1, 48'000, 1);
    big.push(ramp(10));
    // A single push larger than the cap pushes out what was queued before it but is itself kept
    // whole, so 50,000 values remain and the first is 100.
    big.push(ramp(50'000, 100));
    EXPECT_EQ(big.buffered(), 50'000u);
    big.fill(first);
    EXPECT_EQ(first[0], 100.0f);
}

TEST(AudioPlayback, StandingBacklogIsTrimmedAfterASecondOfOutput) {
    // 50 values stay queued through a whole second of steady 10 ms blocks: 40 of them go.
    PlaybackBuffer buffer(8'000, 1, 8'000, 1);
    buffer.set_max_backlog(10);
    float next = 0;
    auto push = [&](size_t n) {
        buffer.push(ramp(n, next));
        next += static_cast<float>(n);
    };
    // These 50 values are the backlog. Later pushes and fills are both 80 long, so the queue never
    // falls below 50 after a fill until it is trimmed.
    push(50);
    std::vector<float> out(80);
    for (int i = 0; i < 100; ++i) {
        push(80);
        buffer.fill(out);
        EXPECT_EQ(out[0], static_cast<float>(80 * i)) << i;  // nothing dropped within the second
    }
    // 100 fills of 80 make 8,000 frames, one second at 8 kHz. The trim then cuts the standing 50
    // down to the bound of 10, leaving 8040 to 8049.
    EXPECT_EQ(buffer.buffered(), 10u);
    buffer.fill(out);
    EXPECT_EQ(out[0], 8'040.0f);  // the oldest 40 went
    EXPECT_EQ(out[9], 8'049.0f);
    EXPECT_EQ(out[10], 0.0f);
}

TEST(AudioPlayback, BurstThatDrainsWithinTheSecondIsPlayedWhole) {
    PlaybackBuffer buffer(8'000, 2, 8'000, 2);
    buffer.set_max_backlog(20);
    buffer.push(ramp(8'000));  // half a second of stereo at once
    std::vector<float> out(160), played;
    // A fill takes 80 stereo frames, so the 4,000 queued frames are gone after 50 fills. The queue
    // has then been empty within the first second and nothing counts as standing, though it began
    // far above the bound of 20.
    for (int i = 0; i < 200; ++i) {
        buffer.fill(out);
        played.insert(played.end(), out.begin(), out.end());
    }
    played.resize(8'000);
    EXPECT_EQ(played, ramp(8'000));

    // Without a bound nothing is ever trimmed.
    PlaybackBuffer keep(8'000, 1, 8'000, 1);
    keep.push(ramp(20'000));
    std::vector<float> one(80);
    // 150 fills are 1.5 seconds of output, past the point where a bounded buffer would have been
    // trimmed.
    for (int i = 0; i < 150; ++i) keep.fill(one);
    EXPECT_EQ(keep.buffered(), 20'000u - 150u * 80u);
}

TEST(AudioErrors, Texts) {
    EXPECT_EQ(AudioError::no_device("no default output device").text(),
              "no audio device: no default output device");
    EXPECT_EQ(AudioError::stream("play stream: x").text(), "stream error: play stream: x");
    EXPECT_EQ(AudioError::config("default output config: y").text(),
              "config error: default output config: y");
}

}  // namespace
}  // namespace vz::audio
