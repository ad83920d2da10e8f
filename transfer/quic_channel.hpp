#pragma once
// The message channel over one QUIC stream: each message is sealed with the transfer cipher's
// Encryptor and written as one length-prefixed frame; each frame read is opened with the
// Decryptor. The cipher halves are shared (a session's receiving side uses them for one stream
// after another) and each is locked for its step; sealing and writing happen under one lock so
// counters reach the wire in order.
#include <memory>
#include <optional>

#include "crypto/transport.hpp"
#include "network/quic/engine.hpp"
#include "transfer/channel.hpp"

namespace vz::transfer {

using SharedEncryptor = std::shared_ptr<async::Guarded<crypto::Encryptor>>;
using SharedDecryptor = std::shared_ptr<async::Guarded<crypto::Decryptor>>;

// Splits a transfer cipher into shareable halves.
std::pair<SharedEncryptor, SharedDecryptor> share_cipher(crypto::SecureTransport cipher);

class QuicMessageChannel final : public MessageChannel {
  public:
    QuicMessageChannel(network::quic::SendStream send, network::quic::RecvStream recv,
                       SharedEncryptor encryptor, SharedDecryptor decryptor);
    ~QuicMessageChannel() override;

    async::Task<ChannelResult<>> send(std::span<const uint8_t> message) override;
    async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> receive() override;
    async::Task<ChannelResult<>> finish() override;
    void close() override;
    void cancel() override;
    void disk_full() override;

  private:
    // The peer's reset with the disk-full code, once it has arrived.
    std::optional<ChannelError> peer_disk_full() const;
    // Abandons both directions with `code`.
    void abandon(uint64_t code);
    network::quic::SendStream send_;
    network::quic::RecvStream recv_;
    SharedEncryptor encryptor_;
    SharedDecryptor decryptor_;
    bool finished_ = false;
};

}  // namespace vz::transfer
