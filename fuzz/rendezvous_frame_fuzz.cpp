// The bytes of a rendezvous connection as one side receives them: frames of a tag byte, a length
// and a body, read through the connection's buffer until the peer's end of stream; each body is
// decoded as the message its tag names. The first input byte picks the side (the server reads
// with its request bound, a client with the protocol's) and the read buffer's size; the rest is
// the stream, sent through a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>

#include "network/signaling.hpp"
#include "network/signaling_codec.hpp"

namespace asio = boost::asio;
using namespace vz;
using namespace vz::network;

namespace {

// The server's bound on a request body (rendezvous/server.hpp).
constexpr std::uint32_t kServerMaxBody = 4096;

template <class M>
void check(std::span<const uint8_t> body) {
    auto m = decode_message<M>(body);
    if (!m) return;
    auto again = decode_message<M>(encode_message(*m));
    if (!again || !(*again == *m)) std::abort();
}

// Decodes the body as the message whose tag the frame carries; tags of no message are skipped.
template <class... M>
void decode_by_tag(const SignalingFrame& frame) {
    ((frame.tag == M::kTag ? check<M>(frame.body) : void()), ...);
}

void decode_body(const SignalingFrame& frame) {
    decode_by_tag<RegisterRequest, RegisterResponse, RegisterChallenge, RegisterProof,
                  PeerLookupRequest, PeerLookupResponse, KeepAlive, RelayAllocRequest,
                  RelayAllocResponse, RelayConnect>(frame);
}

// The reader sizes a body's buffer from its length before the body arrives (up to its bound);
// inputs that announce far more than they hold only slow the fuzzer down and are left out. A
// short shortfall still reaches the truncated body, a length above the bound its refusal.
bool announces_far_more_than_it_holds(std::span<const uint8_t> sent, std::uint32_t max_body) {
    size_t offset = 0;
    while (offset + 5 <= sent.size()) {
        const std::uint32_t len = (std::uint32_t{sent[offset + 1]} << 24) |
                                  (std::uint32_t{sent[offset + 2]} << 16) |
                                  (std::uint32_t{sent[offset + 3]} << 8) | std::uint32_t{sent[offset + 4]};
        offset += 5;
        if (len > max_body) return false;
        if (len > sent.size() - offset + 4096) return true;
        offset += len;
    }
    return false;
}

async::Task<> read_frames(SignalingConnection& conn, std::uint32_t max_body,
                          std::span<const uint8_t> sent) {
    size_t offset = 0;
    while (true) {
        auto frame = co_await conn.read_frame(max_body);
        if (!frame) co_return;
        if (frame->body.size() > max_body || offset + 5 + frame->body.size() > sent.size() ||
            frame->tag != sent[offset] ||
            (!frame->body.empty() &&
             std::memcmp(frame->body.data(), sent.data() + offset + 5, frame->body.size()) != 0))
            std::abort();
        offset += 5 + frame->body.size();
        decode_body(*frame);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger inputs could fill the socket buffer before anything reads it.
    if (size == 0 || size > 65536) return 0;
    const bool server = (data[0] & 1) != 0;
    const size_t buffer_size = 16 + (data[0] >> 1) * 4;
    std::span<const uint8_t> sent(data + 1, size - 1);
    const std::uint32_t max_body = server ? kServerMaxBody : kMaxSignalingBody;
    if (announces_far_more_than_it_holds(sent, max_body)) return 0;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // The whole stream fits the socket buffer: it is sent before anything reads it.
    size_t off = 0;
    while (off < sent.size()) {
        ssize_t n = ::write(fds[1], sent.data() + off, sent.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    // One event loop for all inputs: making one is a good part of the cost of a run.
    static asio::io_context io;
    io.restart();
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    SignalingConnection conn(std::move(socket), buffer_size);
    auto task = read_frames(conn, max_body, sent);
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    conn.close();
    ::close(fds[1]);
    return 0;
}
