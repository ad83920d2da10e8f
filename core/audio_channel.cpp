/*
 * Moves audio from a capture device to a stream on one side and from a stream to a player on the
 * other. Blocking device work runs on plain threads, stream work runs in coroutines, and a channel
 * joins the two. On the playing side the receive task decrypts and decodes frames into blocks, and
 * the thread opens the player from a block's format and pushes the samples. Both share a byte
 * counter: the task adds before it sends, the thread subtracts once it has taken a block. The stop
 * signal or a closed channel ends the thread.
 */
#include "core/audio_channel.hpp"

#include <fmt/format.h>

#include "audio/packet.hpp"
#include "base/log.hpp"
#include "core/frame_writer.hpp"
#include "core/session.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace {
// Longest wait for a block before the stop signal is checked again, so a thread sitting on an
// empty queue still notices a stop within about 200 ms.
constexpr auto kChunkWait = std::chrono::milliseconds(200);

struct PlaybackBlock {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// The bytes of the samples queued between the receive task and the playback thread.
using QueuedBytes = std::shared_ptr<std::atomic<size_t>>;
size_t bytes_of(const PlaybackBlock& block) {
    return block.samples.size() * sizeof(float);
}
}  // namespace

// Opens the device on the calling thread, then seals chunks one by one until the stop signal, the
// end of the device stream or a refused packet. `available` may be null, and a normal stop leaves
// it untouched.
void run_audio_capture_thread(AudioCaptureInputs in) {
    if (!in.open) in.open = [] { return audio::create_capture(); };
    auto started = in.open();
    if (!started) {
        log::warn(kSessionTarget, fmt::format("audio capture init failed (audio disabled): {}",
                                              started.error().text()));
        if (in.available) in.available->store(false);
        return;
    }
    auto capture = std::move(started->capture);
    auto chunks = std::move(started->chunks);
    log::info(kSessionTarget, "audio capture started",
              {{"sample_rate", capture->sample_rate()}, {"channels", capture->channels()}});
    while (!in.stop.stopped()) {
        bool timed_out = false;
        auto chunk = chunks.recv_blocking_for(kChunkWait, &timed_out);
        if (!chunk) {
            // A timeout also gives no chunk, so the flag is what tells a quiet device from an
            // ended one.
            if (timed_out) continue;
            // The device stream ended: no more audio in this session.
            if (in.available && !in.stop.stopped()) in.available->store(false);
            break;
        }
        // The chunk is taken before the flag is read, so sound captured while audio is off is
        // thrown away instead of piling up and being sent later.
        if (!in.audio_flag->load()) continue;
        auto packet = audio::encode_packet(*chunk);
        if (!seal_and_queue("audio", in.encryptor, packet, in.out)) break;
    }
    log::debug(kSessionTarget, "audio capture thread exited");
    // Destroyed by hand because locals go in reverse order: without this, `chunks` would be gone
    // before the capture it came with.
    capture.reset();
}

async::Task<> run_audio_sender(std::shared_ptr<StreamRouter> streams,
                               async::Receiver<std::vector<uint8_t>> packets,
                               SessionStopSignal stop) {
    return open_and_write_frames("audio", std::move(streams), network::StreamType::Audio,
                                 std::move(packets), std::move(stop));
}

