#pragma once
// Typed streams and length-prefixed frames. The opener writes one StreamType byte first; after
// it, every message is a 4-byte big-endian length and that many payload bytes.
//
// The frame and type-byte helpers work on any byte stream: a QUIC stream half or the Duplex the
// handshake runs on.
#include "network/config.hpp"
#include "network/duplex.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::network {

enum class StreamType : uint8_t {
    Control = 1,
    Video = 2,
    Input = 3,
    Cursor = 4,
    FileTransfer = 5,
    Clipboard = 6,
    Audio = 7,
    Feedback = 8,
};

// The debug text of a type: exactly its name ("Cursor").
std::string_view to_string(StreamType type);
std::optional<StreamType> stream_type_from_byte(uint8_t byte);

// The largest payload a frame may carry (inclusive).
inline constexpr uint32_t MAX_FRAME_SIZE = 16'777'216;

// A received payload: shared and immutable.
using Payload = std::shared_ptr<const std::vector<uint8_t>>;

// How the frame helpers reach the bytes of a stream: write all of a buffer, or fill one exactly.
// A read that fails because the peer finished or reset its direction counts as the stream's end.
namespace byte_io {
inline auto write_all(quic::SendStream& s, std::span<const uint8_t> bytes) {
    return s.write(bytes);
}
inline auto write_all(Duplex& d, std::span<const uint8_t> bytes) {
    return d.write_all(bytes);
}
inline auto read_exact(quic::RecvStream& s, std::span<uint8_t> out) {
    return s.read_exact(out);
}
inline auto read_exact(Duplex& d, std::span<uint8_t> out) {
    return d.read_exact(out);
}
inline bool is_end(const quic::Error& e) {
    return e.kind == quic::Error::Kind::Finished || e.kind == quic::Error::Kind::Reset;
}
inline bool is_end(const DuplexError& e) {
    return e.kind != DuplexError::Kind::Failed;
}
}  // namespace byte_io

template <class S>
concept ByteWriter = requires(S& s, std::span<const uint8_t> bytes) {
    byte_io::write_all(s, bytes);
};
template <class S>
concept ByteReader = requires(S& s, std::span<uint8_t> out) {
    byte_io::read_exact(s, out);
};

// Writes one frame. A payload above MAX_FRAME_SIZE is refused before anything is sent. Errors
// "frame too large: {} bytes (max {})", "write length failed: {}", "write payload failed: {}".
// The stream and the payload must outlive the call.
template <ByteWriter S>
async::Task<NetResult<>> write_frame(S& stream, std::span<const uint8_t> payload);
// Queues one frame whole at once where the stream's send window has room and the payload is
// within MAX_FRAME_SIZE (the same bytes as write_frame); false, with nothing queued, otherwise.
bool try_write_frame(quic::SendStream& stream, std::span<const uint8_t> payload);
// Reads one frame; nothing when the stream ended (or was reset) before a frame's length was
// complete. Errors "read length failed: {}", "frame too large: {} bytes (max {})", "read payload
// failed: {}".
template <ByteReader S>
async::Task<NetResult<std::optional<Payload>>> read_frame(S& stream);

// The opener's type byte ("failed to write stream type: {}").
template <ByteWriter S>
async::Task<NetResult<>> write_stream_type(S& stream, StreamType type);
// The acceptor's read of it ("failed to read stream type: {}", "unknown stream type: 0x{:02x}").
template <ByteReader S>
async::Task<NetResult<StreamType>> read_stream_type(S& stream);

extern template async::Task<NetResult<>> write_frame(quic::SendStream&, std::span<const uint8_t>);
extern template async::Task<NetResult<>> write_frame(Duplex&, std::span<const uint8_t>);
extern template async::Task<NetResult<std::optional<Payload>>> read_frame(quic::RecvStream&);
extern template async::Task<NetResult<std::optional<Payload>>> read_frame(Duplex&);
extern template async::Task<NetResult<>> write_stream_type(quic::SendStream&, StreamType);
extern template async::Task<NetResult<>> write_stream_type(Duplex&, StreamType);
extern template async::Task<NetResult<StreamType>> read_stream_type(quic::RecvStream&);
extern template async::Task<NetResult<StreamType>> read_stream_type(Duplex&);

struct AcceptedBidi {
    StreamType type;
    quic::SendStream send;
    quic::RecvStream recv;
};

struct AcceptedUni {
    StreamType type;
    quic::RecvStream recv;
};

// Opens a stream (waiting for the peer's stream limit) and writes its type byte.
quic::Task<NetResult<quic::BidiStream>> open_bidi(quic::Connection connection, StreamType type);
quic::Task<NetResult<quic::SendStream>> open_uni(quic::Connection connection, StreamType type);
// Accepts the peer's next stream and reads its type byte (the type is not compared).
quic::Task<NetResult<AcceptedBidi>> accept_bidi(quic::Connection connection);
quic::Task<NetResult<AcceptedUni>> accept_uni(quic::Connection connection);

}  // namespace vz::network
