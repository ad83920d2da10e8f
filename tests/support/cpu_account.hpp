#pragma once
// CPU time of programs under measurement, from the scheduler's own per-thread account (to the
// nanosecond; the clock ticks of /proc/<pid>/stat are too coarse for an idle program), and the
// machine's load average to print beside every figure.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vz::testing {

// CPU seconds of the threads `pid` has now. Threads that ended are not counted, so this suits
// spans in which the program starts and ends no thread.
inline double thread_cpu_seconds(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        double run = 0;
        if (f >> run) ns += run;
    }
    return ns / 1e9;
}

// User plus system CPU seconds of a process so far, its ended threads included (clock ticks, so
// only as fine as 1/100 s: take spans of several seconds).
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The parent and the command name (as the kernel keeps it, at most 15 characters) of a process.
inline bool process_parent_and_name(pid_t pid, pid_t& parent, std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
        return false;
    name = line.substr(open + 1, close - open - 1);
    parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    return true;
}

// The processes below `root` (children, their children, ...) whose command name is `name`, or
// all of them when `name` is empty.
inline std::vector<pid_t> descendants(pid_t root, const std::string& name = {}) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string n = e.path().filename();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(n)), parent = 0;
        std::string comm;
        if (!process_parent_and_name(pid, parent, comm)) continue;
        all.emplace_back(pid, parent);
        names.push_back(std::move(comm));
    }
    std::vector<pid_t> below{root}, out;
    for (size_t i = 0; i < below.size(); ++i)
        for (size_t k = 0; k < all.size(); ++k)
            if (all[k].second == below[i]) {
                below.push_back(all[k].first);
                if (name.empty() || names[k] == name) out.push_back(all[k].first);
            }
    return out;
}

// The three load averages as /proc/loadavg gives them ("1.20 0.85 0.60").
inline std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace vz::testing
