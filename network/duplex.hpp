#pragma once
// The bidirectional byte stream the secure handshake runs on, as the handshake sees it: write
// bytes, read an exact number of bytes, release. A QUIC bidirectional stream (its send half and
// receive half) is one; make_memory_duplex() gives a connected in-process pair for tests.
//
// Also here: the frame form every stream uses (a 4-byte big-endian length, then the payload),
// the stream-type byte of the Control stream, and the error type these operations report.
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

// A failure of the connection layer: "connection failed: {}" or "stream error: {}".
class ConnectionError {
  public:
    enum class Kind { ConnectionFailed, StreamError };

    static ConnectionError connection_failed(std::string m) {
        return {Kind::ConnectionFailed, std::move(m)};
    }
    static ConnectionError stream_error(std::string m) { return {Kind::StreamError, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string text() const;
    bool operator==(const ConnectionError&) const = default;

  private:
    ConnectionError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

template <class T = void>
using ConnectionResult = std::expected<T, ConnectionError>;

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

// ---------------------------------------------------------------------------------------------
// Frames and the stream-type byte, over a duplex (kept in their own namespace beside the QUIC
// stream helpers of the same protocol).

namespace duplex {

inline constexpr uint32_t kMaxFrameSize = 16 * 1024 * 1024;  // largest payload a reader accepts
inline constexpr uint8_t kControlStreamType = 1;

// The name of a stream-type byte (1 to 8), empty for any other value.
std::string_view stream_type_name(uint8_t type);

// The length as 4 big-endian bytes, then the payload; errors "write length failed: {}",
// "write payload failed: {}".
async::Task<ConnectionResult<>> write_frame(Duplex& stream, std::span<const uint8_t> payload);
// One payload, or none when the stream ends (or is reset) before a frame's length is complete.
// Errors: "read length failed: {}", "frame too large: {} bytes (max {})", "read payload failed:
// {}".
async::Task<ConnectionResult<std::optional<std::vector<uint8_t>>>> read_frame(Duplex& stream);

// The opener's type byte ("failed to write stream type: {}").
async::Task<ConnectionResult<>> write_stream_type(Duplex& stream, uint8_t type);
// The acceptor's read of it ("failed to read stream type: {}", "unknown stream type: 0x{:02x}").
async::Task<ConnectionResult<uint8_t>> read_stream_type(Duplex& stream);

}  // namespace duplex

}  // namespace vz::network
