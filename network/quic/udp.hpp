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

// Receives up to kBatch datagrams without blocking.
class Receiver {
public:
    static constexpr size_t kBatch = 32;
    static constexpr size_t kSlot = 2048;

    Receiver();
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Number of datagrams received (0 when none is waiting), or a socket error.
    std::error_code receive(Native fd, size_t& count);

    const uint8_t* data(size_t i) const { return buf_.get() + i * kSlot; }
    size_t size(size_t i) const { return sizes_[i]; }
    const Address& from(size_t i) const { return from_[i]; }

private:
    std::unique_ptr<uint8_t[]> buf_;
    size_t sizes_[kBatch] = {};
    Address from_[kBatch];
    struct Native_;
    std::unique_ptr<Native_> n_;
};

}  // namespace vz::network::quic::udp
