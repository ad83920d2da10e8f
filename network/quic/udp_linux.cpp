/*
 * Sends and receives UDP datagrams in batches with Linux socket calls. On the way out, a buffer
 * goes to the kernel whole with a segment size attached, or is cut here into one call per
 * datagram. On the way in, one recvmmsg call fills a fixed slot per message, and coalesced
 * messages are then split into items that point into those slots. The received data therefore
 * lasts until the next receive on the same Receiver.
 */
#include "network/quic/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vz::network::quic::udp {

// Failures to enlarge the buffers are ignored, as the socket still works with smaller ones. The
// result speaks for segmentation offload alone and is false without a probe when want_gso is
// false.
bool tune_socket(Native fd, bool want_gso) {
    int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (!want_gso) return false;
    // The option is accepted when the kernel supports segmentation offload for UDP.
    int seg = 0;
    socklen_t len = sizeof seg;
    return ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &len) == 0;
}

namespace {

// Makes one sendmsg call, retried as needed, and returns -1 with errno set for the caller to read.
// With gso and len above segment, a control message tells the kernel where to cut: 3000 bytes with
// segment 1200 leave as 1200, 1200 and 600. The segment size travels as 16 bits, so it must not
// exceed 65535.
ssize_t send_one(Native fd, const Address& to, const uint8_t* data, size_t len, size_t segment,
                 bool gso) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    if (gso && len > segment) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    // A full buffer is waited on up to three times, 5 ms each, so about 15 ms at most before
    // giving up. Interrupted calls are retried without limit, but they also advance attempt and so
    // use up those waits.
    for (int attempt = 0;; ++attempt) {
        ssize_t n = ::sendmsg(fd, &msg, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && attempt < 3) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
            continue;
        }
        return -1;
    }
}

}  // namespace

std::error_code send(Native fd, const Address& to, const uint8_t* data, size_t len,
                     size_t segment, bool gso) {
    // Zero means "send as one datagram".
    if (segment == 0) segment = len;
    if (gso || len <= segment) {
        if (send_one(fd, to, data, len, segment, gso) < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return {};  // dropped
            return {e, std::system_category()};
        }
        return {};
    }
    // For len 3000 and segment 1200 the offsets are 0, 1200 and 2400, and the last datagram has
    // 600 bytes. A datagram dropped for lack of buffer space doesn't stop the ones after it, while
    // other errors end the loop.
    for (size_t off = 0; off < len; off += segment) {
        size_t n = std::min(segment, len - off);
        if (send_one(fd, to, data + off, n, n, false) < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) continue;
            return {e, std::system_category()};
        }
    }
    return {};
}

// Per-message kernel structures, kept between calls so that receiving needs no allocation. Each
// control area has room for one int, the segment size reported by UDP_GRO.
struct Receiver::Native_ {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
};

Receiver::Receiver()
    : buf_(new uint8_t[kBatch * kSlot]), items_(new Item[kMaxDatagrams]), n_(std::make_unique<Native_>()) {
    std::memset(n_.get(), 0, sizeof(Native_));
}

Receiver::~Receiver() = default;

void Receiver::enable_gro(Native fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

std::error_code Receiver::receive(Native fd) {
    count_ = 0;
    // The headers are rebuilt for each call because the kernel overwrites the name length, control
    // length and flags with what it actually delivered. Sender addresses are written straight into
    // from_, so the full capacity is offered here and trimmed to the real length afterwards.
    for (size_t i = 0; i < kBatch; ++i) {
        n_->iovs[i] = {buf_.get() + i * kSlot, kSlot};
        msghdr& h = n_->msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_iov = &n_->iovs[i];
        h.msg_iovlen = 1;
        h.msg_name = from_[i].data();
        h.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
        h.msg_control = n_->control[i];
        h.msg_controllen = sizeof n_->control[i];
    }
    for (;;) {
        int n = ::recvmmsg(fd, n_->msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            for (int i = 0; i < n; ++i) {
                msghdr& h = n_->msgs[i].msg_hdr;
                if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
                from_[i].resize(h.msg_namelen);
                size_t len = n_->msgs[i].msg_len;
                // Without a GRO message the whole payload is one datagram. With len 3000 and a
                // reported size of 1200, the loop below yields items of 1200, 1200 and 600 bytes
                // that share slot i and thus one sender.
                size_t seg = len;
                for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
                    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
                        int v = 0;
                        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
                        if (v > 0) seg = static_cast<size_t>(v);
                    }
                }
                const uint8_t* base = buf_.get() + static_cast<size_t>(i) * kSlot;
                // Datagrams beyond kMaxDatagrams are discarded, which keeps writes inside items_.
                // An empty datagram produces no item.
                for (size_t off = 0; off < len && count_ < kMaxDatagrams; off += seg)
                    items_[count_++] = {base + off, std::min(seg, len - off), static_cast<size_t>(i)};
            }
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        // ICMP errors (port unreachable) surface here on some systems: not fatal for UDP.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return {errno, std::system_category()};
    }
}

}  // namespace vz::network::quic::udp
