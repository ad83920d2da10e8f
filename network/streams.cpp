#include "network/streams.hpp"

#include <fmt/format.h>

namespace vz::network {

namespace {

std::unexpected<NetworkError> stream_error(std::string text) {
    return std::unexpected(NetworkError::stream_error(std::move(text)));
}

}  // namespace

std::string_view to_string(StreamType type) {
    switch (type) {
        case StreamType::Control: return "Control";
        case StreamType::Video: return "Video";
        case StreamType::Input: return "Input";
        case StreamType::Cursor: return "Cursor";
        case StreamType::FileTransfer: return "FileTransfer";
        case StreamType::Clipboard: return "Clipboard";
        case StreamType::Audio: return "Audio";
        case StreamType::Feedback: return "Feedback";
    }
    return "Unknown";
}

std::optional<StreamType> stream_type_from_byte(uint8_t byte) {
    if (byte >= 1 && byte <= 8) return static_cast<StreamType>(byte);
    return std::nullopt;
}

quic::Task<NetResult<quic::SendStream>> write_stream_type(quic::SendStream send, StreamType type) {
    const uint8_t byte = static_cast<uint8_t>(type);
    std::span<const uint8_t> data(&byte, 1);
    auto r = co_await send.write(data);
    if (!r) co_return stream_error("failed to write stream type: " + r.error().text());
    co_return std::move(send);
}

quic::Task<NetResult<std::pair<quic::RecvStream, StreamType>>> read_stream_type(quic::RecvStream recv) {
    uint8_t byte = 0;
    std::span<uint8_t> data(&byte, 1);
    auto r = co_await recv.read_exact(data, nullptr);
    if (!r) co_return stream_error("failed to read stream type: " + r.error().text());
    auto type = stream_type_from_byte(byte);
    if (!type) co_return stream_error(fmt::format("unknown stream type: 0x{:02x}", byte));
    co_return std::pair<quic::RecvStream, StreamType>(std::move(recv), *type);
}

quic::Task<NetResult<quic::BidiStream>> open_bidi(quic::Connection connection, StreamType type) {
    auto opened = co_await connection.open_bidi();
    if (!opened) co_return stream_error("open bidi failed: " + opened.error().text());
    quic::RecvStream recv = std::move(opened->recv);
    auto send = co_await write_stream_type(std::move(opened->send), type);
    if (!send) co_return std::unexpected(send.error());
    co_return quic::BidiStream{std::move(*send), std::move(recv)};
}

quic::Task<NetResult<quic::SendStream>> open_uni(quic::Connection connection, StreamType type) {
    auto opened = co_await connection.open_uni();
    if (!opened) co_return stream_error("open uni failed: " + opened.error().text());
    auto send = co_await write_stream_type(std::move(*opened), type);
    if (!send) co_return std::unexpected(send.error());
    co_return std::move(*send);
}

quic::Task<NetResult<AcceptedBidi>> accept_bidi(quic::Connection connection) {
    auto accepted = co_await connection.accept_bidi();
    if (!accepted) co_return stream_error("accept bidi failed: " + accepted.error().text());
    quic::SendStream send = std::move(accepted->send);
    auto typed = co_await read_stream_type(std::move(accepted->recv));
    if (!typed) co_return std::unexpected(typed.error());
    co_return AcceptedBidi{typed->second, std::move(send), std::move(typed->first)};
}

quic::Task<NetResult<AcceptedUni>> accept_uni(quic::Connection connection) {
    auto accepted = co_await connection.accept_uni();
    if (!accepted) co_return stream_error("accept uni failed: " + accepted.error().text());
    auto typed = co_await read_stream_type(std::move(*accepted));
    if (!typed) co_return std::unexpected(typed.error());
    co_return AcceptedUni{typed->second, std::move(typed->first)};
}

quic::Task<NetResult<>> write_frame(quic::SendStream& send, std::span<const uint8_t> payload) {
    if (payload.size() > MAX_FRAME_SIZE)
        co_return stream_error(fmt::format("frame too large: {} bytes (max {})", payload.size(), MAX_FRAME_SIZE));
    const auto len = static_cast<uint32_t>(payload.size());
    const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    std::span<const uint8_t> head(header, 4);
    auto r = co_await send.write(head);
    if (!r) co_return stream_error("write length failed: " + r.error().text());
    if (!payload.empty()) {
        auto w = co_await send.write(payload);
        if (!w) co_return stream_error("write payload failed: " + w.error().text());
    }
    co_return NetResult<>{};
}

quic::Task<NetResult<std::optional<Payload>>> read_frame(quic::RecvStream& recv) {
    uint8_t header[4];
    std::span<uint8_t> head(header, 4);
    size_t got = 0;
    auto r = co_await recv.read_exact(head, &got);
    if (!r) {
        auto kind = r.error().kind;
        // The stream ended (or was reset) before a whole length arrived: a clean end.
        if (kind == quic::Error::Kind::Finished || kind == quic::Error::Kind::Reset)
            co_return std::optional<Payload>{};
        co_return stream_error("read length failed: " + r.error().text());
    }
    const uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    if (len > MAX_FRAME_SIZE)
        co_return stream_error(fmt::format("frame too large: {} bytes (max {})", len, MAX_FRAME_SIZE));
    auto buf = std::make_shared<std::vector<uint8_t>>(len);
    if (len > 0) {
        std::span<uint8_t> body(*buf);
        auto p = co_await recv.read_exact(body, nullptr);
        if (!p) co_return stream_error("read payload failed: " + p.error().text());
    }
    co_return std::optional<Payload>(std::move(buf));
}

}  // namespace vz::network
