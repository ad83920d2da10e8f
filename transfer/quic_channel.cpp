#include "transfer/quic_channel.hpp"

#include "network/streams.hpp"

namespace vz::transfer {

std::pair<SharedEncryptor, SharedDecryptor> share_cipher(crypto::SecureTransport cipher) {
    auto [enc, dec] = std::move(cipher).split();
    return {std::make_shared<async::Guarded<crypto::Encryptor>>(std::move(enc)),
            std::make_shared<async::Guarded<crypto::Decryptor>>(std::move(dec))};
}

QuicMessageChannel::QuicMessageChannel(network::quic::SendStream send,
                                       network::quic::RecvStream recv, SharedEncryptor encryptor,
                                       SharedDecryptor decryptor)
    : send_(std::move(send)),
      recv_(std::move(recv)),
      encryptor_(std::move(encryptor)),
      decryptor_(std::move(decryptor)) {}

QuicMessageChannel::~QuicMessageChannel() = default;

async::Task<ChannelResult<>> QuicMessageChannel::send(std::span<const uint8_t> message) {
    if (!send_)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Network, "stream error: stream closed"});
    auto enc = encryptor_;
    auto lock = co_await enc->lock();
    auto sealed = lock->encrypt(message);
    if (!sealed)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Crypto, sealed.error().text()});
    auto written = co_await network::write_frame(send_, *sealed);
    if (!written)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Network, written.error().text()});
    co_return ChannelResult<>{};
}

async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> QuicMessageChannel::receive() {
    using Out = std::optional<std::vector<uint8_t>>;
    if (!recv_) co_return Out{};
    auto frame = co_await network::read_frame(recv_);
    if (!frame)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Network, frame.error().text()});
    if (!*frame) co_return Out{};
    auto dec = decryptor_;
    auto lock = co_await dec->lock();
    auto opened = lock->decrypt(***frame);
    if (!opened)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Crypto, opened.error().text()});
    co_return Out(std::move(*opened));
}

async::Task<ChannelResult<>> QuicMessageChannel::finish() {
    if (!send_) co_return ChannelResult<>{};
    if (auto f = send_.finish(); !f)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Network, "stream error: " + f.error().text()});
    auto flushed = co_await send_.flushed();
    if (!flushed)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Network, "stream error: " + flushed.error().text()});
    finished_ = true;
    co_return ChannelResult<>{};
}

void QuicMessageChannel::close() {
    // An outgoing direction whose data has not all arrived is abandoned: the peer reads its end at
    // once instead of what was still queued.
    if (send_ && !finished_) send_.reset(0);
    send_ = {};
    recv_ = {};
}

}  // namespace vz::transfer
