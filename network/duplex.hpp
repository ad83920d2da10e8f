#pragma once
// The bidirectional byte stream the secure handshake runs on, as the handshake sees it: write
// bytes, read an exact number of bytes, release. A QUIC bidirectional stream (its send half and
// receive half) is one; make_memory_duplex() gives a connected in-process pair for tests. Frames
// and the stream-type byte go over it with the helpers of network/streams.hpp.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"

namespace vz::network {

// Why a read or write on a duplex did not complete.
struct DuplexError {
    enum class Kind {
        EndOfStream,  // the peer finished its direction before the bytes arrived
        Reset,        // the peer reset its direction
        Failed,       // anything else (connection lost, stream released, cancelled)
    };
    Kind kind;
    std::string message;
};

template <class T = void>
using DuplexResult = std::expected<T, DuplexError>;

class Duplex {
  public:
    virtual ~Duplex() = default;

    // Writes all of `bytes` (waits for flow-control credit as needed).
    virtual async::Task<DuplexResult<>> write_all(std::span<const uint8_t> bytes) = 0;
    // Fills `out` completely, or fails.
    virtual async::Task<DuplexResult<>> read_exact(std::span<uint8_t> out) = 0;
    // Releases both directions: the peer reads the end of this side's data, and this side reads
    // and writes no more. Calling it again does nothing. A pending read or write must give up
    // when its coroutine is cancelled (the handshake deadline relies on it).
    virtual void close() = 0;
};

// Two connected ends: what one end writes, the other reads.
std::pair<std::unique_ptr<Duplex>, std::unique_ptr<Duplex>> make_memory_duplex();

}  // namespace vz::network
