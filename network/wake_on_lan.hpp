#pragma once
// Wake-on-LAN: the 102-byte magic packet (6 bytes of 0xFF, then the MAC address 16 times), sent
// once to UDP port 9 of a broadcast address.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"

namespace vz::network {

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;

inline constexpr std::string_view kDefaultWakeBroadcast = "255.255.255.255";
inline constexpr std::uint16_t kWakeOnLanPort = 9;

// Hexadecimal MAC text with any ':' and '-' separators. Failure: "Invalid MAC address: ..." or
// "Invalid MAC hex byte: ...".
std::expected<MacAddress, std::string> parse_mac_address(std::string_view text);

MagicPacket magic_packet(const MacAddress& mac);

// Sends the magic packet for `mac` once to "<broadcast>:<port>" from a fresh IPv4 socket with
// broadcast permission; `broadcast` empty means the default. Returns the destination text, or
// the error text the user sees.
async::Task<std::expected<std::string, std::string>> send_wake_on_lan(
    std::string_view mac, std::optional<std::string> broadcast,
    std::uint16_t port = kWakeOnLanPort);

}  // namespace vz::network
