#pragma once
// A real vuzeruduze-rendezvous on loopback for the end-to-end tests, with its log in a file and
// the means to kill it and start it again on the same port.
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/rendezvous.hpp"

namespace vz::e2e {

class RendezvousServer {
  public:
    using Clock = std::chrono::steady_clock;

    // `extra`: further options of the program (e.g. "--relay-idle-timeout", "3").
    explicit RendezvousServer(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
        for (int attempt = 0; attempt < 20 && !ready_; ++attempt) {
            port_ = 20000 +
                    static_cast<int>(
                        (Clock::now().time_since_epoch().count() / 1000 + attempt * 7919) % 40000);
            ready_ = launch();
        }
    }
    bool ready() const { return ready_; }
    std::string v4() const { return "127.0.0.1:" + std::to_string(port_); }

    // Kills the server at once (SIGKILL): its connections break without a goodbye.
    void kill() {
        process_ = vz::testing::Process();
        ready_ = false;
    }
    // Starts the server again on the same port; false when it does not listen within the limit.
    bool start_again() {
        ready_ = launch();
        return ready_;
    }

    // Everything the server logged so far (all its runs).
    std::string log_text() const {
        std::ifstream in(log_path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The log lines that contain `text`.
    std::vector<std::string> log_lines(const std::string& text) const {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // Waits for a log line that contains `text`.
    std::optional<std::string> wait_log(const std::string& text, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto lines = log_lines(text); !lines.empty()) return lines.front();
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

  private:
    bool launch() {
        testing::RendezvousLaunch how;
        how.address = v4();
        how.options = {"--public-ip", "127.0.0.1"};
        how.options.insert(how.options.end(), extra_.begin(), extra_.end());
        how.env = {{"NO_COLOR", "1"}, {"VUZERUDUZE_LOG", "vuzeruduze_rendezvous=info,warn"}};
        how.log_path = log_path_;
        how.limit = std::chrono::seconds(5);
        return testing::start_rendezvous(process_, how).has_value();
    }

    std::vector<std::string> extra_;
    vz::testing::TempDir dir_;
    std::string log_path_ = dir_.path() + "/rendezvous.log";
    vz::testing::Process process_;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace vz::e2e
