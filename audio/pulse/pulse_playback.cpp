// Playback on PulseAudio: an output stream on the default sink, fed from the player's buffer
// whenever the server asks for data.
#include <memory>
#include <vector>

#include "audio/playback.hpp"
#include "audio/pulse/pulse_server.hpp"
#include "audio/playback_buffer.hpp"
#include "audio/pulse/pulse_context.hpp"
#include "base/log.hpp"

namespace vz::audio {
namespace {

constexpr const char* kPlaybackTarget = "vuzeruduze_audio::playback";
// What the server keeps queued for the sink, and how much it asks for at a time: the device
// buffer is topped up with silence when nothing was received, so its length adds to the delay
// of every sound that follows.
constexpr pa_usec_t kTargetLatencyUs = 30'000;
constexpr pa_usec_t kRequestUs = 10'000;
// Received audio that may stay queued through a whole second of output, in 20 ms chunks, on
// top of the jitter that second showed: anything older is dropped so the delay does not grow
// with each underrun.
constexpr size_t kBacklogChunks = 1;

// Two threads meet here: push() puts remote samples into buffer_, and on_write() takes them out on
// the main loop's thread whenever the server wants more. The stream callbacks hold this object's
// address, so it must not move once open() has run.
class PulsePlayer final : public AudioPlayer {
  public:
    PulsePlayer(std::unique_ptr<pulse::Context> context, uint32_t remote_rate,
                uint16_t remote_channels, uint32_t output_rate, uint16_t output_channels)
        : context_(std::move(context)),
          output_rate_(output_rate),
          output_channels_(output_channels),
          buffer_(remote_rate, remote_channels, output_rate, output_channels) {
        // The limit counts remote samples, since those are what buffer_ holds, whatever the output
        // format. For 48000 Hz stereo it is 1 * 960 * 2 = 1920 values.
        buffer_.set_max_backlog(kBacklogChunks * chunk_samples(remote_rate, remote_channels));
    }

    // Clears the callbacks under the loop lock first, so that the disconnect cannot call back into
    // this object. stream_ is null when open() was not called or could not create the stream.
    ~PulsePlayer() override {
        if (stream_) {
            pulse::Context::Lock lock(context_->loop());
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        // Joins the loop thread while buffer_ and scratch_ still exist. Left to the implicit
        // member destruction, context_ would go last because it is declared first, after the data
        // its callbacks use. The lock must be released by now, as the context's destructor takes
        // it.
        context_.reset();
        log::debug(kPlaybackTarget, "audio playback stopped");
    }

    // Does not need the loop lock: buffer_ has its own mutex, so the receiving thread is not held
    // up by PulseAudio's event handling.
    void push(std::span<const float> samples) override { buffer_.push(samples); }

    // Creates the stream corked, waits until it is ready, then uncorks it. The loop lock is held
    // throughout except while the waits sleep. After a failure stream_ may stay set for the
    // destructor to release.
    std::expected<void, AudioError> open(const std::string& sink) {
        pulse::Context::Lock lock(context_->loop());
        // The narrowing to uint8_t loses nothing because playback_on() has already limited the
        // output channels to 8.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, output_rate_,
                            static_cast<uint8_t>(output_channels_)};
        stream_ = pa_stream_new(context_->context(), "VuzeRuduze playback", &spec, nullptr);
        if (!stream_)
            return std::unexpected(
                AudioError::stream("build output stream: " + context_->last_error()));
        pa_stream_set_write_callback(stream_, on_write, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // At 48000 Hz stereo a frame is 8 bytes, so the 30 ms target is 11520 bytes and the 10 ms
        // request below is 3840.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec));
        attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kRequestUs, &spec));
        // -1 leaves the prebuffer to the server; fragsize matters only for recording.
        attr.prebuf = attr.fragsize = static_cast<uint32_t>(-1);
        // With ADJUST_LATENCY the server takes tlength as the goal for the whole delay, the sink's
        // own buffer included, and not for the stream's queue alone.
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
            return std::unexpected(
                AudioError::stream("build output stream: " + context_->last_error()));
        if (auto ready = context_->wait_stream_ready(stream_); !ready)
            return std::unexpected(AudioError::stream("build output stream: " + ready.error()));
        // Takes over from the callback of wait_stream_ready(), which only wakes a waiter; later
        // failures are logged.
        pa_stream_set_state_callback(stream_, on_state, this);
        if (!context_->wait_operation(pa_stream_cork(stream_, 0, on_success, context_->loop())))
            return std::unexpected(
                AudioError::stream("play output stream: " + context_->last_error()));
        return {};
    }

