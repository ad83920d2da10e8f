#pragma once
// A real vuzeruduze-rendezvous started for a test or a benchmark: on a loopback TCP port, ready
// once it accepts connections.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace vz::testing {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_tcp_port();

// The program as this build made it.
std::string rendezvous_program();

struct RendezvousLaunch {
    std::string address;                // host:port to listen on; a free loopback port when empty
    std::vector<std::string> launcher;  // runs the program under another one when not empty
    std::vector<std::string> options;   // after "--listen ADDRESS --relay-ports 0", so they win
    std::map<std::string, std::string> env;
    std::string log_path;  // the server's stdout and stderr are appended to it when not empty
    std::chrono::milliseconds limit = std::chrono::seconds(10);  // to start listening
};

// Starts the server as `server`; the address it listens on once it accepts connections, or why
// not ("the server exited", "the server never listened").
std::expected<std::string, std::string> start_rendezvous(Process& server,
                                                         const RendezvousLaunch& how);

}  // namespace vz::testing
