#pragma once
// Capture and playback on a named PulseAudio server instead of the one the environment names
// (tests and benchmarks that run both ends of a session in one process).
#include <expected>
#include <memory>
#include <string>

#include "audio/capture.hpp"
#include "audio/playback.hpp"

namespace vz::audio {

std::expected<CaptureStart, AudioError> create_capture_on_server(const std::string& server);
std::expected<std::unique_ptr<AudioPlayer>, AudioError> create_playback_on_server(
    const std::string& server, uint32_t remote_sample_rate, uint16_t remote_channels);

}  // namespace vz::audio
