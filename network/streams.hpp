#pragma once
// Typed streams and length-prefixed frames. The opener writes one StreamType byte first; after
// it, every message is a 4-byte big-endian length and that many payload bytes.
#include "network/config.hpp"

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

quic::Task<NetResult<quic::SendStream>> write_stream_type(quic::SendStream send, StreamType type);
quic::Task<NetResult<std::pair<quic::RecvStream, StreamType>>> read_stream_type(quic::RecvStream recv);

// Writes one frame. A payload above MAX_FRAME_SIZE is refused before anything is sent.
// The stream and the payload must outlive the call.
quic::Task<NetResult<>> write_frame(quic::SendStream& send, std::span<const uint8_t> payload);
// Reads one frame; nothing when the stream ended (or was reset) before a frame began.
quic::Task<NetResult<std::optional<Payload>>> read_frame(quic::RecvStream& recv);

}  // namespace vz::network
