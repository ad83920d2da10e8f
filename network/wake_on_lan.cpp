/*
 * Turns MAC address text into a wake-up packet and sends it as a single UDP datagram. The
 * coroutine parses the text first, so a bad address costs no socket, then opens an IPv4 socket,
 * works out the target and sends. Failures come back as message text in std::expected, and those
 * from the target lookup onward name the destination. The parsing and packet-building functions
 * share no state and can be used on their own.
 */
#include "network/wake_on_lan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "network/awaitable.hpp"

namespace vz::network {
namespace {

namespace asio = boost::asio;

// What a digit parser reports for a character that is no hexadecimal digit.
constexpr std::string_view kInvalidDigit = "invalid digit found in string";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pair of characters as a byte: two hex digits, or '+' and one hex digit.
std::optional<std::uint8_t> parse_pair(char first, char second) {
    // The second character must be a digit even after '+': "+A" gives 0x0A, but "A+" is refused.
    int low = hex_value(second);
    if (low < 0) return std::nullopt;
    if (first == '+') return static_cast<std::uint8_t>(low);
    int high = hex_value(first);
    if (high < 0) return std::nullopt;
    // For "Ab" this is 10 * 16 + 11 = 171, or 0xAB.
    return static_cast<std::uint8_t>(high * 16 + low);
}

}  // namespace

std::expected<MacAddress, std::string> parse_mac_address(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    // Separators are dropped wherever they stand, so their number and position are not checked.
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits),
                 [](char c) { return c != ':' && c != '-'; });
    // Counts bytes, not characters. Exactly 12 keeps the highest index below, 2 * 5 + 1 = 11, in
    // range.
    if (digits.size() != 12) {
        return std::unexpected(
            std::string("Invalid MAC address: expected 6 hex bytes (e.g. AA:BB:CC:DD:EE:FF)"));
    }
    MacAddress mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        auto byte = parse_pair(digits[2 * i], digits[2 * i + 1]);
        if (!byte) return std::unexpected(fmt::format("Invalid MAC hex byte: {}", kInvalidDigit));
        mac[i] = *byte;
    }
    return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
    MagicPacket packet{};
    std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
    for (std::size_t copy = 0; copy < 16; ++copy) {
        // The last copy, number 15, starts at 6 + 15 * 6 = 96 and ends exactly at the packet's 102
        // bytes.
        std::copy(mac.begin(), mac.end(), packet.begin() + 6 + copy * mac.size());
    }
    return packet;
}

async::Task<std::expected<std::string, std::string>> send_wake_on_lan(
    std::string_view mac_text, std::optional<std::string> broadcast, std::uint16_t port) {
    // The view is read only here, before the first co_await in this body, so later steps do not
    // depend on the caller's text.
    auto mac = parse_mac_address(mac_text);
    if (!mac) co_return std::unexpected(mac.error());
    const MagicPacket packet = magic_packet(*mac);
    const std::string host = broadcast ? *broadcast : std::string(kDefaultWakeBroadcast);
    const std::string destination = fmt::format("{}:{}", host, port);

    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    // Skipped if opening failed, so ec keeps the first error and one check serves both steps.
    if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return std::unexpected(fmt::format("Failed to bind UDP socket: {}", ec.message()));
    // Systems refuse a send to a broadcast address on a socket without this option.
    socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) co_return std::unexpected(fmt::format("Failed to enable broadcast: {}", ec.message()));

    auto send_failed = [&](std::string_view why) {
        return std::unexpected(
            fmt::format("Failed to send WoL packet to {}: {}", destination, why));
    };
    asio::ip::udp::endpoint target;
    // Caught ahead of both lookups, so an empty name never reaches the resolver.
    if (host.empty()) co_return send_failed("invalid socket address");
    // An error here only means the host is no literal address; it is then looked up as a name.
    if (auto literal = asio::ip::make_address(host, ec); !ec) {
        target = {literal, port};
    } else {
        asio::ip::udp::resolver resolver(executor);
        // Restricted to IPv4 to match the socket opened above.
        auto [rec, found] = co_await resolver.async_resolve(asio::ip::udp::v4(), host,
                                                            std::to_string(port), kTuple);
        if (rec) co_return send_failed(rec.message());
        if (found.empty()) co_return send_failed("no addresses to send data to");
        // Only the first address found is used, which keeps it to one datagram.
        target = found.begin()->endpoint();
    }
    // The buffer refers to packet without copying it; packet lives in the coroutine frame and so
    // outlasts the send.
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(packet), target, kTuple);
    if (sec) co_return send_failed(sec.message());
    if (sent != packet.size()) co_return send_failed("short send");
    co_return destination;
}

}  // namespace vz::network
