#pragma once
// A real vuzeruduze-rendezvous for the integration tests: started on a free loopback port with
// limits no test reaches, ready once it accepts connections.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace vz::network::test {

inline const std::string kServerProgram =
    std::string(VZ_BINARY_DIR) + "/rendezvous/vuzeruduze-rendezvous";

inline std::uint16_t free_tcp_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

struct RendezvousLaunch {
    std::vector<std::string> launcher;  // runs the program under another one when not empty
    std::vector<std::string> options;   // after the defaults, so they win
    std::map<std::string, std::string> env;
};

// Starts the server as `server` and sets `address` to where it listens; returns once it accepts
// connections (a fatal test failure when it exits or never listens within 10 s).
inline void start_rendezvous(testing::Process& server, std::string& address,
                             const RendezvousLaunch& how) {
    using namespace std::chrono_literals;
    namespace ip = boost::asio::ip;
    const std::uint16_t port = free_tcp_port();
    address = "127.0.0.1:" + std::to_string(port);
    testing::Process::Options o;
    o.args = how.launcher;
    o.args.insert(o.args.end(), {kServerProgram, "--listen", address, "--relay-ports", "0",
                                 "--register-limit", "100000", "--lookup-limit", "100000",
                                 "--alloc-limit", "100000"});
    o.args.insert(o.args.end(), how.options.begin(), how.options.end());
    o.env = how.env;
    server = testing::Process(std::move(o));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        boost::asio::io_context io;
        ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) break;
        ASSERT_TRUE(server.running()) << "the server exited";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never listened";
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace vz::network::test
