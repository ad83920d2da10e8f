#include "tests/support/rendezvous.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vz::testing {
namespace {

// Whether something accepts TCP connections at `host`:`port` (IPv4).
bool accepts(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free loopback TCP port");
    return ntohs(a.sin_port);
}

std::string rendezvous_program() {
    return std::string(VZ_BINARY_DIR) + "/rendezvous/vuzeruduze-rendezvous";
}

std::expected<std::string, std::string> start_rendezvous(Process& server,
                                                         const RendezvousLaunch& how) {
    const std::string address =
        how.address.empty() ? "127.0.0.1:" + std::to_string(free_tcp_port()) : how.address;
    const auto colon = address.rfind(':');
    const std::string host = address.substr(0, colon);
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));

    Process::Options o;
    o.args = how.launcher;
    if (!how.log_path.empty()) {
        // The shell becomes the server (same process id) with its output appended to the file.
        o.args.insert(o.args.end(), {"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", how.log_path});
    }
    o.args.insert(o.args.end(),
                  {rendezvous_program(), "--listen", address, "--relay-ports", "0"});
    o.args.insert(o.args.end(), how.options.begin(), how.options.end());
    o.env = how.env;
    server = Process(std::move(o));

    const auto deadline = std::chrono::steady_clock::now() + how.limit;
    for (;;) {
        if (accepts(host, port)) return address;
        if (!server.running()) return std::unexpected("the server exited");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected("the server never listened");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vz::testing
