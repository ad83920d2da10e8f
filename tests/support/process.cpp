/*
 * Starts child processes with optional pipes and builds the servers and temporary folders of the
 * tests on top. A Process owns its child and its pipe ends: stdout is buffered and handed out by
 * line, stderr is non-blocking and read in one sweep, and the exit status is kept once the child
 * has been reaped. Destroying it kills a child that still runs. The Xvfb and PulseAudio wrappers
 * wait up to 20 seconds for their server to answer before their constructors return. At load time
 * the code also tries to move this process into its own mount namespace with a private X socket
 * folder, which later children inherit.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vz::testing {
namespace {

// Without this a child started later would inherit the pipe end, and closing it here would no
// longer give the first child end of file.
void set_cloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A sanitizer build of the child reports its faults on stderr. When the test reads that pipe
// the report would end there, so it is passed on to the test's own stderr, where ctest finds
// it and fails the test.
void pass_on_sanitizer_report(const std::string& err) {
    // Undefined-behaviour reports may hold only the second text, so both are looked for.
    if (err.find("Sanitizer") == std::string::npos && err.find("runtime error: ") == std::string::npos)
        return;
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
}

// Removals come before additions, so a name in both unset_env and env ends up set. The map leaves
// one entry for each name.
std::vector<std::string> build_env(const Process::Options& o) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Split at the first equals sign, as values may hold more: A=b=c gives the name A and the
        // value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : o.unset_env) env.erase(k);
    for (const auto& [k, v] : o.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

constexpr const char* kXSocketFolder = "/tmp/.X11-unix";

// This process's own /tmp/.X11-unix (see own_x_socket_folder).
struct XSocketFolder {
    std::string failure;     // why there is none; empty when there is
    // A /proc path to the open descriptor; empty when there is a failure or the descriptor could
    // not be opened.
    std::string machine_ns;  // the machine's mount namespace, kept open

    XSocketFolder() {
        if (geteuid() != 0) {
            failure = "a mount namespace needs root";
            return;
        }
        // The folder must exist for the tmpfs to go on it; made as an X server makes it.
        if (::mkdir(kXSocketFolder, 01777) == 0) ::chmod(kXSocketFolder, 01777);
        // Opened before unshare, since afterwards the same path names the new namespace.
        int machine = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            if (machine >= 0) ::close(machine);
            return;
        }
        // Mounts made on the machine still show here; none made here shows there.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
            ::mount("tmpfs", kXSocketFolder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=1777,size=1m") != 0) {
            failure = std::string("mount a tmpfs on ") + kXSocketFolder + ": " + std::strerror(errno);
            return;
        }
        // Spelled with the pid instead of self so that the path means the same thing when a child
        // opens it.
        if (machine >= 0)
            machine_ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(machine);
    }
};

// A function-local static is set up once, on the first call, even if that call comes from another
// file's static initialisation.
const XSocketFolder& x_socket_folder() {
    static const XSocketFolder folder;
    return folder;
}

// Made when the test support is loaded, before the test starts a thread: a thread keeps the
// mount namespace it was started in, and so does every process it starts.
[[maybe_unused]] const XSocketFolder& made_at_load = x_socket_folder();

}  // namespace

// Returns the reason for failure, so an empty string means that the private folder is in place.
const std::string& own_x_socket_folder() { return x_socket_folder().failure; }

const std::string& machine_mount_namespace() { return x_socket_folder().machine_ns; }

Process::Process(Options o) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((o.pipe_stdin && pipe(in) != 0) || (o.pipe_stdout && pipe(out) != 0) ||
        (o.pipe_stderr && pipe(err) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (o.pipe_stdin) {
        // The child also closes the parent's end. If it kept the write end of its own stdin, it
        // would never see end of file there.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
    }
    if (o.pipe_stdout) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
    } else if (o.stdout_to_null) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (o.pipe_stderr) {
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, err[0]);
    }
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
    std::vector<char*> argv;
    // argv and envp only point into o.args and env_strings, so both must stay unchanged until the
    // spawn returns.
    for (auto& a : o.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_strings = build_env(o);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Searches PATH, and returns the error number instead of setting errno, hence strerror(rc)
    // below.
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (o.pipe_stdin) {
        // The child's ends are closed here even if the spawn failed. An open copy of a write end
        // would keep the reader from ever reaching end of file.
        close(in[0]);
        in_ = in[1];
        set_cloexec(in_);
    }
    if (o.pipe_stdout) {
        close(out[1]);
        out_ = out[0];
        set_cloexec(out_);
    }
    if (o.pipe_stderr) {
        close(err[1]);
        err_ = err[0];
        set_cloexec(err_);
        // Lets drain_stderr() take what is there without waiting for the child to exit.
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    if (rc != 0) {
        // After a failed spawn the pid is not meaningful, and -1 keeps reset() from signalling it.
        // reset() is called by hand because the destructor does not run when the constructor
        // throws.
        pid_ = -1;
        reset();
        throw std::runtime_error("spawn " + o.args.at(0) + ": " + std::strerror(rc));
    }
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The child held so far is killed and reaped before the new one is taken over.
        reset();
        // The source is left with -1, so its destructor neither kills the child nor closes the
        // pipes.
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        out_buf_ = std::move(o.out_buf_);
        out_scanned_ = std::exchange(o.out_scanned_, 0);
        status_ = o.status_;
    }
    return *this;
}

Process::~Process() { reset(); }

void Process::reset() {
    // A set status_ means that the child was reaped and its pid may by now belong to another
    // process, so it gets no signal.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        // Waits for the killed child so that no zombie is left.
        waitpid(pid_, &st, 0);
    }
    // Read after the child's end and before the close, so that a last sanitizer report still
    // reaches the test's stderr.
    if (err_ >= 0) drain_stderr();
    for (int* fd : {&in_, &out_, &err_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    pid_ = -1;
    status_.reset();
}

// Reaps the child as well: the first call after its exit records status_, and later calls answer
// from that without waitpid.
bool Process::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // Follows the shell's convention, so a child killed by signal 9 gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// A pipe may take only part of the data, so the loop goes on from off. It blocks while the pipe is
// full, and false can mean that part of the data was written.
bool Process::write_stdin(const std::string& data) {
    if (in_ < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(in_, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

void Process::close_stdin() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Returns a line without its newline. nullopt means timeout or end of output; after a timeout the
// partial line stays buffered for the next call. The buffer is searched before the clock is
// checked, so even a zero timeout returns a line that has already been read.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only the bytes that arrived since the last look can hold the line's end.
        auto nl = out_buf_.find('\n', out_scanned_);
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            // The rest has to be searched from its start, as one read may have brought several
            // lines.
            out_scanned_ = 0;
            return line;
        }
        out_scanned_ = out_buf_.size();
        if (out_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            close(out_);
            out_ = -1;
            // At end of output an unterminated tail counts as the last line: ab, newline, cd gives
            // ab, then cd, then nullopt.
            if (!out_buf_.empty()) {
                std::string line = std::move(out_buf_);
                out_buf_.clear();
                out_scanned_ = 0;
                return line;
            }
            return std::nullopt;
        }
        out_buf_.append(buf, static_cast<size_t>(n));
    }
}

// Stops at end of file or when the pipe is empty for now. Bytes are handed out once, so a later
// call returns only what was written since.
std::string Process::drain_stderr() {
    std::string all;
    if (err_ < 0) return all;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    pass_on_sanitizer_report(all);
    return all;
}

// Skipped once the child is reaped, for the same reason as in reset().
void Process::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Checks every 5 ms through running(), at least once even with a zero timeout. -1 means that time
// ran out; the child is then left running.
int Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_.value_or(-1);
}

XvfbServer::XvfbServer(int width, int height, int depth) {
    if (const auto& why = own_x_socket_folder(); !why.empty()) {
        static bool told = false;
        // The static flag limits the message to one per test process.
        if (!std::exchange(told, true))
            std::fprintf(stderr,
                         "XvfbServer: the display socket is in the machine's %s, where other X "
                         "servers can replace it (%s)\n",
                         kXSocketFolder, why.c_str());
    }
    // Left without close-on-exec because Xvfb has to inherit the write end, whose number it gets
    // after -displayfd.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    Process::Options o;
    o.args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
              std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
              "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
    o.pipe_stderr = true;  // keep its chatter out of the test output
    o.stdout_to_null = true;
    process_ = Process(std::move(o));
    // With this copy closed, read() returns 0 if Xvfb exits without reporting a display.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The short poll lets the loop check its deadline. Reading byte by byte up to the newline
        // copes with a number that arrives in pieces: 9, 9, newline gives the display :99.
        if (poll(&p, 1, 100) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            number += c;
        }
    }
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + process_.drain_stderr());
    display_ = ":" + number;
}

// The colon is dropped, so display :99 gives X99 in the socket folder.
std::string XvfbServer::socket_path() const {
    return std::string(kXSocketFolder) + "/X" + display_.substr(1);
}

PulseServer::PulseServer() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/vz-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    runtime_dir_ = tmpl;
    std::string socket = runtime_dir_ + "/native";
    server_ = "unix:" + socket;
    Process::Options o;
    // -n skips the default startup script, so the modules loaded at startup are the ones listed
    // here.
    o.args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
              "--system=false", "-n", "--use-pid-file=false",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
              "--load=module-null-sink sink_name=vz_null rate=48000 channels=2",
              "--load=module-always-sink"};
    // Home, runtime and configuration folders all point to the temporary one, which keeps the
    // user's own PulseAudio files out of the test.
    o.env = {{"PULSE_RUNTIME_PATH", runtime_dir_}, {"HOME", runtime_dir_},
             {"XDG_RUNTIME_DIR", runtime_dir_}, {"XDG_CONFIG_HOME", runtime_dir_}};
    o.pipe_stderr = true;
    o.stdout_to_null = true;  // a test that dies leaves no server holding the runner's pipe
    process_ = Process(std::move(o));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Asks the server a real question, since a socket file alone would not show that it
        // answers.
        run_capture("PULSE_SERVER=" + server_ + " pactl info >/dev/null 2>&1", &status);
        if (status == 0) {
            run_capture("PULSE_SERVER=" + server_ + " pactl set-default-sink vz_null", &status);
            return;
        }
        // A server that has already exited ends the wait early, and its stderr goes into the
        // exception.
        if (!process_.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("pulseaudio did not start: " + process_.drain_stderr());
}

PulseServer::~PulseServer() {
    // Kills the server before its folder is removed; left to the member's own destructor, that
    // would happen only afterwards.
    process_ = Process();
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir_, ec);
}

std::map<std::string, std::string> PulseServer::client_env() const {
    return {{"PULSE_SERVER", server_}, {"PULSE_RUNTIME_PATH", runtime_dir_}};
}

// Changes the environment of the whole process, so children started later inherit it through
// build_env().
void PulseServer::use_in_this_process() const {
    for (const auto& [k, v] : client_env()) setenv(k.c_str(), v.c_str(), 1);
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/vz-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Runs the command through the shell and returns its stdout; stderr is included only if the
// command redirects it. status may be null. It receives the exit code, or -1 if popen failed or
// the shell was ended by a signal.
std::string run_capture(const std::string& command, int* status) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose waits for the shell, and its result is a wait status that has to be decoded.
    int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace vz::testing
