#pragma once
// The audio channel: the host captures what its default output plays in 20 ms blocks, seals each
// as an AudioPacket and writes it on its Audio stream; the viewer opens each packet and plays it
// on its default output, keeping at most 48000 samples waiting so playback never lags far.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>

#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "base/async.hpp"
#include "core/session_threads.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"

namespace vz::core {

inline constexpr size_t kAudioSendQueue = 16;
// Blocks between the viewer's receive task and its playback thread; when the thread falls this
// far behind (in blocks, or in the bytes of their samples), newer blocks are dropped instead of
// piling up. A block always enters an empty queue.
inline constexpr size_t kPlaybackQueue = 64;
inline constexpr size_t kPlaybackQueueBytes = 2 * 1024 * 1024;

using AudioCaptureFactory = std::function<std::expected<audio::CaptureStart, audio::AudioError>()>;
using AudioPlayerFactory =
    std::function<std::expected<std::unique_ptr<audio::AudioPlayer>, audio::AudioError>(
        uint32_t sample_rate, uint16_t channels)>;

struct AudioCaptureInputs {
    AudioCaptureFactory open;  // audio::create_capture when empty
    crypto::Encryptor encryptor;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    async::Sender<std::vector<uint8_t>> out;
    SessionStopSignal stop;
    // Set false when the device cannot be opened or its stream ends.
    std::shared_ptr<std::atomic<bool>> available;
};
// Body of the host's audio thread.
void run_audio_capture_thread(AudioCaptureInputs in);

// Opens the Audio stream and writes the sealed packets of the audio queue.
async::Task<> run_audio_sender(std::shared_ptr<StreamRouter> streams,
                               async::Receiver<std::vector<uint8_t>> packets,
                               SessionStopSignal stop);

struct AudioPlaybackInputs {
    std::shared_ptr<StreamRouter> streams;
    crypto::Decryptor decryptor;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    AudioPlayerFactory open;  // audio::create_playback when empty
    SessionStopSignal stop;
};
// Viewer: starts the playback thread (one of `threads`; it ends with the stop signal or the
// receive task) and the receive task and returns at once.
VZ_SPAWNS void spawn_audio_playback(const async::asio::any_io_executor& ex, AudioPlaybackInputs in,
                          SessionThreads& threads);

}  // namespace vz::core
