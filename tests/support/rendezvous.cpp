#include "tests/support/rendezvous.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// Whether the process `pid` itself holds a TCP socket listening on `port` (in its own network
// namespace): something else listening there (another test's server that took the port first)
// does not count.
bool listens_itself(pid_t pid, std::uint16_t port) {
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto target = fs::read_symlink(it->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        const std::string t = target.string();  // "socket:[12345]"
        if (t.rfind("socket:[", 0) == 0) sockets.insert(t.substr(8, t.size() - 9));
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (sockets.contains(inode)) return true;
        }
    }
    return false;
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

namespace {

std::expected<std::string, std::string> start_once(Process& server, const RendezvousLaunch& how,
                                                   const std::string& address) {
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
        if (listens_itself(server.pid(), port) && accepts(host, port)) return address;
        if (!server.running()) return std::unexpected("the server exited");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected("the server never listened");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::expected<std::string, std::string> start_rendezvous(Process& server,
                                                         const RendezvousLaunch& how) {
    if (!how.address.empty()) return start_once(server, how, how.address);
    // A port that was free a moment ago may have been taken since (by another test run on the
    // machine): a server that cannot listen on it exits, and another free port is tried.
    std::expected<std::string, std::string> started;
    for (int attempt = 0; attempt < 5; ++attempt) {
        started = start_once(server, how, "127.0.0.1:" + std::to_string(free_tcp_port()));
        if (started || started.error() != "the server exited") break;
    }
    return started;
}

}  // namespace vz::testing
