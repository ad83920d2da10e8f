#pragma once
// Child processes for tests: spawn with arguments and extra environment, talk over pipes, stop.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vz::testing {

class Process {
public:
    struct Options {
        std::vector<std::string> args;                 // args[0] is the program
        std::map<std::string, std::string> env;        // added to (or replacing in) the environment
        std::vector<std::string> unset_env;            // removed from the environment
        bool pipe_stdin = false;
        bool pipe_stdout = false;
        bool stdout_to_null = false;                   // when not piped: /dev/null, not ours
        bool pipe_stderr = false;                      // otherwise inherited
        std::optional<std::string> cwd;
    };

    Process() = default;
    explicit Process(Options options);  // throws std::runtime_error when the spawn fails
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // kills (SIGKILL) and reaps a child that still runs

    pid_t pid() const { return pid_; }
    bool running();

    // Writes to the child's stdin. False when the pipe is closed.
    bool write_stdin(const std::string& data);
    void close_stdin();

    // Reads one line (without '\n') from stdout, waiting at most `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Everything the child wrote to stderr so far (non-blocking).
    std::string drain_stderr();

    // Sends a signal; waits for the exit status (or -1 after the timeout).
    void signal(int sig);
    int wait(std::chrono::milliseconds timeout);

private:
    void reset();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_;
    size_t out_scanned_ = 0;  // out_buf_[0, out_scanned_) holds no '\n'
    std::optional<int> status_;
};

// A private X server (Xvfb) on a display number it picks itself (-displayfd), which no other X
// server on the machine can take over or replace: its socket file lives in this process's own
// /tmp/.X11-unix (see own_x_socket_folder), and the number it picks is one whose abstract socket
// no other server holds in this network namespace. Clients in this namespace reach it through
// the abstract socket; clients this process starts in other network namespaces (where that one
// is out of reach) through the socket file, which is the test's alone.
class XvfbServer {
public:
    explicit XvfbServer(int width = 1280, int height = 720, int depth = 24);
    const std::string& display() const { return display_; }  // ":N"
    // The socket file, "/tmp/.X11-unix/X<N>" as this process and its children see it.
    std::string socket_path() const;

private:
    Process process_;
    std::string display_;
};

// Gives this process, before it starts any thread, a mount namespace of its own (its children
// share it) in which /tmp/.X11-unix is an empty folder on a tmpfs: the socket files of the X
// servers it starts are out of reach of every other program on the machine, which sees the
// machine's /tmp/.X11-unix, and X servers started elsewhere (in any network namespace) cannot
// replace them. Done once, when the test support is loaded; this returns why it could not be
// done (it needs root), or an empty string when it was.
const std::string& own_x_socket_folder();

// "/proc/<pid>/fd/<n>": the machine's mount namespace, as this process found it before it made
// its own (for `nsenter --mount=...`); empty when it has none of its own.
const std::string& machine_mount_namespace();

// A private PulseAudio server with a null sink as the default output.
class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    // "unix:/path/native", for PULSE_SERVER.
    const std::string& server() const { return server_; }
    const std::string& runtime_dir() const { return runtime_dir_; }
    // Environment for clients of this server (PULSE_SERVER, PULSE_RUNTIME_PATH, ...).
    std::map<std::string, std::string> client_env() const;
    // Points this process at the server (setenv).
    void use_in_this_process() const;

private:
    Process process_;
    std::string runtime_dir_;
    std::string server_;
};

// A fresh folder under /tmp, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs a shell command and returns its standard output (and exit status via `status`).
std::string run_capture(const std::string& command, int* status = nullptr);

}  // namespace vz::testing
