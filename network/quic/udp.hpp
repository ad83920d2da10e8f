#pragma once
// Datagram I/O behind the QUIC engine: batched receive and (where the system offers it)
// segmentation offload on send. udp_linux.cpp implements it on Linux, windows/udp_windows.cpp
// on Windows.
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace vz::network::quic::udp {

using Socket = boost::asio::ip::udp::socket;
using Native = Socket::native_handle_type;
using Address = boost::asio::ip::udp::endpoint;

// Enlarges the socket buffers (best effort) and reports whether segmentation offload works.
bool tune_socket(Native fd, bool want_gso);

// Sends `len` bytes as datagrams of `segment` bytes (the last one may be shorter) to `to`.
// With `gso` the system splits them; otherwise one call per datagram. A full send buffer is
// waited out briefly; what still cannot go is dropped (QUIC recovers it as a loss).
std::error_code send(Native fd, const Address& to, const uint8_t* data, size_t len,
                     size_t segment, bool gso);

// Receives a batch of datagrams without blocking. Where the system coalesces datagrams of one
// sender (UDP GRO), they are split again here.
class Receiver {
public:
    static constexpr size_t kBatch = 16;
    static constexpr size_t kSlot = 65536;
    static constexpr size_t kMaxDatagrams = 1024;

    Receiver();
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Receives what is waiting; count() is 0 when nothing was. Errors are socket errors.
    std::error_code receive(Native fd);
    // Asks the system to coalesce incoming datagrams (best effort).
    static void enable_gro(Native fd);

    size_t count() const { return count_; }
    const uint8_t* data(size_t i) const { return items_[i].data; }
    size_t size(size_t i) const { return items_[i].size; }
    const Address& from(size_t i) const { return from_[items_[i].slot]; }

private:
    struct Item {
        const uint8_t* data;
        size_t size;
        size_t slot;
    };
    std::unique_ptr<uint8_t[]> buf_;
    Address from_[kBatch];
    std::unique_ptr<Item[]> items_;
    size_t count_ = 0;
    struct Native_;
    std::unique_ptr<Native_> n_;
};

}  // namespace vz::network::quic::udp
