/*
 * Joins two network namespaces through a user-space link and moves the packets between them. The
 * constructor creates the namespaces, starts one forwarder thread that enters each in turn to open
 * its TUN device, waits for that thread's promise, and then configures the devices with ip. The
 * thread reads packets from both devices, applies loss, rate and delay, and writes them to the
 * opposite device when they are due. Shapes and counters pass between callers and the thread under
 * one mutex, while the packet queues belong to the thread alone. An eventfd wakes the thread to
 * stop, and the namespaces are deleted after it has been joined.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include "base/lock.hpp"
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "vzn";      // vzn<pid>-<n>a, vzn<pid>-<n>b
constexpr const char* kDevice = "vzlink";   // the TUN end inside each namespace
constexpr const char* kNetnsDir = "/run/netns";

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs an `ip` command; throws with its output when it fails.
void ip(const std::string& args) {
    int status = -1;
    // stderr is merged into the output so that the exception carries ip's own message.
    auto out = run_capture("ip " + args + " 2>&1", &status);
    if (status != 0) throw std::runtime_error("ip " + args + ": " + out);
}

// The status is not looked at, so a namespace that is already gone stops neither the stale sweep
// nor stop().
void delete_netns(const std::string& name) {
    int status = -1;
    run_capture("ip netns del " + shell_quote(name) + " 2>/dev/null", &status);
}

// Namespaces of this kind whose process is gone (a test that crashed or was killed).
void remove_stale() {
    std::error_code ec;
    // With the error_code forms a missing directory or a failed step ends the loop instead of
    // throwing.
    for (auto it = fs::directory_iterator(kNetnsDir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // Only prefix, digits and a dash match: in vzn412-0a the digits span positions 3 to 5,
        // name[6] is the dash, and the pid is 412.
        size_t at = std::strlen(kPrefix), end = at;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        if (end == at || end >= name.size() || name[end] != '-') continue;
        pid_t pid = static_cast<pid_t>(std::stol(name.substr(at, end - at)));
        // This process may hold other links that are in use.
        if (pid == getpid()) continue;
        // Signal 0 only asks whether the process exists. EPERM also means that it does, so ESRCH
        // alone counts as gone.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        delete_netns(name);
    }
}

// Enters the named namespace on the calling thread.
void enter(const std::string& name) {
    std::string path = std::string(kNetnsDir) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // setns moves only the calling thread, so other threads keep their namespace.
    int rc = setns(fd, CLONE_NEWNET);
    // Saved because close() may overwrite errno.
    int err = errno;
    close(fd);
    if (rc != 0) throw std::runtime_error("setns " + name + ": " + std::strerror(err));
}

// A TUN device named kDevice in the calling thread's namespace.
int open_tun() {
    // Non-blocking, so that the forwarder can read until the device is empty without getting stuck
    // there.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    // IFF_NO_PI leaves out the header in front of each packet, so what is read from one device can
    // be written to the other unchanged.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        close(fd);
        throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(err));
    }
    return fd;
}

struct Packet {
    int64_t due_ns = 0;
    std::vector<uint8_t> bytes;
};

// One direction of the link: what leaves `in` arrives at `out` (the other namespace's device).
struct Direction {
    int in = -1;
    int out = -1;
    std::deque<Packet> queue;
    int64_t line_free_ns = 0;  // when the rate limit lets the next packet start
    LinkCounters counters;
};

// Steady time, so a change of the wall clock does not move the due times.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

// State shared by NetnsLink and its forwarder thread. mu guards shapes and counters; names and
// stop_fd are set before the thread starts and change only once it is joined.
struct NetnsLink::Impl {
    std::string names[2];
    std::string addresses[2] = {"10.99.0.1", "10.99.0.2"};
    int stop_fd = -1;
    std::thread forwarder;

    mutable vz::Mutex mu;
    LinkShape shapes[2];
    LinkCounters counters[2];

    // After a failed constructor this is the second stop(): the thread is joined and stop_fd is -1
    // by then, and deleting the names again does no more than fail quietly.
    ~Impl() { stop(); }

    void stop() {
        // The join comes before the close because the thread polls stop_fd.
        if (forwarder.joinable()) {
            uint64_t one = 1;
            (void)!write(stop_fd, &one, sizeof one);
            forwarder.join();
        }
        if (stop_fd >= 0) close(stop_fd);
        stop_fd = -1;
        for (auto& n : names)
            if (!n.empty()) delete_netns(n);
    }

    // The forwarding thread: makes both devices, reports, then moves packets until stopped.
    void run(std::promise<void> ready) {
        Direction dirs[2];
        int fds[2] = {-1, -1};
        try {
            // A TUN descriptor stays tied to its device when the thread moves on to the next
            // namespace, so one thread can hold both ends.
            for (int side = 0; side < 2; ++side) {
                enter(names[side]);
                fds[side] = open_tun();
            }
        } catch (...) {
            for (int fd : fds)
                if (fd >= 0) close(fd);
            // The constructor's made.get() rethrows this.
            ready.set_exception(std::current_exception());
            return;
        }
        // A direction is indexed by the side it leaves: dirs[A] reads A's device and writes to
        // B's.
        dirs[A].in = fds[A];
        dirs[A].out = fds[B];
        dirs[B].in = fds[B];
        dirs[B].out = fds[A];
        ready.set_value();

        std::mt19937_64 rng{std::random_device{}()};
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<uint8_t> buf(65536);
        for (;;) {
            int64_t now = now_ns();
            // -1 means that nothing is queued; ppoll then waits without a timeout.
            int64_t next_due = -1;
            for (auto& d : dirs) {
                if (!d.queue.empty() && (next_due < 0 || d.queue.front().due_ns < next_due))
                    next_due = d.queue.front().due_ns;
            }
            timespec ts{};
            timespec* timeout = nullptr;
            if (next_due >= 0) {
                int64_t wait = std::max<int64_t>(0, next_due - now);
                ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
                ts.tv_nsec = static_cast<long>(wait % 1'000'000'000);
                timeout = &ts;
            }
            pollfd p[3] = {{fds[A], POLLIN, 0}, {fds[B], POLLIN, 0}, {stop_fd, POLLIN, 0}};
            // ppoll takes nanoseconds, so delays below a millisecond are not rounded away. After
            // EINTR the revents are still 0 and the round goes on as usual.
            int rc = ppoll(p, 3, timeout, nullptr);
            if (rc < 0 && errno != EINTR) break;
            if (p[2].revents) break;

            // Copied so that the lock is not held during I/O and one round uses one shape
            // throughout.
            LinkShape shape[2];
            {
                vz::Lock lock(mu);
                shape[A] = shapes[A];
                shape[B] = shapes[B];
            }
            now = now_ns();
            for (int side = 0; side < 2; ++side) {
                Direction& d = dirs[side];
                const LinkShape& s = shape[side];
                // The cap per round keeps a busy sender from starving the other direction and the
                // packets that are due.
                for (int n = 0; n < 256; ++n) {
                    ssize_t len = read(d.in, buf.data(), buf.size());
                    if (len <= 0) break;
                    // unit gives values from 0 up to but not including 1, so a loss of 1 drops
                    // every packet.
                    if (s.loss > 0 && unit(rng) < s.loss) {
                        ++d.counters.dropped;
                        continue;
                    }
                    const bool shaped = s.delay.count() > 0 || s.rate_bytes_per_s > 0;
                    // When shaping has just been switched off, packets still queue behind those
                    // already waiting, which keeps their order.
                    if (!shaped && d.queue.empty()) {
                        (void)!write(d.out, buf.data(), static_cast<size_t>(len));
                        ++d.counters.forwarded;
                        continue;
                    }
                    if (d.queue.size() >= s.queue_limit) {
                        ++d.counters.dropped;
                        continue;
                    }
                    if (s.queue_bytes > 0 && s.rate_bytes_per_s > 0 && d.line_free_ns > now) {
                        // What still waits for the line, in bytes at the line's rate.
                        const auto backlog = static_cast<uint64_t>(d.line_free_ns - now) *
                                             s.rate_bytes_per_s / 1'000'000'000;
                        // At 1,000,000 bytes/s, a line busy for another 20 ms has a backlog of
                        // 20,000 bytes; a 1,500-byte packet is then dropped if queue_bytes is
                        // 21,000.
                        if (backlog + static_cast<uint64_t>(len) > s.queue_bytes) {
                            ++d.counters.dropped;
                            continue;
                        }
                    }
                    int64_t depart = now;
                    if (s.rate_bytes_per_s > 0) {
                        // A packet starts when the line is free and departs when its last byte is
                        // out. At 1,000,000 bytes/s, two 1,500-byte packets read together depart
                        // after 1.5 ms and 3 ms.
                        depart = std::max(now, d.line_free_ns) +
                                 static_cast<int64_t>(static_cast<uint64_t>(len) * 1'000'000'000 /
                                                      s.rate_bytes_per_s);
                        d.line_free_ns = depart;
                    }
                    Packet pkt;
                    // The delay is not added to line_free_ns, so it postpones arrival without
                    // lowering the rate.
                    pkt.due_ns =
                        depart +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(s.delay).count();
                    pkt.bytes.assign(buf.data(), buf.data() + len);
                    d.queue.push_back(std::move(pkt));
                }
                // Only the front is looked at, so a packet given a shorter delay after a shape
                // change still waits for those ahead of it.
                while (!d.queue.empty() && d.queue.front().due_ns <= now) {
                    auto& pkt = d.queue.front();
                    (void)!write(d.out, pkt.bytes.data(), pkt.bytes.size());
                    ++d.counters.forwarded;
                    d.queue.pop_front();
                }
            }
            // Published once per round, so a receiver can see a packet shortly before counters()
            // includes it.
            vz::Lock lock(mu);
            counters[A] = dirs[A].counters;
            counters[B] = dirs[B].counters;
        }
        // The devices are not persistent, so closing their descriptors removes them.
        for (int fd : fds) close(fd);
    }
};

std::string NetnsLink::unavailable_reason() {
    if (geteuid() != 0) return "needs root (network namespaces)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    int status = -1;
    run_capture("ip -V >/dev/null 2>&1", &status);
    if (status != 0) return "no ip (iproute2)";
    return {};
}

NetnsLink::NetnsLink() : impl_(std::make_unique<Impl>()) {
    // Tells apart the links of one process: pid 412 gets vzn412-0a and vzn412-0b, then vzn412-1a
    // and vzn412-1b.
    static std::atomic<int> counter{0};
    remove_stale();
    const std::string base =
        std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    try {
        for (int side = 0; side < 2; ++side) {
            std::string name = base + (side == A ? "a" : "b");
            ip("netns add " + shell_quote(name));
            // Recorded only once ip has succeeded, so stop() deletes just the namespaces made
            // here.
            impl_->names[side] = name;
        }
        impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (impl_->stop_fd < 0) throw std::runtime_error("eventfd failed");
        std::promise<void> ready;
        auto made = ready.get_future();
        // The raw pointer stays valid because stop() joins the thread before Impl is destroyed.
        impl_->forwarder = std::thread([impl = impl_.get(), r = std::move(ready)]() mutable {
            impl->run(std::move(r));
        });
        // Until this returns the devices may not exist, and the ip commands below need them.
        made.get();
        for (int side = 0; side < 2; ++side) {
            const std::string ns = "-n " + shell_quote(impl_->names[side]) + " ";
            ip(ns + "link set lo up");
            // Naming the other end as peer gives each side a route to it without a shared subnet.
            ip(ns + "addr add " + impl_->addresses[side] + " peer " + impl_->addresses[1 - side] +
               " dev " + kDevice);
            ip(ns + "link set " + kDevice + " up");
        }
    } catch (...) {
        impl_->stop();
        throw;
    }
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
NetnsLink::~NetnsLink() = default;

const std::string& NetnsLink::name(Side side) const { return impl_->names[side]; }
const std::string& NetnsLink::address(Side side) const { return impl_->addresses[side]; }

void NetnsLink::shape(const LinkShape& both) {
    vz::Lock lock(impl_->mu);
    // Both change under one lock, so the forwarder cannot pick up one direction without the other.
    impl_->shapes[A] = impl_->shapes[B] = both;
}

void NetnsLink::shape(Side from, const LinkShape& s) {
    vz::Lock lock(impl_->mu);
    impl_->shapes[from] = s;
}

LinkCounters NetnsLink::counters(Side from) const {
    vz::Lock lock(impl_->mu);
    return impl_->counters[from];
}

std::vector<std::string> NetnsLink::exec_prefix(Side side) const {
    return {"ip", "netns", "exec", impl_->names[side]};
}

// The namespace change ends with the thread, so the caller's own is untouched. The join also makes
// error readable without a lock, and an exception from fn reaches the caller.
void NetnsLink::run_in(Side side, const std::function<void()>& fn) const {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            enter(impl_->names[side]);
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace vz::testing
