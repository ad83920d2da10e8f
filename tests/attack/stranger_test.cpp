// A stranger against a real hosting vuzeruduze-ipc: any key, the whole handshake, then gone at
// once. However soon after its last handshake message it closes, only its own attempt ends: the
// host keeps taking viewers and answers its commands.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "base/async.hpp"
#include "core/secure_link.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "tests/attack/peer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz;
using namespace vz::e2e;
namespace quic = vz::network::quic;

class StrangerTest : public vz::attack::HostOnDisplay {};

// One stranger: QUIC, the whole Noise handshake as the initiator with a key of its own, then the
// connection closed `linger` after the handshake's last message. Empty when the handshake
// completed; else why not.
async::Task<std::optional<std::string>> hit_and_run(crypto::DeviceIdentity identity,
                                                    quic::UdpAddress addr,
                                                    std::chrono::microseconds linger) {
    auto endpoint = network::create_client_endpoint(network::NetworkConfig{});
    if (!endpoint) co_return endpoint.error().text();
    auto connect = network::connect_to_server(*endpoint, addr);
    auto connected = co_await std::move(connect);
    if (!connected) co_return connected.error().text();
    auto handshake = core::establish_secure_link(connected->connection, std::move(identity),
                                                 crypto::HandshakeRole::Initiator);
    auto linked = co_await std::move(handshake);
    if (!linked) co_return linked.error();
    if (linger.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, linger);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    network::close_connection(linked->connection);
    co_return std::nullopt;
}

// 200 strangers, each closing 0-5 ms after its handshake completed; each one that finds the host
// busy with the one before it tries again. Afterwards a real viewer is asked about within 5 s and
// stop_host answers within 2 s.
TEST_F(StrangerTest, PeersThatCloseRightAfterTheirHandshakeNeverFreezeTheHost) {
    Backend host = make_host();
    const std::string addr = vz::e2e::start_host(host, {{"quality", "low"}});
    ASSERT_FALSE(addr.empty());
    const auto target = vz::attack::udp_address(addr);

    async::Runtime runtime(2);
    const auto seed = std::random_device{}();
    std::cout << "[ seed     ] " << seed << "\n";
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> linger_us(0, 5000);
    int completed = 0;
    int busy_refusals = 0;
    for (int i = 0; i < 200; ++i) {
        const auto identity = vz::attack::fresh_identity();
        const auto linger = std::chrono::microseconds(linger_us(rng));
        bool done = false;
        // The host refuses a stranger while the one before is still being let go; a host that
        // answers no handshake at all is frozen, and the test ends there.
        for (int tries = 0; !done && tries < 400; ++tries) {
            auto attempt = async::with_timeout(hit_and_run(identity, target, linger), 10s);
            auto result = async::block_on(runtime.executor(), std::move(attempt));
            ASSERT_TRUE(result) << "stranger " << i << ": no handshake answer within 10 s\n"
                                << host.stderr_text();
            if (!*result) {
                done = true;
            } else {
                ++busy_refusals;
                std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_TRUE(done) << "stranger " << i << " never got through\n" << host.stderr_text();
        ++completed;
    }
    std::cout << "[ measure  ] " << completed << " strangers completed their handshake, "
              << busy_refusals << " tries refused while the host was busy\n";

    // A real viewer is still asked about, at once.
    TempDir viewer_home;
    Backend viewer(viewer_home.path());
    const auto viewer_fingerprint = viewer.call("get_device_info")["ok"]["fingerprint"];
    const auto asked_by = Clock::now() + 5s;
    bool asked = false;
    while (!asked && Clock::now() < asked_by) {
        auto info = viewer.call("connect_to_peer", {{"addr", addr}});
        if (!info.contains("ok")) {
            std::this_thread::sleep_for(50ms);  // the last stranger may still hold the host
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(asked_by - Clock::now(), Clock::duration(1ms)));
        asked =
            host.wait_event("viewer-fingerprint", left,
                            [&](const Json& p) { return p["fingerprint"] == viewer_fingerprint; })
                .has_value();
    }
    EXPECT_TRUE(asked) << "no prompt for a real viewer within 5 s\n" << host.stderr_text();

    const int stop = host.send_async("stop_host");
    auto answered = host.answer(stop, 2s);
    EXPECT_EQ(answered["ok"], nullptr) << answered.dump() << "\n" << host.stderr_text();
}

}  // namespace
