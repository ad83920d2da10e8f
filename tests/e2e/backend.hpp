#pragma once
// One vuzeruduze-ipc child driven over its JSON-line IPC like the frontend drives it, for the
// end-to-end tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "tests/support/process.hpp"

namespace vz::e2e {

using vz::json::Json;
using vz::testing::Process;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One vuzeruduze-ipc child with its own home and data folder.
class Backend {
  public:
    // `launcher` comes before the program (for example a command that runs it in another
    // network namespace); it must exec what follows, so the process id stays the backend's.
    Backend(const std::string& home, std::map<std::string, std::string> env = {},
            std::vector<std::string> launcher = {})
        : home_(home) {
        Process::Options o;
        // The log goes to a file, so a long session never stalls on a full pipe; the shell
        // becomes the backend (same process id).
        log_path_ = home + "/backend-stderr.log";
        o.args = std::move(launcher);
        for (std::string a : {std::string("/bin/sh"), std::string("-c"),
                              std::string("exec \"$0\" 2>>\"$1\""),
                              std::string(VZ_BINARY_DIR) + "/desktop/vuzeruduze-ipc", log_path_})
            o.args.push_back(std::move(a));
        o.env = {{"HOME", home},
                 {"XDG_DATA_HOME", home + "/data"},
                 {"VUZERUDUZE_LOG", "vuzeruduze=info"}};
        for (auto& [k, v] : env) o.env[k] = v;
        if (!o.env.contains("DISPLAY")) o.unset_env.push_back("DISPLAY");
        o.pipe_stdin = o.pipe_stdout = true;
        process_ = Process(std::move(o));
    }

    // Ends the child and fails the test when a sanitizer build of it reported a fault in its
    // log (which no test reads whole).
    ~Backend() {
        // End of input quits the backend the way the window quits it, so that a sanitizer build
        // writes its whole report; one that does not quit in time is killed.
        process_.close_stdin();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (process_.running() && Clock::now() < deadline)
            process_.read_line(std::chrono::milliseconds(20));  // never blocks it on a full pipe
        process_ = Process();
        std::ifstream in(log_path_, std::ios::binary);
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "WARNING: ThreadSanitizer", "runtime error: "}) {
            if (auto at = log.find(mark); at != std::string::npos) {
                auto from = log.rfind('\n', at);
                ADD_FAILURE() << "vuzeruduze-ipc (" << home_ << ") reported:\n"
                              << log.substr(from == std::string::npos ? 0 : from + 1, 16000);
                break;
            }
        }
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    fs::path data_dir() const { return fs::path(home_) / "data" / "VuzeRuduze"; }

    // Sends a command and waits for its answer; events that arrive meanwhile are queued.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        const int id = ++next_id_;
        send(id, cmd, args);
        return answer(id);
    }
    void send(int id, const std::string& cmd, const Json& args) {
        Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
        ASSERT_TRUE(process_.write_stdin(req.dump() + "\n"));
    }
    // Writes several commands in one go (one write to the backend's input); their ids in order.
    std::vector<int> send_together(const std::vector<std::pair<std::string, Json>>& commands) {
        std::string lines;
        std::vector<int> ids;
        for (const auto& [cmd, args] : commands) {
            ids.push_back(++next_id_);
            lines += Json{{"id", ids.back()}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        }
        EXPECT_TRUE(process_.write_stdin(lines));
        return ids;
    }
    int send_async(const std::string& cmd, const Json& args = Json::object()) {
        const int id = ++next_id_;
        send(id, cmd, args);
        return id;
    }
    Json answer(int id, std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (auto it = answers_.find(id); it != answers_.end()) {
            Json j = it->second;
            answers_.erase(it);
            return j;
        }
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto j = next_line(deadline);
            if (!j) break;
            if (j->contains("event")) {
                events_.push_back(*j);
            } else if ((*j)["id"] == id) {
                return *j;
            } else if ((*j)["id"].is_number_integer()) {
                answers_[(*j)["id"].get<int>()] = *j;
            }
        }
        ADD_FAILURE() << "no answer for " << id << "\n" << stderr_text();
        return Json();
    }

    // The first queued or incoming event of that name that satisfies `match`.
    std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds limit,
                                   const std::function<bool(const Json&)>& match = {}) {
        auto fits = [&](const Json& e) {
            return e["event"] == name && (!match || match(e["payload"]));
        };
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (fits(*it)) {
                Json e = *it;
                events_.erase(events_.begin(), it + 1);
                return e["payload"];
            }
        }
        events_.clear();
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto j = next_line(deadline);
            if (!j) break;
            if (!j->contains("event")) {
                if ((*j)["id"].is_number_integer()) answers_[(*j)["id"].get<int>()] = *j;
                continue;
            }
            if (fits(*j)) return (*j)["payload"];
        }
        return std::nullopt;
    }

    Json status() { return call("get_connection_status")["ok"]; }

    // Polls the status until its type is `type`.
    bool wait_status(const std::string& type,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (status()["type"] == type) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // What the backend logged since the last call.
    std::string stderr_text() {
        std::ifstream in(log_path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(log_read_));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        log_read_ += text.size();
        return text;
    }
    // Sends a signal to the backend process (SIGKILL: it is gone at once).
    void signal(int sig) { process_.signal(sig); }
    // Whether the backend process still runs (false once it exited or died).
    bool alive() { return process_.running(); }
    // The backend's process id (the shell execs it, so it is the child's own).
    pid_t pid() const { return process_.pid(); }

  private:
    std::optional<Json> next_line(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = process_.read_line(left);
        if (!line) return std::nullopt;
        auto j = vz::json::parse_strict(*line);
        if (!j) {
            ADD_FAILURE() << "not JSON: " << *line;
            return Json::object();
        }
        return *j;
    }

    std::string home_;
    std::string log_path_;
    size_t log_read_ = 0;
    Process process_;
    int next_id_ = 0;
    std::vector<Json> events_;
    std::map<int, Json> answers_;
};

}  // namespace vz::e2e
