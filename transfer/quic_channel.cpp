#include "transfer/quic_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "network/streams.hpp"

namespace vz::transfer {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The peer's cancel, as the stream reports it: a reset with the cancel code, or a stop (whose
// code the transport does not tell): a peer that stops reading a transfer has given it up. A peer
// that fails resets its side with code 0 as it stops, and its reset tells.
bool peer_cancelled(const network::quic::Error& e) {
    using Kind = network::quic::Error::Kind;
    return (e.kind == Kind::Reset && e.code == kCancelledCode) || e.kind == Kind::Stopped;
}
bool peer_cancelled(std::string_view text) {
    return text.ends_with(fmt::format("by peer: error code {}", kCancelledCode)) ||
           text.ends_with("stopped by peer");
}

ChannelError network_error(std::string text) {
    const auto kind =
        peer_cancelled(text) ? ChannelError::Kind::Cancelled : ChannelError::Kind::Network;
    return ChannelError{kind, std::move(text)};
}

}  // namespace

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
    if (!written) {
        // A receiver whose disk filled stops and resets the stream in one step.
        if (auto full = peer_disk_full()) co_return std::unexpected(*full);
        co_return std::unexpected(network_error(written.error().text()));
    }
    co_return ChannelResult<>{};
}

std::optional<ChannelError> QuicMessageChannel::peer_disk_full() const {
    if (recv_)
        if (auto code = recv_.peer_reset_code(); code && *code == kDiskFullCode)
            return ChannelError{ChannelError::Kind::PeerDiskFull, std::string(kPeerDiskFullText)};
    return std::nullopt;
}

async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> QuicMessageChannel::receive() {
    using Out = std::optional<std::vector<uint8_t>>;
    if (!recv_) co_return Out{};
    // A peer that cancelled wants nothing of what it sent before read any more: what is still
    // buffered here (up to a receive window of it) is not worked through first.
    if (auto code = recv_.peer_reset_code(); code && *code == kCancelledCode)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Cancelled,
                         fmt::format("stream error: stream reset by peer: error code {}", *code)});
    if (auto full = peer_disk_full()) co_return std::unexpected(*full);
    // The frame's length is read here rather than by read_frame, which takes any reset between
    // two frames for a clean end: a reset between frames may be the peer's cancel.
    uint8_t header[4];
    std::span<uint8_t> head(header, 4);
    network::quic::Result<> length;
    if (finished_ && send_) {
        // All of ours has arrived, and the peer's word is awaited: a peer that gives the stream
        // up now may only ask us to stop sending, which nothing else would tell.
        auto reading = recv_.read_exact(head);
        auto stopping = send_.peer_stopped();
        auto first = co_await (std::move(reading) || std::move(stopping));
        if (first.index() == 1 && std::get<1>(first)) {
            // A peer that ended its side cleanly and then let the stream go has had its say.
            if (recv_.peer_finished() && !recv_.peer_reset_code()) co_return Out{};
            co_return std::unexpected(
                ChannelError{ChannelError::Kind::Cancelled, "stream error: stopped by peer"});
        }
        if (first.index() == 1)
            co_return std::unexpected(network_error("stream error: read length failed: " +
                                                    std::get<1>(first).error().text()));
        length = std::move(std::get<0>(first));
    } else {
        length = co_await recv_.read_exact(head);
    }
    if (!length) {
        const auto& e = length.error();
        if (auto full = peer_disk_full()) co_return std::unexpected(*full);
        if (peer_cancelled(e))
            co_return std::unexpected(
                ChannelError{ChannelError::Kind::Cancelled, "stream error: " + e.text()});
        // The stream ended or was reset before a whole length arrived: a clean end.
        if (e.kind == network::quic::Error::Kind::Finished ||
            e.kind == network::quic::Error::Kind::Reset)
            co_return Out{};
        co_return std::unexpected(network_error("stream error: read length failed: " + e.text()));
    }
    const uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    if (len > network::MAX_FRAME_SIZE)
        co_return std::unexpected(
            ChannelError{ChannelError::Kind::Network,
                         fmt::format("stream error: frame too large: {} bytes (max {})", len,
                                     network::MAX_FRAME_SIZE)});
    std::vector<uint8_t> body(len);
    if (len > 0) {
        auto payload = co_await recv_.read_exact(std::span<uint8_t>(body));
        if (!payload && peer_disk_full()) co_return std::unexpected(*peer_disk_full());
        if (!payload)
            co_return std::unexpected(
                network_error("stream error: read payload failed: " + payload.error().text()));
    }
    auto frame = std::optional<std::vector<uint8_t>>(std::move(body));
    auto dec = decryptor_;
    auto lock = co_await dec->lock();
    auto opened = lock->decrypt(*frame);
    if (!opened)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Crypto, opened.error().text()});
    co_return Out(std::move(*opened));
}

async::Task<ChannelResult<>> QuicMessageChannel::finish() {
    if (!send_) co_return ChannelResult<>{};
    // The peer's cancel may come before the end or while the last bytes are on their way.
    auto stream_error = [this](const network::quic::Error& e) {
        if (auto full = peer_disk_full()) return *full;
        const auto kind =
            peer_cancelled(e) ? ChannelError::Kind::Cancelled : ChannelError::Kind::Network;
        return ChannelError{kind, "stream error: " + e.text()};
    };
    if (auto f = send_.finish(); !f) co_return std::unexpected(stream_error(f.error()));
    auto flushed = co_await send_.flushed();
    if (!flushed) co_return std::unexpected(stream_error(flushed.error()));
    finished_ = true;
    co_return ChannelResult<>{};
}

void QuicMessageChannel::abandon(uint64_t code) {
    if (send_ && !finished_) send_.reset(code);
    if (recv_) recv_.stop(code);
    send_ = {};
    recv_ = {};
}

void QuicMessageChannel::cancel() {
    abandon(kCancelledCode);
}

void QuicMessageChannel::disk_full() {
    abandon(kDiskFullCode);
}

void QuicMessageChannel::close() {
    // An outgoing direction whose data has not all arrived is abandoned: the peer reads its end at
    // once instead of what was still queued.
    if (send_ && !finished_) send_.reset(0);
    send_ = {};
    recv_ = {};
}

}  // namespace vz::transfer
