#pragma once
// What a host session hands to its input receiver and its side channels (clipboard, audio,
// cursor, heartbeat, automatic quality). start_host_pipeline calls start_host_side_channels
// once the video sender runs; the pieces that are built start from here.
#include <atomic>
#include <memory>
#include <optional>

#include "core/metrics.hpp"
#include "crypto/transport.hpp"
#include "input/injector.hpp"
#include "network/quic/engine.hpp"

namespace vz::core {

struct HostSideChannelInputs {
    network::quic::Connection connection;
    std::unique_ptr<input::InputSimulator> injector;  // does nothing for a "viewonly" peer
    std::optional<crypto::Decryptor> input_decryptor;
    std::optional<crypto::SecureTransport> clipboard;
    std::optional<crypto::SecureTransport> audio;
    std::optional<crypto::SecureTransport> cursor;
    std::optional<crypto::SecureTransport> control;
    std::shared_ptr<std::atomic<bool>> clipboard_sync_flag;
    std::shared_ptr<std::atomic<bool>> audio_flag;
    std::shared_ptr<std::atomic<uint64_t>> rtt_us;
    std::shared_ptr<std::atomic<uint8_t>> quality;
    std::shared_ptr<PipelineMetrics> metrics;
};

// Starts the input receiver and the side channels of a host session. None of them can make the
// start fail.
void start_host_side_channels(HostSideChannelInputs inputs);

}  // namespace vz::core
