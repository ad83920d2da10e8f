#pragma once
// The sealed message channel a transfer runs over: one message out, one message in. The session
// implements it with one file-transfer stream and the transfer cipher (QuicMessageChannel);
// tests use MemoryChannel.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"

namespace vz::transfer {

struct ChannelError {
    // Cancelled: the peer gave the transfer up on its person's word (MessageChannel::cancel).
    // PeerDiskFull: the peer gave it up because its disk is full (MessageChannel::disk_full).
    enum class Kind { Network, Crypto, Cancelled, PeerDiskFull };
    Kind kind = Kind::Network;
    std::string text;  // the display text of the network or cipher error
};

template <class T = void>
using ChannelResult = std::expected<T, ChannelError>;

class MessageChannel {
  public:
    virtual ~MessageChannel() = default;
    // Seals and writes one message; waits as long as the transport's flow control requires.
    virtual async::Task<ChannelResult<>> send(std::span<const uint8_t> message) = 0;
    // Reads and opens one message; nothing when the peer ended its side cleanly first.
    virtual async::Task<ChannelResult<std::optional<std::vector<uint8_t>>>> receive() = 0;
    // Ends the outgoing direction after what was sent and waits until the peer has all of it.
    virtual async::Task<ChannelResult<>> finish() { co_return ChannelResult<>{}; }
    // Releases both directions: the peer reads the end of the stream (at once, dropping what was
    // still queued, unless finish() ended it), and what it still sends is refused. Idempotent.
    virtual void close() = 0;
    // Gives the transfer up at once on this side's person's word: releases both directions and
    // tells the peer why, so that its next read or write fails with Kind::Cancelled (what it
    // already read stays read). Idempotent.
    virtual void cancel() = 0;
    // Gives the transfer up at once because this side's disk is full: like cancel(), but the
    // peer's next read or write fails with Kind::PeerDiskFull. Idempotent.
    virtual void disk_full() { close(); }
};

// The application error code with which a cancelled transfer releases its stream.
inline constexpr uint64_t kCancelledCode = 1;
// The one with which a receiver whose disk is full releases it.
inline constexpr uint64_t kDiskFullCode = 2;
// How the peer's full disk reads on this side.
inline constexpr std::string_view kPeerDiskFullText =
    "the receiver's disk is full: No space left on device";

// Closes the channel on every way out of the scope that holds it.
struct ChannelRelease {
    MessageChannel& channel;
    ~ChannelRelease() { channel.close(); }
};

}  // namespace vz::transfer
