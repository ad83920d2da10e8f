// Capture and playback against a private PulseAudio server whose default sink is a null sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "tests/support/process.hpp"

namespace vz::audio {
namespace {

using namespace std::chrono_literals;

// Power of `freq` in `x` (Goertzel), normalised by length.
double power_at(const std::vector<float>& x, double freq, double rate) {
    // The recurrence below resonates at `freq`; k sets that frequency. For 1000 Hz at 48 kHz the
    // angle per sample is about 0.131 and k about 1.983.
    double k = 2.0 * std::cos(2.0 * std::numbers::pi * freq / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double p = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Dividing by the squared length makes results comparable between recordings of different
    // length: a sine of amplitude A gives about A * A / 4. An empty `x` would give 0 / 0, so
    // callers check the size first.
    return p / (static_cast<double>(x.size()) * x.size());
}

// `chunks` keeps silent chunks too, so that sequence numbers can be checked without gaps, while
// `left` holds the sound to be analysed.
struct Received {
    std::vector<AudioChunk> chunks;
    std::vector<float> left;  // channel 0 of the chunks that are not silent
};

// Receives chunks until `loud_frames` frames of sound have arrived (or a time-out).
Received collect(async::Receiver<AudioChunk>& rx, size_t loud_frames,
                 std::chrono::seconds limit = 8s) {
    Received r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is looked at between receives, so a call can outlast `limit` by about one 500
    // ms wait.
    while (r.left.size() < loud_frames && std::chrono::steady_clock::now() < deadline) {
        auto chunk = rx.recv_blocking_for(500ms);
        if (!chunk) continue;
        float peak = 0;
        for (float s : chunk->samples) peak = std::max(peak, std::abs(s));
        // The null sink's monitor delivers silence whenever nothing plays, and that would dilute
        // the measured power. The test is per chunk, not per sample, because dropping quiet
        // samples would cut out the zero crossings of the sine.
        if (peak > 0.05f)
            for (size_t i = 0; i < chunk->samples.size(); i += chunk->channels)
                r.left.push_back(chunk->samples[i]);
        r.chunks.push_back(std::move(*chunk));
    }
    return r;
}

void expect_1khz_peak(const std::vector<float>& x, double rate) {
    // A tenth of a second at 48 kHz, long enough to tell 1000 Hz from 500 and 1500 Hz. A failed
    // ASSERT leaves this helper but not the calling test.
    ASSERT_GE(x.size(), 4800u);
    double at = power_at(x, 1000, rate);
    EXPECT_GT(at, 0.01);  // amplitude 0.5 gives 0.0625
    // Comparing with neighbours on both sides rules out noise, which would raise all three. A
    // stream played at the wrong speed fails too: 24 kHz samples taken as 48 kHz would peak at
    // 2000 Hz.
    EXPECT_GT(at, 50 * power_at(x, 500, rate));
    EXPECT_GT(at, 50 * power_at(x, 1500, rate));
}

// GoogleTest builds a new fixture for each test, so each one has its own server, and it is told to
// use that server before the body creates a capture or player.
class PulseAudioTest : public ::testing::Test {
  protected:
    void SetUp() override { pulse_.use_in_this_process(); }
    testing::PulseServer pulse_;
};

TEST_F(PulseAudioTest, CapturesWhatTheDefaultOutputPlaysInTwentyMillisecondChunks) {
    auto started = create_capture();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(started->capture->sample_rate(), 48'000u);
    EXPECT_EQ(started->capture->channels(), 2);

    // Starts at -1 so that a command that never reported back fails the check. It is read after
    // the join, when the player thread can no longer write it.
    int status = -1;
    std::thread player([&] {
        testing::run_capture(
            "sox -n -r 48000 -c 2 -b 32 -e floating-point -t raw - synth 1.5 sine 1000 vol 0.5 "
            "2>/dev/null"
            " | pacat --raw --format=float32le --rate=48000 --channels=2",
            &status);
    });
    // 24,000 loud frames are half a second, a third of the 1.5 seconds played, which leaves room
    // for a slow start.
    Received got = collect(started->chunks, 24'000);
    player.join();
    EXPECT_EQ(status, 0);

    ASSERT_FALSE(got.chunks.empty());
    for (size_t i = 0; i < got.chunks.size(); ++i) {
        EXPECT_EQ(got.chunks[i].sequence, i);
        EXPECT_EQ(got.chunks[i].sample_rate, 48'000u);
        EXPECT_EQ(got.chunks[i].channels, 2);
        EXPECT_EQ(got.chunks[i].samples.size(), 1920u);
    }
    expect_1khz_peak(got.left, 48'000);

    // Dropping the capture closes the chunk channel.
    auto rx = std::move(started->chunks);
    started->capture.reset();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool timed_out = false;
    // Chunks still queued are drained first. The loop then ends on an empty result, and
    // `timed_out` tells a closed channel from one that is merely quiet.
    while (std::chrono::steady_clock::now() < deadline && rx.recv_blocking_for(1s, &timed_out)) {
    }
    EXPECT_FALSE(timed_out);
}

std::vector<float> tone(uint32_t rate, uint16_t channels, double seconds) {
    size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c)
            out[i * channels + c] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
    return out;
}

TEST_F(PulseAudioTest, PlaysPushedSamplesInTheDeviceFormat) {
    auto started = create_capture();
    ASSERT_TRUE(started.has_value()) << started.error().text();

    struct Case {
        uint32_t rate;
        uint16_t channels;
    };
    // Same format as the device, then a mono 24 kHz host that must be adapted.
    for (auto c : {Case{48'000, 2}, Case{24'000, 1}}) {
        auto player = create_playback(c.rate, c.channels);
        ASSERT_TRUE(player.has_value()) << player.error().text();
        auto samples = tone(c.rate, c.channels, 0.5);
        // Pushed in packet-sized pieces, as the session does.
        size_t piece = chunk_samples(c.rate, c.channels);
        // Both formats come to 25 pieces of 20 ms: 48,000 samples by 1920, and 12,000 by 480. The
        // min covers a shorter last piece.
        for (size_t off = 0; off < samples.size(); off += piece)
            (*player)->push(std::span(samples).subspan(off, std::min(piece, samples.size() - off)));
        // The capture runs at 48 kHz whatever the player was given, so 12,000 frames are a quarter
        // second, half of the tone.
        Received got = collect(started->chunks, 12'000);
        expect_1khz_peak(got.left, 48'000);
        player->reset();
        // Drop what the stopped player left behind (the sink's monitor goes on with silence).
        std::this_thread::sleep_for(200ms);
        // Without this the next case could pass on sound left over from the one before.
        while (started->chunks.try_recv()) {
        }
    }
}

TEST_F(PulseAudioTest, RefusesAnnouncedFormatsOutsideTheBounds) {
    for (auto [rate, channels] : {std::pair<uint32_t, uint16_t>{0, 2},
                                  {48'000, 0},
                                  {4'000'000'000u, 2},
                                  {48'000, 65'535}}) {
        // A working server is present here, so a failure can only come from the format check, and
        // the Config kind confirms it.
        auto player = create_playback(rate, channels);
        ASSERT_FALSE(player.has_value());
        EXPECT_EQ(player.error().kind, AudioError::Kind::Config);
    }
}

TEST(PulseAudioNoServer, ReportsNoDevice) {
    // The variable stays set for the rest of the process. This test uses no fixture, so no server
    // is started for it.
    setenv("PULSE_SERVER", "unix:/nonexistent/vz-no-server", 1);
    auto capture = create_capture();
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().text(), "no audio device: no default output device");
    auto player = create_playback(48'000, 2);
    ASSERT_FALSE(player.has_value());
    EXPECT_EQ(player.error().text(), "no audio device: no default output device for playback");
}

}  // namespace
}  // namespace vz::audio
