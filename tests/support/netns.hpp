#pragma once
// Two network namespaces joined by an emulated link, for tests and benchmarks that need a real
// network path between processes (or sockets of one process) with packet loss, delay, a rate
// limit or an outage.
//
// The link is a point-to-point TUN device in each namespace and a forwarding thread in this
// process between the two, which applies each direction's shape to every packet. It needs root,
// /dev/net/tun and `ip` (iproute2), and nothing else from the kernel: no queueing discipline
// module, so it works where the kernel has no netem.
//
// Namespace names carry this process's id. The destructor removes both namespaces; namespaces
// of this kind left behind by a test process that died are removed by the next NetnsLink made.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vz::testing {

// What one direction of the link does to the packets that cross it.
struct LinkShape {
    double loss = 0;                         // probability that a packet is dropped, 0 to 1
    std::chrono::microseconds delay{0};      // added to every packet's one-way trip
    uint64_t rate_bytes_per_s = 0;           // serialisation rate; 0 is unlimited
    size_t queue_limit = 1000;               // packets waiting for their time; more are dropped
    // Bytes waiting for the line (not yet serialised at the rate); more are dropped, as at a
    // router with that much buffer. 0: no limit but queue_limit.
    size_t queue_bytes = 0;
};

struct LinkCounters {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;  // by loss or a full queue
};

class NetnsLink {
  public:
    enum Side { A = 0, B = 1 };

    // Empty when this machine can make a link, otherwise why not (for GTEST_SKIP).
    static std::string unavailable_reason();

    // Creates both namespaces (loopback up in each) and the link between them; the two ends get
    // address(A) and address(B). Throws std::runtime_error on failure, leaving nothing behind.
    NetnsLink();
    ~NetnsLink();
    NetnsLink(const NetnsLink&) = delete;
    NetnsLink& operator=(const NetnsLink&) = delete;

    const std::string& name(Side side) const;
    const std::string& address(Side side) const;

    // Sets the shape of both directions, or of the direction leaving `from`. Applies to packets
    // that arrive at the link from then on; packets already waiting keep their time.
    void shape(const LinkShape& both);
    void shape(Side from, const LinkShape& s);
    LinkCounters counters(Side from) const;

    // The argument vector prefix that runs a program inside the namespace of `side`.
    std::vector<std::string> exec_prefix(Side side) const;

    // Runs `fn` on a thread that has entered the namespace of `side` and waits for it; sockets
    // created there belong to that namespace for their whole life.
    void run_in(Side side, const std::function<void()>& fn) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::testing
