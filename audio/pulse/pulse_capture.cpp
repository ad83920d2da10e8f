// Loopback capture on PulseAudio: a record stream on the monitor source of the default sink.
#include <memory>

#include "audio/capture.hpp"
#include "audio/pulse/pulse_server.hpp"
#include "audio/chunker.hpp"
#include "audio/pulse/pulse_context.hpp"
#include "base/log.hpp"

namespace vz::audio {
namespace {

constexpr const char* kCaptureTarget = "vuzeruduze_audio::capture";

// The object's address is the userdata of its stream callbacks, so it must stay in place from
// open() until the destructor has cleared them. Captured data flows on the main loop's thread from
// on_read() through chunker_ into sender_.
class PulseCapture final : public AudioCapture {
  public:
    PulseCapture(std::unique_ptr<pulse::Context> context, uint32_t rate, uint16_t channels,
                 async::Sender<AudioChunk> sender)
        : context_(std::move(context)),
          rate_(rate),
          channels_(channels),
          chunker_(rate, channels),
          sender_(std::move(sender)) {}

    // Callbacks are cleared before the disconnect so that tearing the stream down cannot call back
    // into this object. stream_ is null when open() was not called or could not create the stream.
    ~PulseCapture() override {
        if (stream_) {
            pulse::Context::Lock lock(context_->loop());
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        // Must run outside the lock scope above: the context's destructor takes the lock itself
        // and then joins the loop thread. Once it returns, no callback can still be using chunker_
        // or sender_, so the channel can be closed.
        context_.reset();  // stops the stream thread
        sender_ = {};      // closes the chunk channel
        log::debug(kCaptureTarget, "audio capture stopped");
    }

    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }

    // Holds the loop lock throughout; the two waits release it while they sleep. On failure
    // stream_ may stay set, and the destructor then disconnects and releases it.
    std::expected<void, AudioError> open(const std::string& source) {
        pulse::Context::Lock lock(context_->loop());
        // The narrowing to uint8_t loses nothing because capture_on() has already limited the
        // channels to 8.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<uint8_t>(channels_)};
        stream_ = pa_stream_new(context_->context(), "VuzeRuduze loopback", &spec, nullptr);
        if (!stream_)
            return std::unexpected(
                AudioError::stream("build input stream: " + context_->last_error()));
        pa_stream_set_read_callback(stream_, on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // Asks for 10 ms fragments, half a chunk: at 48000 Hz stereo that is 480 frames of 8
        // bytes, 3840 bytes. The fields set to -1 leave the choice to the server.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // Starting corked keeps data from flowing until the uncork below, when the stream is known
        // to be ready.
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
            return std::unexpected(
                AudioError::stream("build input stream: " + context_->last_error()));
        if (auto ready = context_->wait_stream_ready(stream_); !ready)
            return std::unexpected(AudioError::stream("build input stream: " + ready.error()));
        // Replaces the state callback that wait_stream_ready() installed, which only wakes a
        // waiter; from here on a failure is logged.
        pa_stream_set_state_callback(stream_, on_state, this);
        if (!context_->wait_operation(pa_stream_cork(stream_, 0, on_success, context_->loop())))
            return std::unexpected(AudioError::stream("play stream: " + context_->last_error()));
        return {};
    }

  private:
    // Wakes the wait_operation() call in open(), which then sees that the uncork has finished.
    static void on_success(pa_stream*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // Runs on the loop thread with the loop lock already held, so it must not take that lock or
    // wait.
    static void on_state(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseCapture*>(userdata);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED)
            log::error(kCaptureTarget,
                       fmt::format("audio capture stream error: {}", self->context_->last_error()));
    }

    static void on_read(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<PulseCapture*>(userdata);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            // Zero bytes means the buffer is empty, and there is no fragment to drop.
            if (bytes == 0) return;
            // Null data with a nonzero size is a hole in the recording. It adds no samples but
            // must still be dropped, or the next peek would return it again.
            if (data) {
                std::span<const float> samples(static_cast<const float*>(data),
                                               bytes / sizeof(float));
                // The chunker copies the samples into its own queue, which has to happen before
                // pa_stream_drop() ends the fragment's lifetime.
                self->chunker_.push(samples, [self](AudioChunk&& chunk) {
                    (void)self->sender_.try_send(std::move(chunk));  // receiver gone: dropped
                });
            }
            pa_stream_drop(s);
        }
    }

    std::unique_ptr<pulse::Context> context_;
    uint32_t rate_;
    uint16_t channels_;
    Chunker chunker_;  // touched only by the stream callback
    async::Sender<AudioChunk> sender_;
    pa_stream* stream_ = nullptr;
};

}  // namespace

namespace {
// Connects, looks up the default sink, checks its format and opens a stream on its monitor. Each
// step needs the result of the one before, and an early return destroys whatever was built so far.
std::expected<CaptureStart, AudioError> capture_on(const char* server) {
    auto context = pulse::Context::connect("VuzeRuduze capture", server);
    if (!context) return std::unexpected(AudioError::no_device("no default output device"));
    auto sink_name = (*context)->default_sink_name();
    if (!sink_name || sink_name->empty())
        return std::unexpected(AudioError::no_device("no default output device"));
    auto sink = (*context)->sink_info(*sink_name);
    if (!sink) return std::unexpected(AudioError::config("default output config: " + sink.error()));
    log::info(kCaptureTarget, "audio capture device selected",
              {{"device", sink->description.empty() ? std::string("unknown") : sink->description}});
    // Checked before PulseCapture is built, since the chunker sizes its queue from these values.
    if (!format_in_bounds(sink->sample_rate, sink->channels))
        return std::unexpected(AudioError::config(
            fmt::format("default output config: unsupported format {} Hz, {} channels",
                        sink->sample_rate, sink->channels)));
    auto [tx, rx] = async::make_channel<AudioChunk>(0);
    auto capture = std::make_unique<PulseCapture>(std::move(*context), sink->sample_rate,
                                                  sink->channels, std::move(tx));
    if (auto opened = capture->open(sink->monitor_source); !opened)
        return std::unexpected(opened.error());
    log::debug(kCaptureTarget, "audio capture started",
               {{"sample_rate", sink->sample_rate},
                {"channels", sink->channels},
                {"frame_size", chunk_frames(sink->sample_rate)}});
    return CaptureStart{std::move(capture), std::move(rx)};
}

}  // namespace

std::expected<CaptureStart, AudioError> create_capture() {
    return capture_on(nullptr);
}

std::expected<CaptureStart, AudioError> create_capture_on_server(const std::string& server) {
    return capture_on(server.c_str());
}

}  // namespace vz::audio
