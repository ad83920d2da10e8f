#pragma once
// The viewer's video path: reads the host's sealed video frames, decodes them and publishes the
// newest picture; and the start of a viewer session once the user has accepted the host.
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "base/async.hpp"
#include "base/json.hpp"
#include "codec/types.hpp"
#include "core/secure_link.hpp"
#include "core/session.hpp"
#include "crypto/transport.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

// The viewer's input stream with its cipher, behind one lock: an event is sealed and written in
// one hold, so counters reach the stream in order.
struct InputChannel {
    network::quic::SendStream stream;
    crypto::Encryptor encryptor;
};
using InputSender = std::shared_ptr<async::Guarded<InputChannel>>;

struct ViewerPipelineInputs {
    network::quic::RecvStream video;
    crypto::Decryptor decryptor;
    async::StopToken stop;
    std::shared_ptr<PipelineMetrics> metrics;
    FrameRecorderSlot recording;
    // Where decoded pictures go (SessionEvents::frame); false when nobody takes them any more.
    std::function<bool(const codec::DecodedFrame&)> publish;
    // Owns the decode thread; required (the session's PipelineControls::threads).
    SessionThreads* threads = nullptr;
    // Events for the user interface: "remote-picture" when the host says what became of the
    // window it shares.
    std::function<void(std::string_view, const json::Json&)> emit;
    // A read error (a frame over the size limit, a broken stream): the session cannot show the
    // host's picture any more and ends with this reason.
    std::function<void(std::string_view)> on_stream_failed;
    // The form of the published pictures (SessionEvents::picture_format).
    codec::PixelFormat picture_format = codec::PixelFormat::Bgra8;
};
// Ends on the stop signal, at the end of the stream or on a read error (which ends the session
// through `on_stream_failed`); drops bad frames.
async::Task<> run_viewer_pipeline(ViewerPipelineInputs in);

struct ViewerStart {
    std::shared_ptr<PipelineControls> controls;
    InputSender input;
};

// Derives the channel ciphers, takes the host's video stream (waiting until the host has
// admitted this viewer), opens the input stream, records the session start and starts the
// video pipeline.
async::Task<CoreResult<ViewerStart>> start_viewer_pipeline(
    const DeviceContext& device, SecureLink link,
    std::function<bool(const codec::DecodedFrame&)> publish,
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag,
    std::shared_ptr<std::atomic<bool>> audio_flag,
    std::function<void(std::string_view, const json::Json&)> emit = {},
    codec::PixelFormat picture_format = codec::PixelFormat::Bgra8);

}  // namespace vz::core
