/*
 * Lets concurrent launches agree on one primary process by means of a file lock and a Unix stream
 * socket. acquire() takes the lock and tries to connect: success means an instance is listening,
 * so the links travel to it as one line of JSON and an "ok" reply confirms receipt. Otherwise the
 * caller binds the socket itself, watches listen_fd() and calls accept_one() when it becomes
 * readable. The reply comes from accept_one(), so a primary that doesn't call it leaves later
 * launches waiting until their read times out.
 */
#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"

namespace vz::shell {
namespace {

constexpr size_t kMaxLinks = 16;
constexpr size_t kMaxLinkLength = 2048;
// Works out as 16 * (2048 + 8) + 64 = 32960 bytes.
constexpr size_t kMaxMessage = kMaxLinks * (kMaxLinkLength + 8) + 64;

bool make_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The >= keeps room for the terminating null: with the 108-byte sun_path of Linux, 107
    // characters is the longest path accepted.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool valid_link(std::string_view s) {
    return s.starts_with("vuzeruduze:") && s.size() <= kMaxLinkLength;
}

// Reads until EOF, `limit` bytes or the deadline.
std::string read_all(int fd, size_t limit, int timeout_ms) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error ends the loop, and the caller gets whatever has arrived so far.
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::vector<std::string> deep_links_from_args(int argc, char** argv) {
    std::vector<std::string> links;
    // The cap counts accepted links, not arguments, so unrelated options don't use it up; a 17th
    // valid link is dropped.
    for (int i = 1; i < argc && links.size() < kMaxLinks; ++i)
        if (valid_link(argv[i])) links.emplace_back(argv[i]);
    return links;
}

std::string default_instance_folder(const std::string& data_dir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    if (runtime && *runtime) return std::string(runtime) + "/vuzeruduze";
    return data_dir;
}

SingleInstance::SingleInstance(std::string folder)
    : folder_(std::move(folder)), path_(folder_ + "/instance.sock") {}

SingleInstance::~SingleInstance() {
    release();
}

void SingleInstance::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
        // Makes a second call do nothing, so the destructor may follow an explicit release().
        fd_ = -1;
    }
}

SingleInstance::Role SingleInstance::acquire(const std::vector<std::string>& links,
                                             std::string& error) {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        // The data folder may not exist yet on a first start.
        std::string parent = folder_.substr(0, folder_.rfind('/'));
        ::mkdir(parent.c_str(), 0700);
        if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + folder_ + ": " + std::strerror(errno);
            return Role::Failed;
        }
    }
    sockaddr_un addr;
    if (!make_address(path_, addr)) {
        error = "socket path too long: " + path_;
        return Role::Failed;
    }
    // The lock makes "is one running? else become it" one step for concurrent launches.
    std::string lock_path = folder_ + "/instance.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        error = "cannot lock " + lock_path + ": " + std::strerror(errno);
        if (lock >= 0) ::close(lock);
        return Role::Failed;
    }
    // Closing the descriptor drops the lock on every return path. On success that happens after
    // listen(), so the next launch in line can connect.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        json::Json msg = json::Json::array();
        for (auto& l : links) msg.push_back(l);
        std::string line = json::dump_compact(msg) + "\n";
        // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE. The shutdown
        // then gives accept_one() its end of file, while the reply can still be read here.
        bool sent =
            ::send(c, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
        ::shutdown(c, SHUT_WR);
        std::string ack = read_all(c, 16, 5000);
        ::close(c);
        if (sent && ack.starts_with("ok")) return Role::HandedOver;
        error = "the running instance did not answer";
        return Role::Failed;
    }
    if (c >= 0) ::close(c);
    ::unlink(path_.c_str());  // left behind by an instance that ended without cleaning up
    // Non-blocking, so accept_one() returns at once when no launch is waiting.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd_, 8) != 0) {
        error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return Role::Failed;
    }
    return Role::Primary;
}

std::vector<std::string> SingleInstance::accept_one() {
    std::vector<std::string> links;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return links;
    std::string text = read_all(c, kMaxMessage, 2000);
    // Without a newline, find() yields npos and the whole text is parsed.
    auto msg = json::parse_strict(text.substr(0, text.find('\n')));
    // Links are checked again because acquire() sends its list unfiltered. Rejected entries are
    // skipped and "ok" is still sent, so the launch ends as HandedOver.
    if (msg && msg->is_array())
        for (auto& v : *msg)
            if (v.is_string() && valid_link(v.get<std::string>()) && links.size() < kMaxLinks)
                links.push_back(v.get<std::string>());
    ::send(c, "ok\n", 3, MSG_NOSIGNAL);
    ::close(c);
    return links;
}

}  // namespace vz::shell
