#pragma once
// Two message channels joined in memory (no cipher): what one side sends, the other receives,
// with room for `capacity` messages in each direction. Finishing a side ends its outgoing direction
// cleanly (the peer reads the end after what is queued); closing a side that was not finished
// resets it (the peer reads an error after what is queued); cancelling a side makes the peer's next
// read or write fail as cancelled; either way, what the peer still sends is refused.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "transfer/channel.hpp"

namespace vz::transfer {

class MemoryChannel final : public MessageChannel {
  public:
    using Filter = std::function<void(std::vector<uint8_t>&)>;

    static std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> pair(
        size_t capacity = 4);

    // Applied to every outgoing message before it is queued (lets tests alter the wire).
    void set_outgoing_filter(Filter filter) { filter_ = std::move(filter); }

    async::Task<ChannelResult<>> send(std::span<const uint8_t> message) override;
    async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> receive() override;
    async::Task<ChannelResult<>> finish() override;
    void close() override;
    void cancel() override;

  private:
    // 0 open, 1 ended without finish(), 2 cancelled.
    using ResetFlag = std::shared_ptr<std::atomic<int>>;
    MemoryChannel(async::Sender<std::vector<uint8_t>> out, async::Receiver<std::vector<uint8_t>> in,
                  ResetFlag out_reset, ResetFlag in_reset)
        : out_(std::move(out)),
          in_(std::move(in)),
          out_reset_(std::move(out_reset)),
          in_reset_(std::move(in_reset)) {}
    async::Sender<std::vector<uint8_t>> out_;
    async::Receiver<std::vector<uint8_t>> in_;
    ResetFlag out_reset_;  // set when our outgoing direction ended without finish()
    ResetFlag in_reset_;   // the peer's flag for the direction we read
    Filter filter_;
};

}  // namespace vz::transfer
