#include "base/lock.hpp"
#include "core/viewer_pipeline.hpp"
#include "core/host_pipeline.hpp"

#include <fmt/format.h>

#include <deque>
#include <thread>

#include "base/log.hpp"
#include "codec/decoder.hpp"
#include "core/channels.hpp"
#include "core/video_frame.hpp"
#include "core/viewer_side_channels.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace quic = network::quic;
using Clock = std::chrono::steady_clock;

namespace {

// Opened video frames on their way from the receiving task to the decode thread. Every frame is
// decoded, in order; a decoder that falls far behind holds the receiver back instead of growing
// the queue without end. The queue is bounded in frames and in bytes: a host's frames may each
// be as large as the wire allows.
struct DecodeQueue : async::detail::WaitCore {
    std::deque<std::vector<uint8_t>> frames;
    size_t bytes = 0;      // of the queued frames
    bool closed = false;   // nothing more comes; what is queued is still decoded
    bool abandon = false;  // the session stops: what is queued is dropped
    bool done = false;     // the decode thread has ended and released the publisher
};
constexpr size_t kDecodeBacklog = 120;
// A frame always enters an empty queue, whatever its size.
constexpr size_t kDecodeBacklogBytes = 24 * 1024 * 1024;

// How often a decode thread with nothing to do looks at the session's stop.
constexpr auto kDecodeStopPoll = std::chrono::milliseconds(100);
// Longer than the gap between the pictures of motion or video, which rewrite most of each buffer.
constexpr auto kDecodeQuiet = std::chrono::milliseconds(50);

struct DecodeThreadInputs {
    std::shared_ptr<DecodeQueue> queue;
    async::StopToken stop;  // the session's end: what is queued is dropped
    std::shared_ptr<PipelineMetrics> metrics;
    FrameRecorderSlot recording;
    std::function<bool(const codec::DecodedFrame&)> publish;
    std::function<void(std::string_view, const json::Json&)> emit;
    // The host's last word on its shared window: it may repeat itself, the user interface hears
    // of a change only.
    std::optional<PictureNotice> last_notice;
    codec::PixelFormat picture_format = codec::PixelFormat::Bgra8;
};

// Parses, records and decodes one opened frame and publishes its picture.
void decode_one(const std::vector<uint8_t>& plain, DecodeThreadInputs& in,
                std::unique_ptr<codec::VideoDecoder>& decoder,
                std::optional<codec::CodecKind>& current, bool& reader_gone) {
    if (auto notice = parse_picture_notice(plain)) {
        if (in.last_notice == notice) return;
        in.last_notice = notice;
        log::info(kSessionTarget, "host's shared window",
                  {{"state", std::string(picture_notice_name(*notice))}});
        if (in.emit) {
            json::Json payload = json::Json::object();
            payload["state"] = std::string(picture_notice_name(*notice));
            in.emit("remote-picture", payload);
        }
        return;
    }
    auto view = parse_video_frame(plain);
    if (!view) {
        switch (view.error().kind) {
            case VideoFrameError::Kind::TooShort:
                log::warn(kSessionTarget, fmt::format("frame too small: {} bytes", plain.size()));
                break;
            case VideoFrameError::Kind::UnknownCodec:
                log::warn(kSessionTarget, fmt::format("unknown codec byte: {:#x}", plain[0]));
                break;
            case VideoFrameError::Kind::SizeOutOfBounds:
                log::warn(kSessionTarget, "video frame size out of bounds, dropping frame");
                break;
        }
        return;
    }
    {
        vz::Lock lock(in.recording->mutex);
        in.recording->write(view->payload, view->keyframe);
    }
    if (!current || *current != view->codec) {
        auto made = codec::create_decoder(view->codec, in.picture_format);
        if (!made) {
            log::error(kSessionTarget,
                       fmt::format("decoder creation failed: {}", made.error().text()));
            return;
        }
        decoder = std::move(*made);
        current = view->codec;
        log::info(kSessionTarget, "viewer decoder initialized",
                  {{"codec", std::string(codec::codec_kind_name(view->codec))}});
    }
    codec::EncodedFrame encoded;
    encoded.data = codec::SharedBuffer::copy_of(view->payload);
    encoded.width = view->width;
    encoded.height = view->height;
    encoded.is_keyframe = view->keyframe;
    if (log::enabled(kSessionTarget, log::Level::Trace))
        log::trace(kSessionTarget, "video frame decoding", {{"size", plain.size()}});
    auto start = Clock::now();
    auto decoded = decoder->decode(encoded);
    if (!decoded) {
        log::error(kSessionTarget, fmt::format("decode failed: {}", decoded.error().text()));
        return;
    }
    in.metrics->record_decode(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (!reader_gone && !in.publish(*decoded)) reader_gone = true;
}

// Decodes queued frames until the queue is closed and empty, or abandoned.
void run_decode_thread(DecodeThreadInputs in) {
    std::unique_ptr<codec::VideoDecoder> decoder;
    std::optional<codec::CodecKind> current;
    bool reader_gone = false;
    auto& q = *in.queue;
    // After a picture, the first quiet moment (no frame for kDecodeQuiet) lets the decoder bring
    // its buffers up to it (see VideoDecoder::catch_up).
    bool catch_up_due = false;
    for (;;) {
        std::vector<uint8_t> plain;
        {
            vz::Lock lock(q.mutex);
            bool stopped = false;
            while (q.frames.empty() && !q.closed && !q.abandon && !stopped) {
                const bool quiet = q.cv.wait_for(lock, catch_up_due ? kDecodeQuiet
                                                                    : kDecodeStopPoll) ==
                                   std::cv_status::timeout;
                stopped = in.stop.stop_requested();
                if (quiet && catch_up_due && q.frames.empty() && decoder) {
                    catch_up_due = false;
                    lock.unlock();
                    decoder->catch_up();
                    lock.lock();
                }
            }
            if (q.abandon || stopped || q.frames.empty()) break;
            plain = std::move(q.frames.front());
            q.frames.pop_front();
            q.bytes -= plain.size();
            q.wake_all(lock);  // room for a receiver held back by the backlog
        }
        decode_one(plain, in, decoder, current, reader_gone);
        catch_up_due = true;
    }
    decoder.reset();
    // Dropping the publisher tells whoever holds it that no more pictures come.
    in.publish = nullptr;
    vz::Lock lock(q.mutex);
    q.frames.clear();
    q.bytes = 0;
    q.done = true;
    q.wake_all(lock);
}

}  // namespace

async::Task<> run_viewer_pipeline(ViewerPipelineInputs in) {
    // Receiving and opening stay on this task; decoding runs on a thread of its own, so the next
    // frame is read while one is decoded and a picture is converted for display meanwhile.
    auto queue = std::make_shared<DecodeQueue>();
    std::shared_ptr<async::detail::WaitCore> core = queue;
    // The decode thread is one of the session's threads: it ends once what is queued is decoded
    // and the queue closed, or with the session's stop.
    if (!in.threads) {
        log::error(kSessionTarget, "viewer pipeline started without an owner for its threads");
        co_return;
    }
    in.threads->spawn(run_decode_thread,
                      DecodeThreadInputs{queue, in.stop, in.metrics, in.recording,
                                         std::move(in.publish), std::move(in.emit), std::nullopt,
                                         in.picture_format});
    auto ex = co_await boost::asio::this_coro::executor;
    bool stopping = false;
    for (;;) {
        if (in.stop.stop_requested()) {
            log::debug(kSessionTarget, "viewer pipeline shutdown");
            stopping = true;
            break;
        }
        auto frame = co_await network::read_frame(in.video);
        if (in.stop.stop_requested()) {
            log::debug(kSessionTarget, "viewer pipeline shutdown");
            stopping = true;
            break;
        }
        if (!frame) {
            auto failed = fmt::format("video recv failed: {}", frame.error().text());
            log::error(kSessionTarget, failed);
            if (in.on_stream_failed) in.on_stream_failed(failed);
            break;
        }
        if (!*frame) {
            log::debug(kSessionTarget, "video stream ended");
            break;
        }
        const auto& sealed = ***frame;
        if (log::enabled(kSessionTarget, log::Level::Trace))
            log::trace(kSessionTarget, "video frame received", {{"size", sealed.size()}});
        in.metrics->bytes_received_total.fetch_add(sealed.size(), std::memory_order_relaxed);
        auto plain = in.decryptor.decrypt(sealed);
        if (!plain) {
            log::error(kSessionTarget,
                       fmt::format("video decrypt failed: {}", plain.error().text()));
            continue;
        }
        const size_t size = plain->size();
        auto room = [q = queue.get(), size] {
            return q->done || q->frames.empty() ||
                   (q->frames.size() < kDecodeBacklog && q->bytes + size <= kDecodeBacklogBytes);
        };
        for (;;) {
            {
                vz::Lock lock(queue->mutex);
                if (room()) {
                    queue->bytes += size;
                    queue->frames.push_back(std::move(*plain));
                    queue->wake_all(lock);
                    break;
                }
            }
            auto [ec] = co_await async::detail::wait_change(ex, core, room);
            if (ec) break;
        }
    }
    {
        vz::Lock lock(queue->mutex);
        queue->closed = true;
        queue->abandon = stopping;
        queue->wake_all(lock);
    }
    // The pipeline has ended once the last picture is out and the publisher released.
    auto finished = [q = queue.get()] { return q->done; };
    for (;;) {
        {
            vz::Lock lock(queue->mutex);
            if (queue->done) break;
        }
        auto [ec] = co_await async::detail::wait_change(ex, core, finished);
        if (ec) break;
    }
}

async::Task<CoreResult<ViewerStart>> start_viewer_pipeline(
    const DeviceContext& device, SecureLink link,
    std::function<bool(const codec::DecodedFrame&)> publish,
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag,
    std::shared_ptr<std::atomic<bool>> audio_flag,
    std::function<void(std::string_view, const json::Json&)> emit,
    codec::PixelFormat picture_format) {
    auto controls = std::make_shared<PipelineControls>();
    controls->metrics = PipelineMetrics::create();
    // A recording started on this side begins with the host's last key frame.
    controls->recording->keeps_since_keyframe = true;
    controls->audio_flag = std::move(audio_flag);
    controls->connection = link.connection;
    controls->remote_fingerprint = link.secure.remote_fingerprint;

    auto ciphers = derive_channel_ciphers(link.secure.session_key, link.secure.is_initiator);
    auto [input_encryptor, video_decryptor] = std::move(link.secure.transport).split();

    auto accept = network::accept_uni(link.connection);
    auto video = co_await std::move(accept);
    if (!video) co_return std::unexpected(CoreError::network(video.error().text()));
    // The peer controls the stream credit this waits for: bounded.
    auto open = network::open_uni(link.connection, network::StreamType::Input);
    auto bounded = async::with_timeout(std::move(open), kStreamOpenTimeout);
    auto opened = co_await std::move(bounded);
    if (!opened)
        co_return std::unexpected(
            CoreError::network(network::NetworkError::stream_error(
                                   fmt::format("open uni failed: no stream credit within {}s",
                                               kStreamOpenTimeout.count()))
                                   .text()));
    auto input = std::move(*opened);
    if (!input) co_return std::unexpected(CoreError::network(input.error().text()));
    auto sender = std::make_shared<async::Guarded<InputChannel>>(
        InputChannel{std::move(*input), std::move(input_encryptor)});

    if (device.audit()) {
        audit::SessionStarted started{device.fingerprint(), link.secure.remote_fingerprint,
                                      "viewer"};
        auto write = persist_session_audit(device, std::move(started));
        (void)co_await std::move(write);
    }
    log::info(kSessionTarget, "viewer pipeline started (encrypted)");

    auto ex = co_await boost::asio::this_coro::executor;
    std::weak_ptr<PipelineControls> weak = controls;
    async::spawn_detached(
        ex, run_viewer_pipeline(ViewerPipelineInputs{
                std::move(video->recv), std::move(video_decryptor), controls->stop.token(),
                controls->metrics, controls->recording, std::move(publish), &controls->threads, emit,
                [weak](std::string_view why) {
                    if (auto c = weak.lock()) c->stream_failed(why);
                },
                picture_format}));
    // The host's video stream is taken: the router may now hand out the later streams by type.
    controls->streams = StreamRouter::create(link.connection);
    ViewerSideChannelInputs side;
    side.connection = link.connection;
    side.streams = controls->streams;
    side.clipboard = std::move(ciphers.clipboard);
    side.audio = std::move(ciphers.audio);
    side.cursor = std::move(ciphers.cursor);
    side.control = std::move(ciphers.control);
    side.clipboard_sync_flag = std::move(clipboard_sync_flag);
    side.audio_flag = controls->audio_flag;
    side.rtt_us = controls->rtt_us;
    side.emit = std::move(emit);
    side.stop = SessionStopSignal::from_token(controls->stop.token());
    // A host that stops answering ends the session on this side too.
    side.on_heartbeat_timeout = [weak] {
        if (auto c = weak.lock()) c->request_stop();
    };
    start_viewer_side_channels(std::move(side), controls->threads);

    // The two transfer ciphers are held the other way round from the host.
    controls->transfer_cipher = std::move(ciphers.transfer_recv);
    controls->transfer_recv_cipher = std::move(ciphers.transfer);
    co_return ViewerStart{controls, sender};
}

}  // namespace vz::core
