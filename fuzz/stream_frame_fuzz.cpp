// The peer's bytes on a session stream: the stream-type byte, then length-prefixed frames until
// the stream ends, each frame opened as a sealed message. The input is the whole stream. Every
// frame read is within the size bound and holds exactly the bytes that followed its length.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>

#include "crypto/transport.hpp"
#include "network/duplex.hpp"
#include "network/streams.hpp"

namespace asio = boost::asio;
using namespace vz;
using namespace vz::network;

namespace {

// One direction of bytes already received, then the peer's end of stream.
class ReceivedBytes final : public Duplex {
  public:
    explicit ReceivedBytes(std::span<const uint8_t> bytes) : rest_(bytes) {}

    async::Task<DuplexResult<>> write_all(std::span<const uint8_t>) override {
        co_return std::unexpected(DuplexError{DuplexError::Kind::Failed, "read only"});
    }
    async::Task<DuplexResult<>> read_exact(std::span<uint8_t> out) override {
        if (rest_.size() < out.size()) {
            rest_ = {};
            co_return std::unexpected(DuplexError{DuplexError::Kind::EndOfStream, "end of stream"});
        }
        std::memcpy(out.data(), rest_.data(), out.size());
        rest_ = rest_.subspan(out.size());
        co_return DuplexResult<>{};
    }
    void close() override {}

  private:
    std::span<const uint8_t> rest_;
};

// The reader sizes a frame's buffer from its length before the payload arrives (up to the
// frame bound); inputs that announce far more than they hold only slow the fuzzer down and are
// left out. A short shortfall still reaches the truncated payload, a length above the bound its
// refusal.
bool announces_far_more_than_it_holds(std::span<const uint8_t> bytes) {
    size_t offset = 1;
    while (offset + 4 <= bytes.size()) {
        const uint32_t len = (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
                             (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
        offset += 4;
        if (len > MAX_FRAME_SIZE) return false;
        if (len > bytes.size() - offset + 4096) return true;
        offset += len;
    }
    return false;
}

async::Task<> read_stream(std::span<const uint8_t> bytes) {
    ReceivedBytes received(bytes);
    Duplex& stream = received;
    auto type = co_await read_stream_type(stream);
    if (!type) co_return;
    if (static_cast<uint8_t>(*type) != bytes[0]) std::abort();
    crypto::Decryptor decryptor(std::array<uint8_t, 32>{7}, 0, 1);
    size_t offset = 1;
    while (true) {
        auto frame = co_await read_frame(stream);
        if (!frame || !*frame) co_return;
        const auto& payload = ***frame;
        if (payload.size() > MAX_FRAME_SIZE || offset + 4 + payload.size() > bytes.size() ||
            (!payload.empty() && std::memcmp(payload.data(), bytes.data() + offset + 4, payload.size()) != 0))
            std::abort();
        offset += 4 + payload.size();
        (void)decryptor.decrypt(payload);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (announces_far_more_than_it_holds(std::span<const uint8_t>(data, size))) return 0;
    asio::io_context io;
    auto task = read_stream(std::span<const uint8_t>(data, size));
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return 0;
}
