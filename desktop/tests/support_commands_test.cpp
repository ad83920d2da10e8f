// Invitation links and wake-on-LAN through the IPC dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "desktop/tests/dispatch_test_support.hpp"
#include "network/wake_on_lan.hpp"

using namespace vz;
using namespace vz::desktop;
using vz::json::Json;

namespace {

namespace asio = boost::asio;

// Inherits the driver as protected, so the tests can use call and state directly as if they were
// members of the fixture.
class SupportCommands : public ::testing::Test, protected desktop::testing::CommandDriver {};

constexpr std::string_view kNoId = "No active connection ID - register with server first";

}  // namespace

TEST_F(SupportCommands, InviteLinkFollowsTheStoredConnectionId) {
    auto before = call("generate_invite_link");
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), kNoId);

    for (std::string id : {"123456789", "abc/def"}) {  // a server-assigned ID is used as it comes
        state->lock_blocking()->connection_id = id;
        auto link = call("generate_invite_link");
        ASSERT_TRUE(link.has_value()) << link.error();
        EXPECT_EQ(*link, Json("vuzeruduze://connect/" + id));
    }

    // Makes the state look like a running host. Stopping it must also drop the connection ID,
    // which shows in the link being refused again.
    state->lock_blocking()->connection_status = ConnectionStatus::listening("0.0.0.0:4433");
    ASSERT_TRUE(call("stop_host").has_value());
    auto after = call("generate_invite_link");
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), kNoId);
}

TEST_F(SupportCommands, WakeOnLanSendsTheMagicPacketToPortNine) {
    asio::io_context io;
    asio::ip::udp::socket catcher(io);
    boost::system::error_code ec;
    catcher.open(asio::ip::udp::v4());
    // Bound before the command runs, because a datagram sent to a port nobody holds is lost. The
    // overload with an error code lets a refused bind skip the test instead of throwing.
    catcher.bind({asio::ip::make_address("127.0.0.1"), network::kWakeOnLanPort}, ec);
    // Port 9 needs privileges; the same sender is checked on a free port in the network tests.
    if (ec) GTEST_SKIP() << "cannot bind 127.0.0.1:9: " << ec.message();

    // Mixes upper and lower case as well as both separators in one address; all of it must come
    // out as the same six bytes.
    auto r = call("wake_on_lan", R"({"mac":"aa-BB:cc-DD:ee-FF","broadcast":"127.0.0.1"})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    // Larger than the packet, so that extra bytes would show in the received size instead of being
    // cut off.
    std::array<std::uint8_t, 200> buffer{};
    asio::ip::udp::endpoint from;
    // A magic packet is six bytes of 0xFF followed by the address sixteen times: 6 + 16 * 6 = 102.
    ASSERT_EQ(catcher.receive_from(asio::buffer(buffer), from), 102u);
    auto expected = network::magic_packet({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
}

TEST_F(SupportCommands, WakeOnLanMacErrors) {
    // The first address has valid digits but spaces as separators, so it does not split into six
    // parts. The second splits correctly and fails only when "GG" is read as a number, hence the
    // different message.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"mac":"AA BB CC DD EE FF"})",
         "Invalid MAC address: expected 6 hex bytes (e.g. AA:BB:CC:DD:EE:FF)"},
        {R"({"mac":"GG:BB:CC:DD:EE:FF","broadcast":null})",
         "Invalid MAC hex byte: invalid digit found in string"},
    };
    for (const auto& [args, error] : cases) {
        auto r = call("wake_on_lan", args);
        ASSERT_FALSE(r.has_value()) << args;
        EXPECT_EQ(r.error(), error);
    }
}
