// The rendezvous server's request handling: a few signaling connections, each coming from one of
// a few source addresses, send their bytes (frames of requests: register, lookup, keep-alive,
// relay allocation, anything else) to a real server in this process through socket pairs (one
// server for each set of options, started for the input and stopped after it). Every
// connection's bytes are read and handled while all of them are still open (so that a host is
// connected while a viewer asks for it), then each end closes. What comes back on every
// connection is a stream of whole replies that decode; a registration's challenge carries a
// 32-byte key and nonce (no input can answer it: a registration needs the key's secret half, so
// these inputs never register a host); a registration names a valid connection
// ID, a lookup that finds a host carries its 32-byte key, an allocation two relay addresses; the
// server ends holding no connection and no more registrations or relay sessions than it allows,
// and once stopped nothing at all (so that the next input finds it as a fresh server would be).
//
// Input: an options byte, then per connection a source byte, a 16-bit big-endian length and that
// many bytes (the last connection takes whatever is left).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "network/signaling.hpp"
#include "network/signaling_codec.hpp"
#include "rendezvous/server.hpp"

namespace asio = boost::asio;
using namespace vz;
using namespace vz::network;

namespace {

constexpr size_t kMaxConnections = 4;

asio::ip::address source_address(uint8_t pick) {
    static const std::array<asio::ip::address, 4> kSources = {
        asio::ip::make_address("192.0.2.1"), asio::ip::make_address("192.0.2.2"),
        asio::ip::make_address("::ffff:192.0.2.1"), asio::ip::make_address("2001:db8::1")};
    return kSources[pick % kSources.size()];
}

rendezvous::ServerOptions options_from(uint8_t bits) {
    rendezvous::ServerOptions o;
    o.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.relay_port_low = 0;
    o.relay_port_high = 0;
    if (bits & 1) o.max_registrations = 2;
    if (bits & 2) o.public_ip = asio::ip::make_address("203.0.113.7");
    if (bits & 4) o.max_relay_sessions = o.max_relay_per_host = o.max_relay_per_ip = 1;
    if (bits & 8) o.register_limit = o.lookup_limit = o.alloc_limit = 2;
    return o;
}

template <class M>
M decoded(std::span<const uint8_t> body) {
    auto m = decode_message<M>(body);
    if (!m) std::abort();
    return *m;
}

// The server's side of one connection as its peer reads it: whole frames, each a reply the
// server sends.
void check_replies(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        if (bytes.size() - off < 5) std::abort();
        const uint8_t tag = bytes[off];
        const uint32_t len = (uint32_t{bytes[off + 1]} << 24) | (uint32_t{bytes[off + 2]} << 16) |
                             (uint32_t{bytes[off + 3]} << 8) | uint32_t{bytes[off + 4]};
        off += 5;
        if (len > bytes.size() - off) std::abort();
        std::span<const uint8_t> body(bytes.data() + off, len);
        off += len;
        switch (tag) {
            case RegisterResponse::kTag: {
                auto r = decoded<RegisterResponse>(body);
                if (r.success != rendezvous::valid_connection_id(r.assigned_id)) std::abort();
                if (r.success == !r.error_message.empty()) std::abort();
                break;
            }
            case PeerLookupResponse::kTag: {
                auto r = decoded<PeerLookupResponse>(body);
                if (r.found && (r.peer_public_key.size() != 32 ||
                                !parse_ip_address(r.peer_public_address) || !r.error_message.empty()))
                    std::abort();
                if (!r.found && r.error_message.empty()) std::abort();
                break;
            }
            case RelayAllocResponse::kTag: {
                auto r = decoded<RelayAllocResponse>(body);
                if (r.success && (r.session_id.empty() || !parse_socket_address(r.host_relay_addr) ||
                                  !parse_socket_address(r.viewer_relay_addr)))
                    std::abort();
                if (!r.success && r.error_message.empty()) std::abort();
                break;
            }
            case RegisterChallenge::kTag: {
                auto r = decoded<RegisterChallenge>(body);
                if (r.server_key.size() != 32 || r.nonce.size() != 32) std::abort();
                break;
            }
            case RelayConnect::kTag: {
                auto r = decoded<RelayConnect>(body);
                if (r.session_id.empty() || !parse_socket_address(r.relay_addr)) std::abort();
                break;
            }
            default:
                std::abort();
        }
    }
}

// Everything the server has written to the peer's end, up to the server's end of stream.
std::vector<uint8_t> read_all(int fd) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // The server's end, closed with some of the peer's bytes unread, resets once all it
        // wrote has been read.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
        if (n < 0) std::abort();
        out.insert(out.end(), buf, buf + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger inputs could fill a socket buffer before anything reads it.
    if (size == 0 || size > 16384) return 0;
    const rendezvous::ServerOptions options = options_from(data[0]);

    struct Peer {
        asio::ip::address source;
        std::span<const uint8_t> sent;
        int fds[2] = {-1, -1};
    };
    std::vector<Peer> peers;
    size_t off = 1;
    while (off < size && peers.size() < kMaxConnections) {
        Peer p;
        p.source = source_address(data[off++]);
        size_t len = size - off;
        if (peers.size() + 1 < kMaxConnections && len >= 2) {
            len = std::min<size_t>((size_t{data[off]} << 8) | data[off + 1], len - 2);
            off += 2;
        }
        p.sent = std::span<const uint8_t>(data + off, len);
        off += len;
        peers.push_back(p);
    }

    // One event loop for all inputs and one server for each set of options: making a server
    // costs more than most inputs do, and a stopped server keeps nothing of what it served.
    static asio::io_context io;
    static std::array<std::unique_ptr<rendezvous::RendezvousServer>, 16> servers;
    io.restart();
    {
        auto& made = servers[data[0] & 15];
        if (!made) made = std::make_unique<rendezvous::RendezvousServer>(io, options);
        rendezvous::RendezvousServer& server = *made;
        if (!server.start()) std::abort();
        for (auto& p : peers) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.fds) != 0) std::abort();
            size_t done = 0;
            while (done < p.sent.size()) {
                ssize_t n = ::write(p.fds[1], p.sent.data() + done, p.sent.size() - done);
                if (n <= 0) std::abort();
                done += static_cast<size_t>(n);
            }
            asio::ip::tcp::socket socket(io);
            socket.assign(asio::ip::tcp::v4(), p.fds[0]);
            server.serve(std::move(socket), p.source, asio::ip::make_address("127.0.0.1"),
                         "fuzz peer");
        }
        // Every request on every connection is handled while all are open...
        while (io.poll() > 0) {
        }
        // ... then each peer ends its side and the server its own.
        for (auto& p : peers) ::shutdown(p.fds[1], SHUT_WR);
        while (server.connection_count() > 0) io.run_one();

        if (server.registration_count() > options.max_registrations) std::abort();
        if (server.relay().session_count() > options.max_relay_sessions) std::abort();
        server.stop();
        io.run();
        if (server.connection_count() != 0 || server.registration_count() != 0 ||
            server.relay().session_count() != 0)
            std::abort();
    }
    for (auto& p : peers) {
        check_replies(read_all(p.fds[1]));
        ::close(p.fds[1]);
    }
    return 0;
}
