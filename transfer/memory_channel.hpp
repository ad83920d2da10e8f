#pragma once
// Two message channels joined in memory (no cipher): what one side sends, the other receives,
// with room for `capacity` messages in each direction. Closing a side ends its outgoing direction
// (the peer reads the end after what is queued) and refuses what the peer still sends.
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
    void close() override;

  private:
    MemoryChannel(async::Sender<std::vector<uint8_t>> out, async::Receiver<std::vector<uint8_t>> in)
        : out_(std::move(out)), in_(std::move(in)) {}
    async::Sender<std::vector<uint8_t>> out_;
    async::Receiver<std::vector<uint8_t>> in_;
    Filter filter_;
};

}  // namespace vz::transfer
