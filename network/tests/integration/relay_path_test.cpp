// The relay path of both roles against a real vuzeruduze-rendezvous on loopback: the signaling
// client keeps a registration alive and hands RelayConnect notices over; the viewer falls back
// from a host that does not answer to the relay; the host accepts it through its relay socket.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <future>
#include "base/lock.hpp"
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "network/relay_client.hpp"
#include "network/signaling_client.hpp"
#include "network/tests/test_identity.hpp"
#include "network/streams.hpp"
#include "network/tests/integration/rendezvous_process.hpp"
#include "tests/support/process.hpp"

namespace vz::network {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

using testing::free_tcp_port;

// A UDP address on which nothing answers (a bound socket that never reads).
struct SilentPeer {
    // Declared before `sock`, which is built from it. It is never run: the socket only holds its
    // port, so datagrams sent there get no answer.
    asio::io_context io;
    udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    udp::endpoint addr() const { return sock.local_endpoint(); }
};

// Log records of one target, collected while the object lives.
class LogCapture {
  public:
    // The observer captures `this`, so the object must stay where it was built for as long as it
    // is registered. Targets are compared whole, not by prefix.
    explicit LogCapture(std::string target) : target_(std::move(target)) {
        token_ = log::add_observer([this](const log::Record& r) {
            if (r.target != target_) return;
            // Records arrive on runtime threads while the test thread reads them.
            vz::Lock lock(mutex_);
            messages_.push_back(r.message);
        });
    }
    // Runs before the members are destroyed, so the observer is gone by the time its mutex and
    // vector go.
    ~LogCapture() { log::remove_observer(token_); }
    // Returns a copy, so that callers can walk it while more records come in.
    std::vector<std::string> messages() {
        vz::Lock lock(mutex_);
        return messages_;
    }
    // Looks through all records so far every 10 ms, so a message logged before the call counts
    // too. The text has to match in full.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : messages())
                if (m == text) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

  private:
    std::string target_;
    int token_ = 0;
    vz::Mutex mutex_;
    std::vector<std::string> messages_;
};

class RelayPathTest : public ::testing::Test {
  protected:
    async::Runtime rt{2};
    testing::Process server;
    std::string address;

    // The filter is shared by the whole process, so TearDown puts the default back for the next
    // test.
    void SetUp() override { log::set_filter(*log::Filter::parse("vuzeruduze=debug")); }
    void TearDown() override { log::set_filter(*log::Filter::parse(log::Filter::kDefault)); }

    // Has to run before connect(), which uses the `address` obtained here.
    void start_server() {
        testing::RendezvousLaunch how;
        how.options = {"--public-ip", "127.0.0.1"};
        how.env = {{"NO_COLOR", "1"}};
        test::start_rendezvous(server, address, std::move(how));
    }

    // Blocks the calling thread until the task is done. Two sides that wait for each other
    // therefore need two threads, which the tests get from std::async.
    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(rt.executor(), std::move(task));
    }

    // The optional is always filled, so connect() may dereference it without a check.
    static async::Task<std::optional<SignalingResult<SignalingConnection>>> connect_opt(
        std::string server) {
        auto r = co_await connect_rendezvous(std::move(server));
        co_return std::optional<SignalingResult<SignalingConnection>>(std::move(r));
    }
    SignalingConnection connect() {
        auto r = *run(connect_opt(address));
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return std::move(*r);
    }
};

// Port 0 lets the system pick a free port, so several endpoints in one test do not collide.
NetworkConfig loopback_config() {
    NetworkConfig c;
    c.bind_addr = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    return c;
}

TEST(ConnectionId, DrawnFromTheClock) {
    // Fixed inputs pin the exact output: the ID depends on the given nanosecond count alone.
    EXPECT_EQ(connection_id_from_nanos(0), "654560741");
    EXPECT_EQ(connection_id_from_nanos(1'700'000'000'000'000'000ULL), "938407025");
    for (int i = 0; i < 100; ++i) {
        auto id = generate_connection_id();
        ASSERT_EQ(id.size(), 9u);
        // No leading zero, so the ID keeps its nine digits even when it is handled as a number.
        EXPECT_NE(id[0], '0');
    }
}

