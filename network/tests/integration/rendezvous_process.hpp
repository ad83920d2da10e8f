#pragma once
// A real vuzeruduze-rendezvous for the integration tests: started on a free loopback port with
// limits no test reaches, ready once it accepts connections.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/rendezvous.hpp"

namespace vz::network::test {

// Starts the server as `server` and sets `address` to where it listens; returns once it accepts
// connections (a fatal test failure when it exits or never listens within 10 s).
inline void start_rendezvous(testing::Process& server, std::string& address,
                             testing::RendezvousLaunch how) {
    how.options.insert(how.options.begin(), {"--register-limit", "100000", "--lookup-limit",
                                             "100000", "--alloc-limit", "100000"});
    auto started = testing::start_rendezvous(server, how);
    ASSERT_TRUE(started) << started.error();
    address = *started;
}

}  // namespace vz::network::test
