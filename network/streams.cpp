/*
 * Puts typed streams and length-prefixed frames on top of raw byte streams. The opening side sends
 * the type byte before it hands the stream out, and the accepting side takes that byte off first,
 * so both then stand at a frame boundary. From there write_frame and read_frame mirror each other.
 * Nothing is remembered between calls: the position in the stream is the only link, so bytes must
 * be read in the order they were written.
 */
#include "network/streams.hpp"

#include <fmt/format.h>

namespace vz::network {

namespace {

std::unexpected<NetworkError> stream_error(std::string text) {
    return std::unexpected(NetworkError::stream_error(std::move(text)));
}

}  // namespace

// Without a default label the compiler can warn when a new enumerator has no case. The text after
// the switch serves values cast from outside the enum.
std::string_view to_string(StreamType type) {
    switch (type) {
        case StreamType::Control:
            return "Control";
        case StreamType::Video:
            return "Video";
        case StreamType::Input:
            return "Input";
        case StreamType::Cursor:
            return "Cursor";
        case StreamType::FileTransfer:
            return "FileTransfer";
        case StreamType::Clipboard:
            return "Clipboard";
        case StreamType::Audio:
            return "Audio";
        case StreamType::Feedback:
            return "Feedback";
    }
    return "Unknown";
}

std::optional<StreamType> stream_type_from_byte(uint8_t byte) {
    // The bounds are Control (1) and Feedback (8). The range has to grow with the enum, or a new
    // type is refused on arrival; 0 is no type.
    if (byte >= 1 && byte <= 8) return static_cast<StreamType>(byte);
    return std::nullopt;
}

// The frame goes out in two awaited writes, so a second writer on the same stream could slip its
// bytes between length and payload; callers must finish one frame before starting the next. After
// a failed write the peer may hold part of a frame, and the stream can't carry further frames.
template <ByteWriter S>
async::Task<NetResult<>> write_frame(S& stream, std::span<const uint8_t> payload) {
    if (payload.size() > MAX_FRAME_SIZE)
        co_return stream_error(
            fmt::format("frame too large: {} bytes (max {})", payload.size(), MAX_FRAME_SIZE));
    // The size check above makes this narrowing lossless.
    const auto len = static_cast<uint32_t>(payload.size());
    // Most significant byte first: a payload of 300 bytes gives 00 00 01 2C. The array lives in
    // the coroutine frame, so it stays valid while the write is suspended.
    const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    std::span<const uint8_t> head(header, 4);
    auto wrote_length = co_await byte_io::write_all(stream, head);
    if (!wrote_length)
        co_return stream_error("write length failed: " + wrote_length.error().message);
    // An empty payload is a legal frame of four zero bytes, which read_frame returns as an empty
    // buffer.
    if (!payload.empty()) {
        auto wrote_payload = co_await byte_io::write_all(stream, payload);
        if (!wrote_payload)
            co_return stream_error("write payload failed: " + wrote_payload.error().message);
    }
    co_return NetResult<>{};
}

bool try_write_frame(quic::SendStream& stream, std::span<const uint8_t> payload) {
    // Unlike write_frame, this refuses an empty payload, so false doesn't always mean that the
    // send window is full.
    if (payload.empty() || payload.size() > MAX_FRAME_SIZE) return false;
    const auto len = static_cast<uint32_t>(payload.size());
    const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    // Length and payload go in one call, so that the stream takes or refuses them together and no
    // lone header is left behind.
    return stream.try_write({std::span<const uint8_t>(header, 4), payload});
}

template <ByteReader S>
async::Task<NetResult<std::optional<Payload>>> read_frame(S& stream) {
    uint8_t header[4];
    std::span<uint8_t> head(header, 4);
    auto got_length = co_await byte_io::read_exact(stream, head);
    if (!got_length) {
        // The stream ended (or was reset) before a whole length arrived: a clean end.
        if (byte_io::is_end(got_length.error())) co_return std::optional<Payload>{};
        co_return stream_error("read length failed: " + got_length.error().message);
    }
    // Each byte is widened to 32 unsigned bits before the shift; as a promoted int, a first byte
    // of 0x80 or more would be shifted into the sign bit.
    const uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    // The length comes from the peer, so it is checked before the allocation below: one frame can
    // claim at most 16 MiB.
    if (len > MAX_FRAME_SIZE)
        co_return stream_error(
            fmt::format("frame too large: {} bytes (max {})", len, MAX_FRAME_SIZE));
    auto buf = std::make_shared<std::vector<uint8_t>>(len);
    if (len > 0) {
        std::span<uint8_t> body(*buf);
        auto got_payload = co_await byte_io::read_exact(stream, body);
        // Once a length has arrived its payload is owed, so an end of stream here is an error and
        // not the empty optional of a clean end.
        if (!got_payload)
            co_return stream_error("read payload failed: " + got_payload.error().message);
    }
    co_return std::optional<Payload>(std::move(buf));
}

template <ByteWriter S>
async::Task<NetResult<>> write_stream_type(S& stream, StreamType type) {
    const uint8_t byte = static_cast<uint8_t>(type);
    std::span<const uint8_t> data(&byte, 1);
    auto wrote = co_await byte_io::write_all(stream, data);
    if (!wrote) co_return stream_error("failed to write stream type: " + wrote.error().message);
    co_return NetResult<>{};
}

template <ByteReader S>
async::Task<NetResult<StreamType>> read_stream_type(S& stream) {
    uint8_t byte = 0;
    std::span<uint8_t> data(&byte, 1);
    auto got = co_await byte_io::read_exact(stream, data);
    // The type byte is mandatory, so a stream that ends before it is an error here, where
    // read_frame would report a clean end.
    if (!got) co_return stream_error("failed to read stream type: " + got.error().message);
    auto type = stream_type_from_byte(byte);
    if (!type) co_return stream_error(fmt::format("unknown stream type: 0x{:02x}", byte));
    co_return *type;
}

// These match the extern template declarations in the header. The template bodies are visible only
// here, so another stream type needs a line in both places or it fails to link.
template async::Task<NetResult<>> write_frame(quic::SendStream&, std::span<const uint8_t>);
template async::Task<NetResult<>> write_frame(Duplex&, std::span<const uint8_t>);
template async::Task<NetResult<std::optional<Payload>>> read_frame(quic::RecvStream&);
template async::Task<NetResult<std::optional<Payload>>> read_frame(Duplex&);
template async::Task<NetResult<>> write_stream_type(quic::SendStream&, StreamType);
template async::Task<NetResult<>> write_stream_type(Duplex&, StreamType);
template async::Task<NetResult<StreamType>> read_stream_type(quic::RecvStream&);
template async::Task<NetResult<StreamType>> read_stream_type(Duplex&);

quic::Task<NetResult<quic::BidiStream>> open_bidi(quic::Connection connection, StreamType type) {
    auto opened = co_await connection.open_bidi();
    if (!opened) co_return stream_error("open bidi failed: " + opened.error().text());
    // In QUIC the peer learns of a stream from its first data, so this byte also makes the stream
    // visible to accept_bidi before any frame is sent.
    auto typed = co_await write_stream_type(opened->send, type);
    if (!typed) co_return std::unexpected(typed.error());
    co_return std::move(*opened);
}

quic::Task<NetResult<quic::SendStream>> open_uni(quic::Connection connection, StreamType type) {
    auto opened = co_await connection.open_uni();
    if (!opened) co_return stream_error("open uni failed: " + opened.error().text());
    auto typed = co_await write_stream_type(*opened, type);
    if (!typed) co_return std::unexpected(typed.error());
    co_return std::move(*opened);
}

quic::Task<NetResult<AcceptedBidi>> accept_bidi(quic::Connection connection) {
    auto accepted = co_await connection.accept_bidi();
    if (!accepted) co_return stream_error("accept bidi failed: " + accepted.error().text());
    // The call doesn't return until the type byte is in, so a peer that opens a stream and stays
    // silent holds it up here.
    auto type = co_await read_stream_type(accepted->recv);
    if (!type) co_return std::unexpected(type.error());
    co_return AcceptedBidi{*type, std::move(accepted->send), std::move(accepted->recv)};
}

quic::Task<NetResult<AcceptedUni>> accept_uni(quic::Connection connection) {
    auto accepted = co_await connection.accept_uni();
    if (!accepted) co_return stream_error("accept uni failed: " + accepted.error().text());
    auto type = co_await read_stream_type(*accepted);
    if (!type) co_return std::unexpected(type.error());
    co_return AcceptedUni{*type, std::move(*accepted)};
}

}  // namespace vz::network