// The whole relay road: a host registered through its signaling client, a viewer whose direct
// attempt goes unanswered, the allocation, both init datagrams and QUIC through the relay.
TEST_F(RelayPathTest, ViewerFallsBackToTheRelayAndTheHostAcceptsIt) {
    start_server();
    LogCapture signaling{std::string(kSignalingLogTarget)};

    auto [stop_tx, stop_rx] = async::make_channel<std::monostate>(1);
    auto [relay_tx, relay_rx] = async::make_channel<RelayRequest>(kRelayRequestCapacity);
    SignalingClientParams params{address, "555666777", test::test_identity(5), "relay-host",
                                 4433, {}};
    async::spawn_detached(rt.executor(),
                          run_signaling_client(params, std::move(stop_rx), std::move(relay_tx)));
    // The lookup below finds the host only once it is registered, so the test must not go on
    // earlier. The capture was set up before the client started and cannot have missed the
    // message.
    ASSERT_TRUE(signaling.wait_for("registered with rendezvous server", 10s));

    SilentPeer silent;
    // The viewer has a signaling connection of its own, apart from the one the host's client keeps
    // open.
    auto viewer_signaling = connect();
    auto lookup = run(lookup_peer(viewer_signaling, "555666777"));
    ASSERT_TRUE(lookup.has_value()) << lookup.error().text();

    // The host side: take the relay request, announce the relay socket, accept the viewer.
    auto host = std::async(std::launch::async, [&]() -> NetResult<PeerConnection> {
        // Runs on its own thread because the viewer's call below blocks the test thread until the
        // host has accepted. The request arrives only after the viewer's direct attempt has run
        // out, which the 20 s leave room for.
        auto request = relay_rx.recv_blocking_for(20s);
        if (!request) return std::unexpected(NetworkError::relay_error("no relay request"));
        auto endpoint = run(create_relay_server_endpoint(request->relay_addr, loopback_config()));
        if (!endpoint) return std::unexpected(endpoint.error());
        return run(accept_relay_connection(endpoint->endpoint));
    });

    auto viewer =
        run(connect_with_relay_fallback(silent.addr(), loopback_config(), viewer_signaling,
                                        "123123123", "555666777", "viewer-123123123", 300ms));
    // If this returns early, the future from std::async still waits for the host thread in its
    // destructor, so the locals that thread uses by reference stay alive.
    ASSERT_TRUE(viewer.has_value()) << viewer.error().text();
    EXPECT_TRUE(viewer->relayed);
    auto accepted = host.get();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();

    // A frame crosses the relay both ways.
    auto sent = run(open_bidi(viewer->peer.connection, StreamType::Control));
    ASSERT_TRUE(sent.has_value());
    const std::vector<uint8_t> hello{'h', 'i'};
    ASSERT_TRUE(run(write_frame(sent->send, hello)).has_value());
    auto got = run(accept_bidi(accepted->connection));
    ASSERT_TRUE(got.has_value());
    auto frame = run(read_frame(got->recv));
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_EQ(***frame, hello);

    // Stopping the client closes the relay-request channel.
    stop_tx = {};
    // The assignment above drops the only sender, and the client takes the closed stop channel as
    // its signal; no value is ever sent through it.
    auto after = relay_rx.recv_blocking_for(10s);
    EXPECT_FALSE(after.has_value());
    // An empty receive could also mean that the 10 s ran out; this tells a closed channel from a
    // slow one.
    EXPECT_TRUE(relay_rx.is_closed());
}

TEST_F(RelayPathTest, DirectPathWinsWhenTheHostAnswers) {
    start_server();
    auto viewer_signaling = connect();
    auto server_ep = run(create_server_endpoint(loopback_config()));
    ASSERT_TRUE(server_ep.has_value());
    // Accepting has to be under way while the viewer connects, hence the second thread.
    auto accepting =
        std::async(std::launch::async, [&] { return run(accept_connection(server_ep->endpoint)); });
    // No host is registered as 987987987, so a fallback to the relay could not succeed; the
    // connection has to be the direct one.
    auto viewer =
        run(connect_with_relay_fallback(server_ep->local_addr, loopback_config(), viewer_signaling,
                                        "123123123", "987987987", "viewer-123123123"));
    ASSERT_TRUE(viewer.has_value()) << viewer.error().text();
    EXPECT_FALSE(viewer->relayed);
    EXPECT_EQ(viewer->peer.remote_addr, server_ep->local_addr);
    auto a = accepting.get();
    // Two layers: the accept did not fail, and it did yield a connection.
    EXPECT_TRUE(a.has_value() && a->has_value());
}

