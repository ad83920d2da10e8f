#include "network/duplex.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vz::network {

std::string ConnectionError::text() const {
    return (kind_ == Kind::ConnectionFailed ? "connection failed: " : "stream error: ") + message_;
}

// ---------------------------------------------------------------------------------------------
// In-memory pair

namespace {

using Chunk = std::vector<uint8_t>;

class MemoryDuplex final : public Duplex {
  public:
    MemoryDuplex(async::Sender<Chunk> tx, async::Receiver<Chunk> rx)
        : tx_(std::move(tx)), rx_(std::move(rx)) {}
    ~MemoryDuplex() override { close(); }

    async::Task<DuplexResult<>> write_all(std::span<const uint8_t> bytes) override {
        if (released_)
            co_return std::unexpected(DuplexError{DuplexError::Kind::Failed, "stream released"});
        if (bytes.empty()) co_return DuplexResult<>{};
        if (tx_.try_send(Chunk(bytes.begin(), bytes.end())) != async::SendStatus::Ok)
            co_return std::unexpected(
                DuplexError{DuplexError::Kind::Failed, "peer stopped reading"});
        co_return DuplexResult<>{};
    }

    async::Task<DuplexResult<>> read_exact(std::span<uint8_t> out) override {
        size_t filled = 0;
        while (filled < out.size()) {
            if (released_)
                co_return std::unexpected(
                    DuplexError{DuplexError::Kind::Failed, "stream released"});
            if (offset_ == pending_.size()) {
                auto chunk = co_await rx_.recv();
                if (!chunk) {
                    if (rx_.is_closed())
                        co_return std::unexpected(DuplexError{
                            DuplexError::Kind::EndOfStream,
                            fmt::format("stream ended after {} of {} bytes", filled, out.size())});
                    co_return std::unexpected(
                        DuplexError{DuplexError::Kind::Failed, "read cancelled"});
                }
                pending_ = std::move(*chunk);
                offset_ = 0;
                continue;
            }
            size_t take = std::min(pending_.size() - offset_, out.size() - filled);
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), take,
                        out.begin() + static_cast<std::ptrdiff_t>(filled));
            offset_ += take;
            filled += take;
        }
        co_return DuplexResult<>{};
    }

    void close() override {
        released_ = true;
        tx_ = async::Sender<Chunk>();  // the last sender: the peer reads the end of the stream
        rx_.close();
    }

  private:
    async::Sender<Chunk> tx_;
    async::Receiver<Chunk> rx_;
    Chunk pending_;      // the chunk being read
    size_t offset_ = 0;  // how much of it has been read
    bool released_ = false;
};

}  // namespace

std::pair<std::unique_ptr<Duplex>, std::unique_ptr<Duplex>> make_memory_duplex() {
    auto [a_tx, b_rx] = async::make_channel<Chunk>(0);
    auto [b_tx, a_rx] = async::make_channel<Chunk>(0);
    return {std::make_unique<MemoryDuplex>(std::move(a_tx), std::move(a_rx)),
            std::make_unique<MemoryDuplex>(std::move(b_tx), std::move(b_rx))};
}

// ---------------------------------------------------------------------------------------------
// Frames

namespace duplex {

std::string_view stream_type_name(uint8_t type) {
    static constexpr std::string_view names[] = {"",          "Control", "Video",
                                                 "Input",     "Cursor",  "FileTransfer",
                                                 "Clipboard", "Audio",   "Feedback"};
    return type < std::size(names) ? names[type] : std::string_view();
}

async::Task<ConnectionResult<>> write_frame(Duplex& stream, std::span<const uint8_t> payload) {
    const auto len = static_cast<uint32_t>(payload.size());
    const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    auto wrote_length = co_await stream.write_all(header);
    if (!wrote_length)
        co_return std::unexpected(
            ConnectionError::stream_error("write length failed: " + wrote_length.error().message));
    auto wrote_payload = co_await stream.write_all(payload);
    if (!wrote_payload)
        co_return std::unexpected(ConnectionError::stream_error("write payload failed: " +
                                                                wrote_payload.error().message));
    co_return ConnectionResult<>{};
}

async::Task<ConnectionResult<std::optional<std::vector<uint8_t>>>> read_frame(Duplex& stream) {
    uint8_t header[4];
    auto got_length = co_await stream.read_exact(header);
    if (!got_length) {
        if (got_length.error().kind != DuplexError::Kind::Failed)
            co_return std::optional<std::vector<uint8_t>>();  // a clean end between frames
        co_return std::unexpected(
            ConnectionError::stream_error("read length failed: " + got_length.error().message));
    }
    uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                   (uint32_t{header[2]} << 8) | header[3];
    if (len > kMaxFrameSize)
        co_return std::unexpected(ConnectionError::stream_error(
            fmt::format("frame too large: {} bytes (max {})", len, kMaxFrameSize)));
    std::vector<uint8_t> payload(len);
    auto got_payload = co_await stream.read_exact(payload);
    if (!got_payload)
        co_return std::unexpected(
            ConnectionError::stream_error("read payload failed: " + got_payload.error().message));
    co_return std::optional<std::vector<uint8_t>>(std::move(payload));
}

async::Task<ConnectionResult<>> write_stream_type(Duplex& stream, uint8_t type) {
    const uint8_t byte[1] = {type};
    auto wrote = co_await stream.write_all(byte);
    if (!wrote)
        co_return std::unexpected(
            ConnectionError::stream_error("failed to write stream type: " + wrote.error().message));
    co_return ConnectionResult<>{};
}

async::Task<ConnectionResult<uint8_t>> read_stream_type(Duplex& stream) {
    uint8_t byte[1] = {0};
    auto got = co_await stream.read_exact(byte);
    if (!got)
        co_return std::unexpected(
            ConnectionError::stream_error("failed to read stream type: " + got.error().message));
    if (stream_type_name(byte[0]).empty())
        co_return std::unexpected(
            ConnectionError::stream_error(fmt::format("unknown stream type: 0x{:02x}", byte[0])));
    co_return byte[0];
}

}  // namespace duplex

}  // namespace vz::network
