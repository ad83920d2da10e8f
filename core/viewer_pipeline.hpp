#pragma once
// The viewer's video path: reads the host's sealed video frames, decodes them and publishes the
// newest picture; and the start of a viewer session once the user has accepted the host.
#include <atomic>
#include <memory>

#include "base/async.hpp"
#include "codec/types.hpp"
#include "core/session.hpp"
#include "core/session_link.hpp"
#include "crypto/transport.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

// Where decoded pictures go. Destroying the sink tells its reader that no more pictures come.
class DecodedFrameSink {
  public:
    virtual ~DecodedFrameSink() = default;
    // False when nobody reads the pictures any more (the picture is dropped).
    virtual bool publish(const codec::DecodedFrame& frame) = 0;
};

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
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<PipelineMetrics> metrics;
    FrameRecorderSlot recording;
    std::unique_ptr<DecodedFrameSink> sink;
};
// Ends on the stop signal, at the end of the stream or on a read error; drops bad frames.
async::Task<> run_viewer_pipeline(ViewerPipelineInputs in);

struct ViewerStart {
    std::shared_ptr<SessionHandles> handles;
    InputSender input;
};

// Derives the channel ciphers, takes the host's video stream (waiting until the host has
// admitted this viewer), opens the input stream, records the session start and starts the
// video pipeline.
async::Task<CoreResult<ViewerStart>> start_viewer_pipeline(
    const Session& session, SessionLink link, std::unique_ptr<DecodedFrameSink> sink,
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag,
    std::shared_ptr<std::atomic<bool>> audio_flag);

}  // namespace vz::core
