#pragma once
// One running program per user: the first instance listens on a Unix socket in a private
// folder; a later launch hands its deep links to it and ends.
#include <functional>
#include <string>
#include <vector>

namespace vz::shell {

// The links among the program arguments ("vuzeruduze:..."), bounded in number and length.
std::vector<std::string> deep_links_from_args(int argc, char** argv);

class SingleInstance {
  public:
    // `folder` holds the socket (created 0700 when missing).
    explicit SingleInstance(std::string folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Role { Primary, HandedOver, Failed };
    // Either becomes the primary instance (the socket is bound) or hands `links` to the running
    // one. `error` explains a failure.
    Role acquire(const std::vector<std::string>& links, std::string& error);

    // Primary only: the listening socket (non-blocking) to watch for readability.
    int listen_fd() const { return fd_; }
    // Primary only: accepts one waiting launch and returns its links (possibly none).
    std::vector<std::string> accept_one();
    // Primary only: stops listening and removes the socket (before the program replaces itself).
    void release();

  private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

// The folder for the socket: $XDG_RUNTIME_DIR/vuzeruduze, else the data folder.
std::string default_instance_folder(const std::string& data_dir);

}  // namespace vz::shell
