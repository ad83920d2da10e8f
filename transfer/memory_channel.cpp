/*
 * Joins two message channels in memory through a pair of bounded queues, one for each direction,
 * and two shared integers that tell how each direction ended. A side sets the integer of its
 * outgoing direction when it closes or cancels; the other side reads it to tell a clean end from a
 * reset or a cancel. The integer is stored before the queue end is dropped, so a peer woken by
 * that end already finds the reason.
 */
#include "transfer/memory_channel.hpp"

namespace vz::transfer {

std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> MemoryChannel::pair(
    size_t capacity) {
    auto [a_out, b_in] = async::make_channel<std::vector<uint8_t>>(capacity);
    auto [b_out, a_in] = async::make_channel<std::vector<uint8_t>>(capacity);
    auto a_to_b = std::make_shared<std::atomic<int>>(0);
    auto b_to_a = std::make_shared<std::atomic<int>>(0);
    // The flags cross like the queues: the one a sets is the one b reads, and the reverse.
    std::unique_ptr<MemoryChannel> a(
        new MemoryChannel(std::move(a_out), std::move(a_in), a_to_b, b_to_a));
    std::unique_ptr<MemoryChannel> b(
        new MemoryChannel(std::move(b_out), std::move(b_in), b_to_a, a_to_b));
    return {std::move(a), std::move(b)};
}

async::Task<ChannelResult<>> MemoryChannel::send(std::span<const uint8_t> message) {
    std::vector<uint8_t> copy(message.begin(), message.end());
    if (filter_) filter_(copy);
    bool sent = false;
    if (out_ && in_reset_->load() != 2) sent = co_await out_.send(std::move(copy));
    // Read again because the peer may cancel while the send waits for room.
    if (!sent && in_reset_->load() == 2)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Cancelled,
                                               "stream error: stopped by peer: error code 1"});
    if (!sent)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Network, "stream error: stopped by peer"});
    co_return ChannelResult<>{};
}

async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> MemoryChannel::receive() {
    if (!in_) co_return std::optional<std::vector<uint8_t>>{};
    if (in_reset_->load() == 2)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Cancelled,
                                               "stream error: stream reset by peer: error code 1"});
    auto message = co_await in_.recv();
    if (!message && in_reset_->load() == 2)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Cancelled,
                                               "stream error: stream reset by peer: error code 1"});
    // A 1 counts only once the queue has run dry, while a 2 is caught above before queued messages
    // are read.
    if (!message && in_reset_->load())
        co_return std::unexpected(ChannelError{ChannelError::Kind::Network,
                                               "stream error: stream reset by peer: error code 0"});
    co_return message;
}

async::Task<ChannelResult<>> MemoryChannel::finish() {
    out_ = {};
    co_return ChannelResult<>{};
}

void MemoryChannel::close() {
    // After finish() the sender is already empty, so the flag stays 0 and the peer still reads a
    // clean end.
    if (out_) out_reset_->store(1);
    out_ = {};
    if (in_) in_.close();
}

void MemoryChannel::cancel() {
    // Both directions: the peer's reads and its writes see the cancel.
    out_reset_->store(2);
    out_ = {};
    if (in_) in_.close();
}

}  // namespace vz::transfer