  private:
    // Wakes the wait_operation() call in open() once the uncork has been answered.
    static void on_success(pa_stream*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // Runs on the loop thread with the loop lock held, so it can read the context's error directly
    // but must not wait.
    static void on_state(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulsePlayer*>(userdata);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED)
            log::error(kPlaybackTarget, fmt::format("audio playback stream error: {}",
                                                    self->context_->last_error()));
    }

    // Answers a request for `bytes` with as many whole frames as fit: 3840 bytes of stereo are 480
    // frames, or 960 floats. fill() pads with silence, so the request is met in full even when
    // nothing was received.
    static void on_write(pa_stream* s, size_t bytes, void* userdata) {
        auto* self = static_cast<PulsePlayer*>(userdata);
        size_t frame_bytes = sizeof(float) * self->output_channels_;
        size_t frames = bytes / frame_bytes;
        if (frames == 0) return;
        self->scratch_.resize(frames * self->output_channels_);
        self->buffer_.fill(self->scratch_);
        // With a null free callback PulseAudio copies the data, which is why scratch_ can be
        // reused by the next request.
        pa_stream_write(s, self->scratch_.data(), frames * frame_bytes, nullptr, 0,
                        PA_SEEK_RELATIVE);
    }

    std::unique_ptr<pulse::Context> context_;
    uint32_t output_rate_;
    uint16_t output_channels_;
    PlaybackBuffer buffer_;
    std::vector<float> scratch_;  // touched only by the stream callback
    pa_stream* stream_ = nullptr;
};

}  // namespace

namespace {
// Checks the remote format before connecting, so a bad one costs no connection and allocates no
// buffer. After that it finds the default sink, checks its format too and opens the stream there.
std::expected<std::unique_ptr<AudioPlayer>, AudioError> playback_on(const char* server,
                                                                    uint32_t remote_sample_rate,
                                                                    uint16_t remote_channels) {
    if (!format_in_bounds(remote_sample_rate, remote_channels))
        return std::unexpected(
            AudioError::config(fmt::format("remote format out of range: {} Hz, {} channels",
                                           remote_sample_rate, remote_channels)));
    auto context = pulse::Context::connect("VuzeRuduze playback", server);
    if (!context)
        return std::unexpected(AudioError::no_device("no default output device for playback"));
    auto sink_name = (*context)->default_sink_name();
    if (!sink_name || sink_name->empty())
        return std::unexpected(AudioError::no_device("no default output device for playback"));
    auto sink = (*context)->sink_info(*sink_name);
    if (!sink) return std::unexpected(AudioError::config("default output config: " + sink.error()));
    log::info(kPlaybackTarget, "audio playback device selected",
              {{"device", sink->description.empty() ? std::string("unknown") : sink->description}});
    // Also guarantees at least one output channel, so the frame size that on_write() divides by is
    // not zero.
    if (!format_in_bounds(sink->sample_rate, sink->channels))
        return std::unexpected(AudioError::config(
            fmt::format("default output config: unsupported format {} Hz, {} channels",
                        sink->sample_rate, sink->channels)));
    // The player takes over the connection here. sink is a separate copy of the details and stays
    // usable below.
    auto player = std::make_unique<PulsePlayer>(std::move(*context), remote_sample_rate,
                                                remote_channels, sink->sample_rate, sink->channels);
    // On failure the player is destroyed on return, which releases the stream and closes the
    // connection.
    if (auto opened = player->open(sink->name); !opened) return std::unexpected(opened.error());
    log::debug(kPlaybackTarget, "audio playback started",
               {{"output_sample_rate", sink->sample_rate},
                {"output_channels", sink->channels},
                {"remote_sample_rate", remote_sample_rate},
                {"remote_channels", remote_channels}});
    return player;
}

}  // namespace

// The null server leaves the choice to PulseAudio's usual lookup.
std::expected<std::unique_ptr<AudioPlayer>, AudioError> create_playback(uint32_t remote_sample_rate,
                                                                        uint16_t remote_channels) {
    return playback_on(nullptr, remote_sample_rate, remote_channels);
}

std::expected<std::unique_ptr<AudioPlayer>, AudioError> create_playback_on_server(
    const std::string& server, uint32_t remote_sample_rate, uint16_t remote_channels) {
    return playback_on(server.c_str(), remote_sample_rate, remote_channels);
}

}  // namespace vz::audio
