// MAC parsing, the magic packet and its one datagram on the wire.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include "network/wake_on_lan.hpp"

namespace vz::network {
namespace {

namespace asio = boost::asio;

// Both messages are spelled out in full and compared exactly, so a change of wording in the parser
// has to be repeated here.
constexpr std::string_view kLengthError =
    "Invalid MAC address: expected 6 hex bytes (e.g. AA:BB:CC:DD:EE:FF)";
constexpr std::string_view kDigitError = "Invalid MAC hex byte: invalid digit found in string";

// The length is judged after removing ':' and '-' and before looking at any digit, which decides
// the error a text gets. Spaces are not removed: "AA BB CC DD EE FF" keeps 17 characters and fails
// on length, while " ABBCCDDEEFF" has 12 and fails on its first pair.
TEST(WakeOnLan, MacTexts) {
    const MacAddress aabb{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    struct Case {
        std::string_view text;
        std::optional<MacAddress> mac;
        // Read only when mac is empty.
        std::string_view error;
    };
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:FF", aabb, ""},
        {"aa-bb-cc-dd-ee-ff", aabb, ""},
        {"AABBCCDDEEFF", aabb, ""},
        {"AA:BB-CCDD:EE-FF", aabb, ""},
        {"::AABB--CCDDEEFF::", aabb, ""},
        {"+A+b0C0D0E0F", MacAddress{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, ""},
        {"AA BB CC DD EE FF", std::nullopt, kLengthError},
        {"AA:BB:CC:DD:EE", std::nullopt, kLengthError},
        {"AA:BB:CC:DD:EE:FF:00", std::nullopt, kLengthError},
        {"", std::nullopt, kLengthError},
        {"GG:BB:CC:DD:EE:FF", std::nullopt, kDigitError},
        {"AA:BB:CC:DD:EE:F+", std::nullopt, kDigitError},
        {"A+BBCCDDEEFF", std::nullopt, kDigitError},
        {"++BBCCDDEEFF", std::nullopt, kDigitError},
        {" ABBCCDDEEFF", std::nullopt, kDigitError},
        {"\xC3\xA9"
         "BBCCDDEEFF",
         std::nullopt, kDigitError},  // 12 bytes, one of them not ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = parse_mac_address(c.text);
        if (c.mac) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *c.mac);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(WakeOnLan, MagicPacketLayout) {
    auto packet = magic_packet({1, 2, 3, 4, 5, 6});
    ASSERT_EQ(packet.size(), 102u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
    // Index 6 gives 1, index 11 gives 6 and index 12 starts again at 1, up to index 101, which
    // gives 6.
    for (std::size_t i = 6; i < 102; ++i) EXPECT_EQ(packet[i], (i - 6) % 6 + 1) << i;
}

TEST(WakeOnLan, SendsOneDatagramAndNamesTheDestination) {
    async::Runtime rt(1);
    asio::io_context io;
    // Bound before the send so the datagram has a socket to queue in; port 0 lets the system pick
    // a free port.
    asio::ip::udp::socket catcher(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = catcher.local_endpoint().port();

    auto sent =
        async::block_on(rt.executor(), send_wake_on_lan("01:02:03:04:05:06", "127.0.0.1", port));
    // Stopping here on failure matters, since the first receive below blocks until a datagram
    // arrives.
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, fmt::format("127.0.0.1:{}", port));

    // Larger than the packet, so an overlong datagram would show up as a count above 102 instead
    // of being cut to fit.
    std::array<std::uint8_t, 200> buffer{};
    asio::ip::udp::endpoint from;
    auto n = catcher.receive_from(asio::buffer(buffer), from);
    ASSERT_EQ(n, 102u);
    auto expected = magic_packet({1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    // Without this the second receive would wait forever when, as expected, nothing more was sent.
    catcher.non_blocking(true);
    boost::system::error_code ec;
    catcher.receive_from(asio::buffer(buffer), from, 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "sent more than once";
}

TEST(WakeOnLan, FailuresNameTheDestination) {
    async::Runtime rt(1);
    // A name that cannot resolve (the .invalid domain never does).
    auto unresolved =
        async::block_on(rt.executor(), send_wake_on_lan("AABBCCDDEEFF", "no-such-host.invalid"));
    ASSERT_FALSE(unresolved.has_value());
    // Only the start is compared, because the rest is the resolver's own message. The 9 is the
    // default port.
    EXPECT_TRUE(
        unresolved.error().starts_with("Failed to send WoL packet to no-such-host.invalid:9: "))
        << unresolved.error();
    // An empty broadcast text is used as given, not replaced by the default.
    auto empty = async::block_on(rt.executor(), send_wake_on_lan("AABBCCDDEEFF", ""));
    // Only std::nullopt selects the default broadcast address; an empty string is a value and
    // fails.
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().starts_with("Failed to send WoL packet to :9: ")) << empty.error();
    // MAC errors come before any socket.
    auto bad = async::block_on(rt.executor(), send_wake_on_lan("GG:BB:CC:DD:EE:FF", std::nullopt));
    // With std::nullopt the target would be the default broadcast address, but the MAC error
    // returns before a packet is built.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), kDigitError);
}

}  // namespace
}  // namespace vz::network
