#pragma once
// Playback of received samples on the default output device, adapted to its format.
#include <expected>
#include <memory>
#include <span>

#include "audio/audio.hpp"

namespace vz::audio {

// Dropping the player stops its stream.
class AudioPlayer {
  public:
    virtual ~AudioPlayer() = default;
    // Queues samples in the remote format given at creation. Never fails.
    virtual void push(std::span<const float> samples) = 0;
};

// Starts playing (silence at first). A remote format outside the bounds of audio.hpp is refused
// with a Config error before anything is allocated.
std::expected<std::unique_ptr<AudioPlayer>, AudioError> create_playback(uint32_t remote_sample_rate,
                                                                        uint16_t remote_channels);

}  // namespace vz::audio