namespace {

void run_audio_playback_thread(async::Receiver<PlaybackBlock> blocks, QueuedBytes queued,
                               AudioPlayerFactory open, SessionStopSignal stop) {
    std::unique_ptr<audio::AudioPlayer> player;
    while (!stop.stopped()) {
        bool timed_out = false;
        auto block = blocks.recv_blocking_for(kChunkWait, &timed_out);
        if (!block) {
            if (timed_out) continue;
            break;  // the receive task has ended
        }
        // The counter covers only blocks still in the channel, so it drops as soon as a block is
        // taken, even if that block is then not played.
        queued->fetch_sub(bytes_of(*block));
        if (!player) {
            // The format travels with the samples, so the device can be opened only once a block
            // is here.
            auto made = open(block->sample_rate, block->channels);
            if (!made) {
                log::warn(kSessionTarget,
                          fmt::format("audio player init failed: {}", made.error().text()));
                // This block is lost, but `player` stays empty, so the next block tries the device
                // again.
                continue;
            }
            player = std::move(*made);
            log::info(kSessionTarget, "audio player initialized",
                      {{"sample_rate", block->sample_rate}, {"channels", block->channels}});
            // Blocks that piled up while the device was opening would stay ahead of every later
            // block for the whole session: only the newest of them is played.
            while (blocks.size() > 0) {
                // If block 1 caused the open and blocks 2 to 4 arrived meanwhile, only 4 is
                // played. The skipped ones still give their bytes back, or the counter would stay
                // too high and make the receive task drop blocks.
                auto newer = blocks.try_recv();
                if (!newer) break;
                queued->fetch_sub(bytes_of(*newer));
                block = std::move(newer);
            }
        }
        player->push(block->samples);
    }
    log::debug(kSessionTarget, "audio playback OS thread exited");
    player.reset();
}

// A frame that fails to decrypt or decode is skipped and the stream goes on; a read error, the end
// of the stream, a stop or a closed channel ends the task. Its end destroys `out`, which is how
// the playback thread learns that no more blocks will come.
async::Task<> run_audio_playback_receiver(std::shared_ptr<StreamRouter> streams,
                                          crypto::Decryptor decryptor,
                                          std::shared_ptr<std::atomic<bool>> audio_flag,
                                          async::Sender<PlaybackBlock> out, QueuedBytes queued,
                                          SessionStopSignal stop) {
    auto accept = streams->accept_uni(network::StreamType::Audio);
    auto accepted = co_await unless_stopped(std::move(accept), stop);
    if (!accepted) co_return;
    if (!*accepted) {
        log::debug(kSessionTarget,
                   fmt::format("audio stream accept failed (host may not send audio): {}",
                               accepted->error().text()));
        co_return;
    }
    if ((*accepted)->type != network::StreamType::Audio) {
        log::warn(kSessionTarget, fmt::format("expected Audio stream, got {}",
                                              network::to_string((*accepted)->type)));
        co_return;
    }
    auto recv = std::move((*accepted)->recv);
    log::info(kSessionTarget, "audio playback stream accepted");
    for (;;) {
        auto read = network::read_frame(recv);
        auto frame = co_await unless_stopped(std::move(read), stop);
        // The result is checked in layers: nothing at all means the session stopped, then comes a
        // read error, then an end of the stream without a frame.
        if (!frame) break;
        if (!*frame) {
            log::debug(kSessionTarget, fmt::format("audio recv ended: {}", frame->error().text()));
            break;
        }
        if (!**frame) {
            log::debug(kSessionTarget, "audio stream ended");
            break;
        }
        // Frames are still read while audio is off, which keeps the stream drained, but no
        // decryption work is spent on them.
        if (!audio_flag->load()) continue;
        auto plain = decryptor.decrypt(****frame);
        if (!plain) {
            log::warn(kSessionTarget,
                      fmt::format("audio decrypt failed: {}", plain.error().text()));
            continue;
        }
        // Length rules and the bounds of the announced format.
        auto packet = audio::decode_packet(*plain);
        if (!packet) {
            log::warn(kSessionTarget, packet.error());
            continue;
        }
        PlaybackBlock block{std::move(packet->samples), packet->sample_rate, packet->channels};
        // Taken before the block is moved into the channel, because the same size is needed
        // afterwards to undo the count.
        const size_t size = bytes_of(block);
        // Only this task adds to the counter, so a block taken meanwhile can only make `held` too
        // high and the limit still holds. A 20 ms stereo block at 48000 Hz is 1920 floats or 7680
        // bytes; 64 of them make 491520 bytes, so such blocks reach the channel's block limit
        // before the 2097152-byte one.
        const size_t held = queued->load();
        if (held > 0 && held + size > kPlaybackQueueBytes) {
            log::debug(kSessionTarget, "audio playback behind, block dropped");
            continue;
        }
        // Counted before it can be taken, so the thread never counts below zero.
        queued->fetch_add(size);
        auto sent = out.try_send(std::move(block));
        // Any status but Ok means the block never entered the channel, so the thread will not
        // subtract its bytes and they are taken back here.
        if (sent != async::SendStatus::Ok) queued->fetch_sub(size);
        if (sent == async::SendStatus::Closed) {
            log::debug(kSessionTarget, "audio playback channel closed");
            break;
        }
        if (sent == async::SendStatus::Full)
            log::debug(kSessionTarget, "audio playback behind, block dropped");
    }
    log::debug(kSessionTarget, "audio playback recv task exited");
    recv.stop(0);
}

}  // namespace

void spawn_audio_playback(const async::asio::any_io_executor& ex, AudioPlaybackInputs in,
                          SessionThreads& threads) {
    if (!in.open)
        in.open = [](uint32_t rate, uint16_t channels) {
            return audio::create_playback(rate, channels);
        };
    auto [tx, rx] = async::make_channel<PlaybackBlock>(kPlaybackQueue);
    auto queued = std::make_shared<std::atomic<size_t>>(0);
    // The thread gets the only receiver and the task below the only sender, so each can see the
    // other's end as a closed channel. `queued` and `in.stop` are copied here because the second
    // call moves them away.
    threads.spawn(run_audio_playback_thread, std::move(rx), queued, std::move(in.open), in.stop);
    async::spawn_detached(
        ex, run_audio_playback_receiver(std::move(in.streams), std::move(in.decryptor),
                                        std::move(in.audio_flag), std::move(tx), std::move(queued),
                                        std::move(in.stop)));
}

}  // namespace vz::core
