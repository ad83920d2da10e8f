/*
 * Provides a connected pair of in-process byte streams, built from two channels that run in
 * opposite directions. A write copies its bytes into one chunk and sends it without waiting; a
 * read drains chunks until its buffer is full, so write sizes and read sizes need not match.
 * Closing an end drops its sender, which the peer sees as the end of the stream once it has read
 * what was sent, and makes later reads and writes on that end fail.
 */
#include "network/duplex.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vz::network {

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
        // An empty write succeeds without sending a chunk, so it does not notice whether the peer
        // is still reading.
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
            // The current chunk is used up. With chunks of 5 and 3 bytes, a read of 2 takes 2, and
            // a following read of 4 takes the remaining 3, comes back here, and takes 1 from the
            // next chunk.
            if (offset_ == pending_.size()) {
                auto chunk = co_await rx_.recv();
                if (!chunk) {
                    // A missing chunk has two meanings: on a closed channel the stream has ended,
                    // otherwise the wait itself was cancelled.
                    if (rx_.is_closed())
                        co_return std::unexpected(DuplexError{
                            DuplexError::Kind::EndOfStream,
                            fmt::format("stream ended after {} of {} bytes", filled, out.size())});
                    co_return std::unexpected(
                        DuplexError{DuplexError::Kind::Failed, "read cancelled"});
                }
                pending_ = std::move(*chunk);
                offset_ = 0;
                // Goes through the released_ test again, since close() may have run during the
                // wait.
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
    // Each channel carries one direction, so the receivers cross over: what goes into a_tx comes
    // out of b_rx, which belongs to the other end.
    auto [a_tx, b_rx] = async::make_channel<Chunk>(0);
    auto [b_tx, a_rx] = async::make_channel<Chunk>(0);
    return {std::make_unique<MemoryDuplex>(std::move(a_tx), std::move(a_rx)),
            std::make_unique<MemoryDuplex>(std::move(b_tx), std::move(b_rx))};
}

}  // namespace vz::network
