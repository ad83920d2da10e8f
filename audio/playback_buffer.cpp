/*
 * Holds remote samples in a mutex-guarded queue that push() appends to and fill() takes from the
 * front, converting on the way out. When both formats match, fill() copies straight through;
 * otherwise it maps each output frame to an input frame. After taking its samples, fill() reports
 * to the backlog tracker, which runs under the same lock and trims delay that lasts a whole second
 * of output.
 */
#include "base/lock.hpp"
#include "audio/playback_buffer.hpp"

#include <algorithm>
#include <cmath>

namespace vz::audio {

PlaybackBuffer::PlaybackBuffer(uint32_t remote_rate, uint16_t remote_channels, uint32_t output_rate,
                               uint16_t output_channels)
    : remote_rate_(remote_rate),
      remote_channels_(remote_channels),
      output_rate_(output_rate),
      output_channels_(output_channels) {
    buffer_.reserve(static_cast<size_t>(remote_rate_ / 10) * remote_channels_);
}

void PlaybackBuffer::push(std::span<const float> samples) {
    vz::Lock lock(mutex_);
    size_t l = buffer_.size();
    size_t m = samples.size();
    if (l + m > kMaxBuffered) {
        // With 47000 held and 1920 arriving, 920 go. The min() caps the drop at what is held when
        // the push alone exceeds the limit.
        size_t drop = std::min(l, l + m - kMaxBuffered);
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

size_t PlaybackBuffer::buffered() const {
    vz::Lock lock(mutex_);
    return buffer_.size();
}

void PlaybackBuffer::set_max_backlog(size_t values) {
    vz::Lock lock(mutex_);
    max_backlog_ = values;
}

// Needs mutex_ held. Call it after the samples are taken, so the mark measures what was left over.
// At 48000 Hz, fills of 480 frames close a window every 100 calls.
void PlaybackBuffer::track_backlog_locked(size_t out_frames) {
    if (max_backlog_ == 0) return;
    low_water_ = std::min(low_water_, buffer_.size());
    window_frames_ += out_frames;
    if (window_frames_ < output_rate_) return;
    if (low_water_ > max_backlog_ && low_water_ <= buffer_.size()) {
        const size_t rc = remote_channels_ == 0 ? 1 : remote_channels_;
        size_t drop = low_water_ - max_backlog_;
        drop -= drop % rc;  // whole frames only, so the channels stay in place
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // SIZE_MAX lets the first fill of the next window set the mark.
    low_water_ = SIZE_MAX;
    window_frames_ = 0;
}

void PlaybackBuffer::fill(std::span<float> out) {
    const size_t n = out.size();
    vz::Lock lock(mutex_);
    if (remote_rate_ == output_rate_ && remote_channels_ == output_channels_) {
        size_t k = std::min(n, buffer_.size());
        std::copy_n(buffer_.begin(), k, out.begin());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(k));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
        track_backlog_locked(n / (output_channels_ == 0 ? 1 : output_channels_));
        return;
    }
    const size_t rc = remote_channels_ == 0 ? 1 : remote_channels_;
    const size_t oc = output_channels_ == 0 ? 1 : output_channels_;
    const double ratio = output_rate_ == 0 ? 1.0 : static_cast<double>(remote_rate_) / output_rate_;
    const size_t out_frames = n / oc;
    // Input frames covering this call: from 24000 to 48000 Hz the ratio is 0.5, so 480 output
    // frames need 240, and output frames 0 and 1 both read input frame 0.
    const size_t need = static_cast<size_t>(std::floor(static_cast<double>(out_frames) * ratio));
    const size_t take = std::min(buffer_.size(), need * rc);
    if (take == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        track_backlog_locked(out_frames);
        return;
    }
    scratch_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
    track_backlog_locked(out_frames);
    const size_t in_frames = take / rc;
    for (size_t base = 0, i = 0; base < n; base += oc, ++i) {
        const size_t src = static_cast<size_t>(std::floor(static_cast<double>(i) * ratio));
        for (size_t c = 0; c < oc && base + c < n; ++c) {
            // min() repeats the last input channel, so mono reaches both stereo outputs. Frames
            // past the input taken are silent.
            out[base + c] = src < in_frames ? scratch_[src * rc + std::min(c, rc - 1)] : 0.0f;
        }
    }
}

}  // namespace vz::audio
