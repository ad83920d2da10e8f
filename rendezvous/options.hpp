#pragma once
// Command-line options of vuzeruduze-rendezvous.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vz::rendezvous {

struct ServerOptions {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::any(), 9800};
    // Relay port range; 0-0 lets the system choose each port.
    std::uint16_t relay_port_low = 40000;
    std::uint16_t relay_port_high = 40999;
    // The IP written into relay addresses; unspecified (the default): the address the requester
    // reached us at.
    boost::asio::ip::address public_ip;

    // A registration without keep-alive or re-registration for this long is no longer found;
    // signaling connections silent for this long are closed.
    std::chrono::milliseconds registration_timeout{60'000};
    // How long a connection ID stays bound to its key after the registration went silent.
    std::chrono::milliseconds id_reservation{7LL * 24 * 3600 * 1000};
    // A relay allocation without traffic for this long is closed.
    std::chrono::milliseconds relay_idle_timeout{60'000};
    // A relay allocation whose host side has not announced itself for this long is closed.
    std::chrono::milliseconds relay_announce_timeout{5'000};
    // A relay allocation whose host side has sent nothing but its announcement for this long
    // gives up its place.
    std::chrono::milliseconds relay_answer_timeout{10'000};

    std::size_t max_registrations = 100'000;
    std::size_t max_connections = 20'000;
    std::size_t max_connections_per_ip = 256;
    // Bounded by the relay port range as well (two ports a session).
    std::size_t max_relay_sessions = 1000;
    // Open relay sessions for one host connection ID, and asked for from one network (a /24, a
    // /64 for IPv6).
    std::size_t max_relay_per_host = 8;
    std::size_t max_relay_per_ip = 16;
    // Open relay sessions for one host ID asked for from one network (below the per-host cap).
    std::size_t max_relay_per_host_requester = 2;

    // Requests per source IP per minute (token buckets, burst of the same size).
    double register_limit = 60;
    double lookup_limit = 120;
    double alloc_limit = 30;
};

// Parses the arguments after the program name. On "--help" returns the usage text as error with
// `help` set.
struct OptionsError {
    std::string message;
    bool help = false;
};
std::expected<ServerOptions, OptionsError> parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace vz::rendezvous