// Refusals of the relay path come back with the server's text; the direct failure is only logged.
TEST_F(RelayPathTest, RelayRefusalIsTheError) {
    start_server();
    LogCapture relay_log{std::string(kRelayClientLogTarget)};
    SilentPeer silent;
    auto viewer_signaling = connect();
    // Nothing answers at the direct address and nobody has registered 111222333, so both roads
    // fail in turn.
    auto viewer =
        run(connect_with_relay_fallback(silent.addr(), loopback_config(), viewer_signaling,
                                        "123123123", "111222333", "viewer-123123123", 200ms));
    ASSERT_FALSE(viewer.has_value());
    // The relay's error wins over the timeout of the direct attempt, which shows up only in the
    // log checked below.
    EXPECT_EQ(viewer.error().kind(), NetworkError::Kind::RelayError);
    bool logged = false;
    // No waiting is needed: the message is logged before the relay attempt, whose result is
    // already here.
    for (const auto& m : relay_log.messages())
        logged = logged || m == "direct connection failed: timeout, falling back to relay";
    EXPECT_TRUE(logged);
}

TEST_F(RelayPathTest, HostRelayEndpointSendsOneInitDatagramAndTimesOut) {
    SilentPeer relay;
    auto endpoint = run(create_relay_server_endpoint(relay.addr(), loopback_config()));
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text();
    char buf[64];
    udp::endpoint from;
    // The socket was bound before the endpoint was created, so the datagram is queued even if it
    // came before this call. It carries no terminator, hence the string built from `n`.
    auto n = relay.sock.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), std::string(kRelayInitDatagram));
    // The datagram has to leave from the endpoint's own port; one sent from a separate socket
    // would show the relay a different port.
    EXPECT_EQ(from.port(), endpoint->local_addr.port());
    auto accepted = run(accept_relay_connection(endpoint->endpoint, 200ms));
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().text(), "timeout");

    // The local socket is bound to an IPv4 address and cannot send to ::1, so creation fails at
    // the init datagram, whether or not anything listens there.
    auto v6 = run(create_relay_server_endpoint(udp::endpoint(asio::ip::make_address("::1"), 9),
                                               loopback_config()));
    ASSERT_FALSE(v6.has_value());
    EXPECT_TRUE(v6.error().text().starts_with("relay error: send relay init (host): "))
        << v6.error().text();
}

// A server nobody can reach: the waits between attempts grow 2 s, 4 s, ...; the stop channel
// closing ends the client during a wait.
TEST_F(RelayPathTest, SignalingClientBacksOffAndStops) {
    LogCapture signaling{std::string(kSignalingLogTarget)};
    auto [stop_tx, stop_rx] = async::make_channel<std::monostate>(1);
    auto [relay_tx, relay_rx] = async::make_channel<RelayRequest>(kRelayRequestCapacity);
    // A port that was just free has no listener, so each attempt fails at the connect step.
    SignalingClientParams params{"127.0.0.1:" + std::to_string(free_tcp_port()),
                                 "555666777",
                                 test::test_identity(5),
                                 "relay-host",
                                 4433,
                                 {}};
    async::spawn_detached(rt.executor(),
                          run_signaling_client(params, std::move(stop_rx), std::move(relay_tx)));
    // Like LogCapture::wait_for but by prefix, since the messages end in error text from the
    // system. The 15 s cover the first 2 s wait and the attempt after it.
    auto starts = [&](const std::string& prefix) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : signaling.messages())
                if (m.starts_with(prefix)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(
        starts("signaling reconnect failed (retry in 2s): connection failed: signaling connect: "));
    // This is logged only after the first wait is over and a second attempt has failed. The client
    // is then in its 4 s wait, which is where the stop below reaches it.
    EXPECT_TRUE(starts("signaling reconnect failed (retry in 4s): "));
    stop_tx = {};
    auto after = relay_rx.recv_blocking_for(5s);
    EXPECT_FALSE(after.has_value());
    // The client owned the only sender of this channel, so its closing shows that the client has
    // ended.
    EXPECT_TRUE(relay_rx.is_closed());
}

}  // namespace
}  // namespace vz::network
