#pragma once
// How a side channel gets its messages onto the wire: a producer thread seals each message and
// queues it; one task writes the queued frames, in order, on the channel's stream.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"
#include "network/streams.hpp"

namespace vz::core {

using SealedFrames = async::Receiver<std::vector<uint8_t>>;

// Seals `plain` and queues it (waiting for room); false when the producer should end: sealing
// failed or the queue is closed. `what` names the channel in the log.
bool seal_and_queue(std::string_view what, crypto::Encryptor& encryptor,
                    std::span<const uint8_t> plain, async::Sender<std::vector<uint8_t>>& out);

// Writes the queued frames on `send` until the queue ends, the session stops or a write fails;
// then closes the queue (a producer waiting for room wakes up and ends) and finishes the stream.
async::Task<> write_frames(std::string_view what, network::quic::SendStream send,
                           SealedFrames frames, SessionStopSignal stop);

// Opens a unidirectional stream of `type` and writes the queued frames on it as write_frames
// does; when the stream does not open, the queue is left as it is.
async::Task<> open_and_write_frames(std::string_view what, std::shared_ptr<StreamRouter> streams,
                                    network::StreamType type, SealedFrames frames,
                                    SessionStopSignal stop);

}  // namespace vz::core
