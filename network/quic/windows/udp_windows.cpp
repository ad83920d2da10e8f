// Datagram I/O on Windows: Winsock, one datagram per call (no segmentation offload).
#include "network/quic/udp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace vz::network::quic::udp {

// The result is false whatever the option calls return. Their failures are ignored, since a socket
// left with smaller buffers still works.
bool tune_socket(Native fd, bool) {
    int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    // An ICMP "port unreachable" must not make later receives fail.
    BOOL off = FALSE;
    DWORD bytes = 0;
    ::WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    return false;
}

std::error_code send(Native fd, const Address& to, const uint8_t* data, size_t len, size_t segment,
                     bool) {
    // Segment 0 means one datagram for everything. With len 3000 and segment 1200 the loop sends
    // 1200, 1200 and 600 bytes; with len 0 it sends nothing.
    if (segment == 0) segment = len;
    for (size_t off = 0; off < len; off += segment) {
        size_t n = std::min(segment, len - off);
        for (int attempt = 0;; ++attempt) {
            int r = ::sendto(fd, reinterpret_cast<const char*>(data + off), static_cast<int>(n), 0,
                             to.data(), static_cast<int>(to.size()));
            if (r != SOCKET_ERROR) break;
            int e = ::WSAGetLastError();
            // A full send buffer is waited for up to three times, 5 ms each. The fourth refusal
            // gives this datagram up and the outer loop goes on with the next one.
            if (e == WSAEWOULDBLOCK && attempt < 3) {
                WSAPOLLFD p{fd, POLLWRNORM, 0};
                ::WSAPoll(&p, 1, 5);
                continue;
            }
            if (e == WSAEWOULDBLOCK || e == WSAENOBUFS) break;  // dropped; QUIC recovers it
            return {e, std::system_category()};
        }
    }
    return {};
}

// Empty, but it must be a complete type before the constructor below can create one.
struct Receiver::Native_ {};

Receiver::Receiver()
    : buf_(new uint8_t[kBatch * kSlot]), items_(new Item[kMaxDatagrams]), n_(std::make_unique<Native_>()) {}

Receiver::~Receiver() = default;

void Receiver::enable_gro(Native) {}  // Winsock offers no UDP receive coalescing here

std::error_code Receiver::receive(Native fd) {
    count_ = 0;
    while (count_ < kBatch) {
        // A skipped datagram leaves count_ unchanged, so the next one reuses this slot. Items
        // point into buf_, so they hold only until the next call overwrites it.
        size_t slot = count_;
        int fromlen = static_cast<int>(from_[slot].capacity());
        uint8_t* base = buf_.get() + slot * kSlot;
        int r = ::recvfrom(fd, reinterpret_cast<char*>(base), static_cast<int>(kSlot), 0, from_[slot].data(),
                           &fromlen);
        if (r == SOCKET_ERROR) {
            int e = ::WSAGetLastError();
            if (e == WSAEWOULDBLOCK) return {};
            if (e == WSAEMSGSIZE || e == WSAECONNRESET) continue;  // oversize or ICMP: skip
            // Datagrams already taken are delivered first; an error that lasts comes up again on
            // the next call.
            if (count_ > 0) return {};
            return {e, std::system_category()};
        }
        from_[slot].resize(static_cast<size_t>(fromlen));
        items_[count_++] = {base, static_cast<size_t>(r), slot};
    }
    return {};
}

}  // namespace vz::network::quic::udp
