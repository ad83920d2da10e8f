// The rendezvous protocol against a real vuzeruduze-rendezvous on loopback: registration,
// keep-alive and expiry, lookup, relay allocation with its RelayConnect notice, and the UDP relay
// (pairing, forwarding both ways, refusing strangers, expiry).
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/udp.hpp>

#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "network/signaling.hpp"
#include "network/signaling_client.hpp"
#include "network/tests/integration/rendezvous_process.hpp"
#include "network/tests/test_identity.hpp"
#include "tests/support/process.hpp"

namespace vz::network {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// The key pair whose secret is 32 bytes of `fill`.
crypto::DeviceIdentity key(std::uint8_t fill) {
    return test::test_identity(fill);
}

async::Task<std::optional<SignalingResult<SignalingConnection>>> connect_opt(std::string server) {
    auto r = co_await connect_rendezvous(std::move(server));
    co_return std::optional<SignalingResult<SignalingConnection>>(std::move(r));
}

// A running server with its own options on a free port.
class RendezvousServerTest : public ::testing::Test {
  protected:
    async::Runtime rt{2};
    testing::Process server;
    std::string address;

    // Runs the program under another one (e.g. prlimit with its options) when not empty.
    std::vector<std::string> launcher;

    void start(std::vector<std::string> extra = {}) {
        testing::RendezvousLaunch how;
        how.launcher = launcher;
        how.options = std::move(extra);
        how.env = {{"NO_COLOR", "1"}, {"VUZERUDUZE_LOG", "vuzeruduze_rendezvous=debug,warn"}};
        test::start_rendezvous(server, address, std::move(how));
    }

    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(rt.executor(), std::move(task));
    }
    SignalingConnection connect() {
        auto r = *run(connect_opt(address));
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return std::move(*r);
    }
    SignalingResult<std::string> register_on(SignalingConnection& c, std::string id,
                                             crypto::DeviceIdentity k, std::uint32_t port = 4433) {
        return run(register_host(c, std::move(id), std::move(k), "test-host", port));
    }

    // A host registered under `host_id` (key filled with `key_fill`) and a viewer holding a
    // relay allocation to it, each on a signaling connection of its own.
    std::optional<SignalingConnection> relay_host, relay_viewer;
    std::optional<RelayAllocation> allocation;
    void allocate_relay(const std::string& host_id, std::uint8_t key_fill,
                        const std::string& viewer_id) {
        relay_host = connect();
        ASSERT_TRUE(register_on(*relay_host, host_id, key(key_fill)).has_value());
        relay_viewer = connect();
        auto allocated =
            run(request_relay_allocation(*relay_viewer, viewer_id, host_id, "viewer-" + viewer_id));
        ASSERT_TRUE(allocated.has_value()) << allocated.error().text();
        allocation = std::move(*allocated);
    }
};

struct Datagram {
    std::string data;
    udp::endpoint from;
};

std::optional<Datagram> receive_within(udp::socket& s, std::chrono::milliseconds limit) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[2048];
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    return Datagram{std::string(buf, n), from};
}

udp::socket udp_socket(asio::io_context& io) {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s;
}

void send_text(udp::socket& s, const std::string& text, const udp::endpoint& to) {
    s.send_to(asio::buffer(text), to);
}

// Sends `text` from one socket until the other receives it (the relay pairs the sides
// asynchronously); returns what arrived.
std::optional<Datagram> send_until_received(udp::socket& from, const udp::endpoint& to,
                                            udp::socket& receiver, const std::string& text) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        send_text(from, text, to);
        if (auto d = receive_within(receiver, 50ms)) return d;
    }
    return std::nullopt;
}

TEST_F(RendezvousServerTest, RegisterLookupAndKeepAlive) {
    start({"--registration-timeout", "1.5"});
    auto host = connect();
    auto assigned = register_on(host, "123456789", key(1));
    ASSERT_TRUE(assigned.has_value()) << assigned.error().text();
    EXPECT_EQ(*assigned, "123456789");

    // A proposal that is not a connection ID gets a fresh one.
    auto other = connect();
    auto drawn = register_on(other, "12345", key(2));
    ASSERT_TRUE(drawn.has_value()) << drawn.error().text();
    EXPECT_EQ(drawn->size(), 9u);
    EXPECT_NE(*drawn, "123456789");

    auto viewer = connect();
    auto found = run(lookup_peer(viewer, "123456789"));
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(socket_address_text(found->addr), "127.0.0.1:4433");
    EXPECT_EQ(found->peer_public_key, key(1).public_key);

    // Keep-alives on the registering connection keep it findable well past the 1.5 s timeout.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(run(send_keepalive(host, "123456789")));
        std::this_thread::sleep_for(250ms);
    }
    auto viewer2 = connect();
    auto still = run(lookup_peer(viewer2, "123456789"));
    ASSERT_TRUE(still.has_value()) << still.error().text();
    // The other host sent nothing: it is gone.
    auto gone = run(lookup_peer(viewer2, *drawn));
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().text().starts_with("connection failed: peer not found: "))
        << gone.error().text();

    // Silence ends the registration.
    std::this_thread::sleep_for(2000ms);
    auto viewer3 = connect();
    auto expired = run(lookup_peer(viewer3, "123456789"));
    ASSERT_FALSE(expired.has_value());
    EXPECT_TRUE(expired.error().text().starts_with("connection failed: peer not found: "));
}

TEST_F(RendezvousServerTest, IdStaysBoundToItsKey) {
    start({"--registration-timeout", "1"});
    auto first = connect();
    ASSERT_TRUE(register_on(first, "555555555", key(1)).has_value());

    auto intruder = connect();
    auto refused = register_on(intruder, "555555555", key(2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error().text(),
        "connection failed: registration failed: connection ID is registered to another device");

    // The right public key (lookups hand it to anyone) without its secret half registers
    // nothing: lookups and relay notices stay with the first connection.
    auto again = connect();
    auto hijack =
        register_on(again, "555555555", crypto::DeviceIdentity(Bytes(32, 9), key(1).public_key), 5000);
    ASSERT_FALSE(hijack.has_value());
    EXPECT_EQ(hijack.error().text(),
              "connection failed: registration failed: the identity key was not proven");
    auto viewer = connect();
    auto found = run(lookup_peer(viewer, "555555555"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->addr.port(), 4433);
    ASSERT_TRUE(
        run(request_relay_allocation(viewer, "121212121", "555555555", "viewer-121212121")));
    auto pushed = run(async::with_timeout(read_signaling_frame(first), 5s));
    ASSERT_TRUE(pushed.has_value() && pushed->has_value()) << "no RelayConnect for the holder";
    EXPECT_EQ((*pushed)->tag, signaling_tag::kRelayConnect);
    // The holder may register again on its own connection.
    ASSERT_TRUE(register_on(first, "555555555", key(1), 4434).has_value());

    // The holder of the secret key takes its ID to a new connection at once, even while the old
    // one still looks open to the server (a connection that broke without a close): lookups and
    // relay notices follow the connection that proved the key last.
    auto successor = connect();
    auto same = register_on(successor, "555555555", key(1), 5000);
    ASSERT_TRUE(same.has_value()) << same.error().text();
    auto viewer2 = connect();
    auto moved = run(lookup_peer(viewer2, "555555555"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->addr.port(), 5000);
    ASSERT_TRUE(
        run(request_relay_allocation(viewer2, "131313131", "555555555", "viewer-131313131")));
    auto followed = run(async::with_timeout(read_signaling_frame(successor), 5s));
    ASSERT_TRUE(followed.has_value() && followed->has_value()) << "no RelayConnect for the successor";
    EXPECT_EQ((*followed)->tag, signaling_tag::kRelayConnect);
    first.close();

    // After the registration went silent the ID is not found, and still not free for another key.
    std::this_thread::sleep_for(1500ms);
    auto late = connect();
    auto still_refused = register_on(late, "555555555", key(2));
    ASSERT_FALSE(still_refused.has_value());
    EXPECT_NE(still_refused.error().detail.find("another device"), std::string::npos);

    // A key that is not 32 bytes is refused.
    auto shortkey = connect();
    auto bad = register_on(shortkey, "666666666", crypto::DeviceIdentity({}, Bytes(31, 1)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(),
              "connection failed: registration failed: public key must be 32 bytes");
}

// A client from before the key proof (its request offers none) is answered at once with a
// refusal that says what to do, and nothing is registered.
TEST_F(RendezvousServerTest, ClientWithoutKeyProofIsToldToUpdate) {
    start();
    auto old = connect();
    ASSERT_TRUE(run(write_signaling_message(
        old, RegisterRequest{"313131313", key(3).public_key, "old-host", 4433})));
    auto reply = run(async::with_timeout(read_signaling_frame(old), 5s));
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << "no answer";
    ASSERT_EQ((*reply)->tag, signaling_tag::kRegisterResponse);
    auto response = decode_message<RegisterResponse>((*reply)->body);
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->success);
    EXPECT_EQ(response->error_message,
              "this rendezvous server requires proof of the identity key; update the program to "
              "register");
    auto viewer = connect();
    EXPECT_FALSE(run(lookup_peer(viewer, "313131313")).has_value());
}

// A TCP relay between a client and the server that can be cut: while cut, every connection it
// carries is closed and each new one is closed as soon as it is accepted.
class CuttableLink {
  public:
    explicit CuttableLink(const std::string& server)
        : upstream_(*parse_socket_address(server)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~CuttableLink() {
        stopping_ = true;
        thread_.join();
    }
    std::string address() const { return socket_address_text(acceptor_.local_endpoint()); }
    void cut(bool on) { cut_ = on; }

  private:
    void serve() {
        acceptor_.non_blocking(true);
        std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket client(io_);
            acceptor_.accept(client, ec);
            if (!ec) {
                tcp::socket server(io_);
                server.connect(tcp::endpoint(upstream_.address(), upstream_.port()), ec);
                if (!ec && !cut_) {
                    client.non_blocking(true);
                    server.non_blocking(true);
                    pairs.emplace_back(std::move(client), std::move(server));
                }
            }
            if (cut_) pairs.clear();
            std::vector<pollfd> fds;
            for (auto& [a, b] : pairs) {
                fds.push_back({a.native_handle(), POLLIN, 0});
                fds.push_back({b.native_handle(), POLLIN, 0});
            }
            fds.push_back({acceptor_.native_handle(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < pairs.size();) {
                auto& [a, b] = pairs[i];
                bool ended = pump(a, b) || pump(b, a);
                if (ended) pairs.erase(pairs.begin() + static_cast<long>(i));
                else ++i;
            }
        }
    }
    // Moves what `from` has to `to`; true once `from` has ended.
    static bool pump(tcp::socket& from, tcp::socket& to) {
        char buf[4096];
        boost::system::error_code ec;
        std::size_t n = from.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) return false;
        if (ec) return true;
        asio::write(to, asio::buffer(buf, n), ec);
        return static_cast<bool>(ec) && ec != asio::error::would_block;
    }

    asio::io_context io_;
    udp::endpoint upstream_;
    tcp::acceptor acceptor_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A host whose connection to the server is cut for a second keeps its ID: a stranger that
// registers it meanwhile with the key any lookup hands out is refused, and the host's signaling
// client registers the same ID again once the link is back.
TEST_F(RendezvousServerTest, CutHostKeepsItsIdAgainstAStrangerWithItsPublicKey) {
    start({"--registration-timeout", "20"});
    CuttableLink link(address);
    const std::string id = "424242424";
    auto [stop_tx, stop_rx] = async::make_channel<std::monostate>(1);
    auto [relay_tx, relay_rx] = async::make_channel<RelayRequest>(kRelayRequestCapacity);
    SignalingClientParams params{link.address(), id, key(4), "real-host", 4433, {}};
    async::spawn_detached(rt.executor(),
                          run_signaling_client(params, std::move(stop_rx), std::move(relay_tx)));
    // Found at the host's port once its client has registered (or not found yet).
    auto lookup = [&]() -> SignalingResult<PeerLookup> {
        auto viewer = connect();
        return run(lookup_peer(viewer, id));
    };
    auto wait_found = [&](std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto found = lookup();
            if (found || std::chrono::steady_clock::now() > deadline) return found;
            std::this_thread::sleep_for(50ms);
        }
    };
    auto found = wait_found(10s);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    const Bytes published = found->peer_public_key;
    ASSERT_EQ(published, key(4).public_key);

    link.cut(true);
    // The server sees the host's connection close: the ID is no longer found.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lookup() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(lookup().has_value()) << "the cut was not seen";
    // The stranger holds the looked-up public key and some secret key of its own.
    auto stranger = connect();
    auto taken = register_on(stranger, id, crypto::DeviceIdentity(Bytes(32, 0x5a), published), 6000);
    ASSERT_FALSE(taken.has_value()) << "a stranger took the ID";
    EXPECT_EQ(taken.error().text(),
              "connection failed: registration failed: the identity key was not proven");
    std::this_thread::sleep_for(1s);
    link.cut(false);

    // The host's client retries with its back-off (2 s, then 4 s) and gets its ID back.
    auto back = wait_found(15s);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->addr.port(), 4433);
    EXPECT_EQ(back->peer_public_key, published);
    stop_tx = {};
}

TEST_F(RendezvousServerTest, RelayPairsTheTwoSidesAndRefusesStrangers) {
    start();
    auto host = connect();
    ASSERT_TRUE(register_on(host, "777777777", key(7)).has_value());

    auto viewer = connect();
    ASSERT_TRUE(run(lookup_peer(viewer, "777777777")).has_value());
    auto allocation =
        run(request_relay_allocation(viewer, "111111111", "777777777", "viewer-111111111"));
    ASSERT_TRUE(allocation.has_value()) << allocation.error().text();
    EXPECT_NE(allocation->host_relay, allocation->viewer_relay);

    // The host hears of it on its signaling connection.
    auto pushed = run(async::with_timeout(read_signaling_frame(host), 5s));
    ASSERT_TRUE(pushed.has_value() && pushed->has_value()) << "no RelayConnect";
    EXPECT_EQ((*pushed)->tag, signaling_tag::kRelayConnect);
    auto notice = decode_message<RelayConnect>((*pushed)->body);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->session_id, allocation->session_id);
    EXPECT_EQ(notice->relay_addr, socket_address_text(allocation->host_relay));
    EXPECT_EQ(notice->peer_id, "viewer-111111111");

    asio::io_context io;
    auto host_udp = udp_socket(io);
    auto viewer_udp = udp_socket(io);
    auto stranger = udp_socket(io);
    const std::string init(kRelayInitDatagram);
    send_text(host_udp, init, allocation->host_relay);
    send_text(viewer_udp, init, allocation->viewer_relay);

    auto to_host =
        send_until_received(viewer_udp, allocation->viewer_relay, host_udp, "from viewer");
    ASSERT_TRUE(to_host.has_value()) << "viewer datagram never reached the host";
    EXPECT_EQ(to_host->data, "from viewer");
    EXPECT_EQ(to_host->from, allocation->host_relay);

    send_text(host_udp, "from host", allocation->host_relay);
    auto to_viewer = receive_within(viewer_udp, 2000ms);
    ASSERT_TRUE(to_viewer.has_value());
    EXPECT_EQ(to_viewer->data, "from host");
    EXPECT_EQ(to_viewer->from, allocation->viewer_relay);

    // A third socket announces itself at both addresses and sends: nothing of it is forwarded,
    // and it receives nothing of the pair's traffic.
    for (const auto& relay : {allocation->host_relay, allocation->viewer_relay}) {
        send_text(stranger, init, relay);
        send_text(stranger, "injected", relay);
    }
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) {
        const std::string up = "up " + std::to_string(i);
        const std::string down = "down " + std::to_string(i);
        send_text(viewer_udp, up, allocation->viewer_relay);
        auto a = receive_within(host_udp, 2000ms);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->data, up);  // not "injected"
        send_text(host_udp, down, allocation->host_relay);
        auto b = receive_within(viewer_udp, 2000ms);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->data, down);
    }
    EXPECT_FALSE(receive_within(stranger, 200ms).has_value());

    // Larger datagrams pass unchanged.
    std::string big(1400, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    send_text(viewer_udp, big, allocation->viewer_relay);
    auto c = receive_within(host_udp, 2000ms);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->data, big);
}

// What the viewer sends before the host has announced itself is kept (a few datagrams) and
// reaches the host, in order, once it does; what goes beyond the bound is dropped.
TEST_F(RendezvousServerTest, EarlyDatagramsWaitForTheOtherSide) {
    start();
    ASSERT_NO_FATAL_FAILURE(allocate_relay("787878787", 7, "111111112"));

    asio::io_context io;
    auto host_udp = udp_socket(io);
    auto viewer_udp = udp_socket(io);
    const std::string init(kRelayInitDatagram);
    send_text(viewer_udp, init, allocation->viewer_relay);
    for (int i = 0; i < 12; ++i)
        send_text(viewer_udp, "early " + std::to_string(i), allocation->viewer_relay);
    std::this_thread::sleep_for(200ms);  // all of them are at the relay before the host comes
    send_text(host_udp, init, allocation->host_relay);
    std::vector<std::string> got;
    while (auto d = receive_within(host_udp, 1000ms)) {
        EXPECT_EQ(d->from, allocation->host_relay);
        got.push_back(d->data);
    }
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "early " + std::to_string(i));

    // Paired, traffic flows at once both ways.
    send_text(host_udp, "reply", allocation->host_relay);
    auto reply = receive_within(viewer_udp, 2000ms);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->data, "reply");
}

TEST_F(RendezvousServerTest, SideMustComeFromTheAddressThatAsked) {
    start();
    ASSERT_NO_FATAL_FAILURE(allocate_relay("888888888", 8, "222222222"));

    // Both sides asked from 127.0.0.1; an announcement from 127.0.0.2 is not theirs.
    asio::io_context io;
    udp::socket foreign(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    auto viewer_udp = udp_socket(io);
    auto host_udp = udp_socket(io);
    const std::string init(kRelayInitDatagram);
    send_text(foreign, init, allocation->viewer_relay);
    std::this_thread::sleep_for(100ms);
    // The real viewer can still claim its side.
    send_text(viewer_udp, init, allocation->viewer_relay);
    send_text(host_udp, init, allocation->host_relay);
    auto got = send_until_received(viewer_udp, allocation->viewer_relay, host_udp, "mine");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, "mine");
    send_text(foreign, "theirs", allocation->viewer_relay);
    EXPECT_FALSE(receive_within(host_udp, 200ms).has_value());
}

TEST_F(RendezvousServerTest, IdleAllocationExpires) {
    start({"--relay-idle-timeout", "1"});
    ASSERT_NO_FATAL_FAILURE(allocate_relay("999999999", 9, "333333333"));
    EXPECT_EQ(run(async::with_timeout(read_signaling_frame(*relay_host), 5s)).has_value(), true);

    asio::io_context io;
    auto host_udp = udp_socket(io);
    auto viewer_udp = udp_socket(io);
    const std::string init(kRelayInitDatagram);
    send_text(host_udp, init, allocation->host_relay);
    send_text(viewer_udp, init, allocation->viewer_relay);
    ASSERT_TRUE(
        send_until_received(viewer_udp, allocation->viewer_relay, host_udp, "alive").has_value());

    // Traffic both ways keeps it open past the timeout...
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(300ms);
        send_text(viewer_udp, "tick", allocation->viewer_relay);
        auto d = receive_within(host_udp, 1000ms);
        ASSERT_TRUE(d.has_value()) << "closed while in use";
        send_text(host_udp, "tock", allocation->host_relay);
        ASSERT_TRUE(receive_within(viewer_udp, 1000ms).has_value()) << "closed while in use";
    }
    // ...silence closes it.
    std::this_thread::sleep_for(2000ms);
    boost::system::error_code ec;
    viewer_udp.send_to(asio::buffer(std::string("late")), allocation->viewer_relay, 0, ec);
    EXPECT_FALSE(receive_within(host_udp, 500ms).has_value());
}

// One requester cannot spend a host's relay quota: its allocations stop at its own share while a
// viewer from another address still gets one that works, and the allocations whose host never
// announced itself are freed within seconds.
TEST_F(RendezvousServerTest, OneRequesterCannotSpendAHostsRelayQuota) {
    start({"--relay-announce-timeout", "1"});
    auto host = connect();
    ASSERT_TRUE(register_on(host, "565656565", key(6)).has_value());
    auto allocate = [&](SignalingConnection& from) {
        return run(request_relay_allocation(from, "444444444", "565656565", "viewer-444444444"));
    };
    auto hostile = connect();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(allocate(hostile).has_value());
    auto refused = allocate(hostile);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "relay error: too many relay sessions for this host from this network");

    // A viewer from another network: its allocation is granted and carries traffic.
    tcp::socket socket(rt.executor());
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address("127.1.0.2"), 0));
    auto colon = address.rfind(':');
    socket.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                 static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
    SignalingConnection other(std::move(socket));
    auto mine = allocate(other);
    ASSERT_TRUE(mine.has_value()) << mine.error().text();
    asio::io_context io;
    auto host_udp = udp_socket(io);
    udp::socket viewer_udp(io, udp::endpoint(asio::ip::make_address("127.1.0.2"), 0));
    const std::string init(kRelayInitDatagram);
    send_text(host_udp, init, mine->host_relay);
    send_text(viewer_udp, init, mine->viewer_relay);
    ASSERT_TRUE(send_until_received(viewer_udp, mine->viewer_relay, host_udp, "hello").has_value());

    // The two allocations nobody announced are gone after the announce time-out: the hostile
    // requester's share is free again, and the announced session still forwards.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(send_until_received(viewer_udp, mine->viewer_relay, host_udp, "still").has_value());
    for (int i = 0; i < 2; ++i) {
        auto again = allocate(hostile);
        EXPECT_TRUE(again.has_value()) << again.error().text();
    }
}

tcp::socket raw_connection(asio::io_context& io, const std::string& from,
                           const std::string& server);

// Four addresses of one /24 hold no more of a host's relay quota than one address does, however
// busy they keep their own side; a viewer from another network is relayed meanwhile. A session
// whose host never answers gives its place up within the answer time-out, while one the host
// answers goes on.
TEST_F(RendezvousServerTest, ManyAddressesOfOneNetworkLeaveTheQuotaToOthers) {
    start({"--relay-answer-timeout", "1"});
    auto host = connect();
    ASSERT_TRUE(register_on(host, "909090909", key(9)).has_value());
    auto allocate = [&](SignalingConnection& from) {
        return run(request_relay_allocation(from, "444444444", "909090909", "viewer-444444444"));
    };
    asio::io_context io;
    auto host_udp = udp_socket(io);
    const std::string init(kRelayInitDatagram);

    struct Hostile {
        std::string ip;
        SignalingConnection signaling;
        std::vector<RelayAllocation> held;
        std::optional<udp::socket> sock;
    };
    std::vector<Hostile> hostile;
    int granted = 0;
    for (const char* ip : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
        hostile.push_back({ip, SignalingConnection(raw_connection(rt.context(), ip, address)), {}, {}});
        auto& h = hostile.back();
        h.sock.emplace(io, udp::endpoint(asio::ip::make_address(ip), 0));
        for (int i = 0; i < 2; ++i) {
            auto a = allocate(h.signaling);
            if (a) {
                ++granted;
                h.held.push_back(*a);
                // Both sides announce (the host answers every RelayConnect so), and the
                // requester keeps its side busy.
                send_text(host_udp, init, a->host_relay);
                send_text(*h.sock, init, a->viewer_relay);
            } else {
                EXPECT_EQ(a.error().text(),
                          "relay error: too many relay sessions for this host from this network");
            }
        }
    }
    EXPECT_EQ(granted, 2) << "one network held more than one requester's share";
    auto keep_busy = [&] {
        for (auto& h : hostile)
            for (const auto& a : h.held) send_text(*h.sock, "busy", a.viewer_relay);
    };
    keep_busy();

    // A viewer from another network is relayed, both ways.
    SignalingConnection viewer(raw_connection(rt.context(), "127.1.0.5", address));
    auto mine = allocate(viewer);
    ASSERT_TRUE(mine.has_value()) << mine.error().text();
    udp::socket viewer_udp(io, udp::endpoint(asio::ip::make_address("127.1.0.5"), 0));
    send_text(host_udp, init, mine->host_relay);
    send_text(viewer_udp, init, mine->viewer_relay);
    auto up = send_until_received(viewer_udp, mine->viewer_relay, host_udp, "hello");
    ASSERT_TRUE(up.has_value());
    send_text(host_udp, "welcome", mine->host_relay);
    auto down = receive_within(viewer_udp, 2000ms);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->data, "welcome");

    // The host never answers the busy requesters: past the answer time-out their sessions are
    // gone although they kept sending, and their network may ask again; the answered one stays.
    for (int i = 0; i < 12; ++i) {
        keep_busy();
        std::this_thread::sleep_for(200ms);
        if (i % 4 == 0) {
            send_text(viewer_udp, "still here", mine->viewer_relay);
            send_text(host_udp, "so am I", mine->host_relay);
        }
    }
    while (receive_within(host_udp, 100ms)) {
    }
    keep_busy();
    EXPECT_FALSE(receive_within(host_udp, 300ms).has_value())
        << "an unanswered session still forwards";
    for (auto& h : hostile) {
        while (receive_within(*h.sock, 0ms)) {
        }
    }
    EXPECT_TRUE(allocate(hostile.front().signaling).has_value());
    auto again = send_until_received(viewer_udp, mine->viewer_relay, host_udp, "after");
    ASSERT_TRUE(again.has_value()) << "the answered session was closed";
    EXPECT_EQ(again->data, "after");
}

TEST_F(RendezvousServerTest, AllocationRefusals) {
    start({"--alloc-limit", "2"});
    auto viewer = connect();
    auto unknown =
        run(request_relay_allocation(viewer, "444444444", "123123123", "viewer-444444444"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(),
              "relay error: no host is registered under this connection ID");

    // The limit of 2 per minute: the unknown-target request above used one token.
    auto host = connect();
    ASSERT_TRUE(register_on(host, "321321321", key(3)).has_value());
    auto ok = run(request_relay_allocation(viewer, "444444444", "321321321", "viewer-444444444"));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    auto limited =
        run(request_relay_allocation(viewer, "444444444", "321321321", "viewer-444444444"));
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().text(), "relay error: rate limit exceeded");

    // A host whose signaling connection is gone cannot be announced to.
    start({"--alloc-limit", "100"});
    {
        auto brief = connect();
        ASSERT_TRUE(register_on(brief, "654654654", key(4)).has_value());
        brief.close();
    }
    std::this_thread::sleep_for(200ms);
    auto viewer2 = connect();
    auto no_host =
        run(request_relay_allocation(viewer2, "444444444", "654654654", "viewer-444444444"));
    ASSERT_FALSE(no_host.has_value());
    EXPECT_EQ(no_host.error().text(),
              "relay error: the host is not connected to the rendezvous server");
}

TEST_F(RendezvousServerTest, RegistrationRateLimit) {
    start({"--register-limit", "3"});
    auto host = connect();
    for (int i = 0; i < 3; ++i) {
        auto r = register_on(host, "111222333", key(5));
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
    }
    auto limited = register_on(host, "111222333", key(5));
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().text(),
              "connection failed: registration failed: rate limit exceeded");
}

TEST_F(RendezvousServerTest, OversizedRequestClosesTheConnection) {
    start();
    auto c = connect();
    Bytes body(5000, 0);
    ASSERT_TRUE(run(write_signaling_frame(c, 3, body)));
    auto r = run(async::with_timeout(read_signaling_frame(c), 5s));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), "stream error: read tag: unexpected end of file");
    // The server goes on serving others.
    auto other = connect();
    EXPECT_TRUE(register_on(other, "135135135", key(6)).has_value());
}

// A plain TCP connection to the server from the given local address.
tcp::socket raw_connection(asio::io_context& io, const std::string& from,
                           const std::string& server) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    auto ep = parse_socket_address(server);
    s.connect({ep->address(), ep->port()});
    return s;
}

void send_frame(tcp::socket& s, std::uint8_t tag, const Bytes& body) {
    const std::uint8_t head[5] = {tag, 0, 0, 0, static_cast<std::uint8_t>(body.size())};
    boost::system::error_code ec;  // the server may have closed it: that is what is tested
    asio::write(s, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)}, ec);
}

// True once the server has closed the connection (end of stream or reset), waiting at most
// `limit`; replies that arrive meanwhile are read and dropped.
bool closed_by_server(tcp::socket& s, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
            return false;
        }
        char buf[4096];
        boost::system::error_code ec;
        s.read_some(asio::buffer(buf), ec);
        if (ec) return true;
    }
}

TEST_F(RendezvousServerTest, OnlyValidMessagesKeepAConnectionOpen) {
    start({"--registration-timeout", "2"});
    asio::io_context io;
    Bytes malformed{0x0A, 0x05, 'a'};  // field 1 announces 5 bytes, one follows
    Bytes foreign_keepalive = encode_message(KeepAlive{"987654321", 1});
    struct Case {
        const char* what;
        std::uint8_t tag;
        Bytes body;
    };
    const Case cases[] = {
        {"unknown tag", 5, {}},
        {"a reply tag", signaling_tag::kRegisterResponse, {}},
        {"undecodable request", signaling_tag::kPeerLookupRequest, malformed},
        {"keep-alive for an ID it does not hold", signaling_tag::kKeepAlive, foreign_keepalive},
    };
    std::vector<tcp::socket> junk;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        junk.push_back(raw_connection(io, "127.0.0.1", address));
    auto host = connect();
    ASSERT_TRUE(register_on(host, "987654321", key(3)).has_value());

    // Twice the silence limit, never quiet for more than a tenth of it.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < junk.size(); ++i)
            send_frame(junk[i], cases[i].tag, cases[i].body);
        ASSERT_TRUE(run(send_keepalive(host, "987654321")));
        std::this_thread::sleep_for(200ms);
    }
    for (std::size_t i = 0; i < junk.size(); ++i) {
        EXPECT_TRUE(closed_by_server(junk[i], 300ms))
            << cases[i].what << " kept the connection open";
    }
    auto viewer = connect();
    EXPECT_TRUE(run(lookup_peer(viewer, "987654321")))
        << "the keep-alives of the holder did not count";
    EXPECT_FALSE(closed_by_server(host.socket(), 0ms));
}

TEST_F(RendezvousServerTest, RaisesItsOpenFileLimitAndCapsEachAddress) {
    // A soft limit of 128 descriptors, a hard one of 4096: the server raises the soft limit, so
    // 400 connections from four addresses fit; each address keeps its cap of 80.
    launcher = {"prlimit", "--nofile=128:4096"};
    start({"--max-connections-per-ip", "80"});
    asio::io_context io;
    std::vector<std::pair<std::string, tcp::socket>> idle;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 100; ++i) idle.emplace_back(from, raw_connection(io, from, address));
    }
    // Every connection beyond an address's cap is accepted and closed at once.
    std::map<std::string, int> refused;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        int total = 0;
        for (auto& [from, s] : idle) {
            if (s.is_open() && closed_by_server(s, 0ms)) {
                ++refused[from];
                s.close();
            }
        }
        for (auto& [from, n] : refused) total += n;
        if (total >= 80 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    for (auto& [from, s] : idle) {
        if (s.is_open() && closed_by_server(s, 0ms)) ++refused[from];
    }
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        EXPECT_EQ(refused[from], 20) << from;
    }
    // With 320 connections open the server still serves a newcomer (once its address has room).
    int leaving = 10;
    for (auto& [from, s] : idle) {
        if (from == "127.0.0.1" && s.is_open() && leaving-- > 0) s.close();
    }
    std::this_thread::sleep_for(200ms);
    auto host = connect();
    auto registered =
        run(async::with_timeout(register_host(host, "192837465", key(4), "test-host", 4433), 10s));
    ASSERT_TRUE(registered.has_value()) << "the server did not answer";
    EXPECT_TRUE(registered->has_value()) << registered->error().text();
}

TEST_F(RendezvousServerTest, OutOfDescriptorsItStillAcceptsAndCloses) {
    // A hard limit of 128: room for 64 connections, the rest of the descriptors held in reserve;
    // no address gets more than an eighth of the room (8).
    launcher = {"prlimit", "--nofile=128:128"};
    start();
    asio::io_context io;
    std::vector<std::pair<std::string, tcp::socket>> idle;
    for (int round = 0; round < 12; ++round) {
        for (int a = 1; a <= 10; ++a) {
            std::string from = "127.0.0." + std::to_string(a);
            idle.emplace_back(from, raw_connection(io, from, address));
        }
    }
    int refused = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (refused < 56 && std::chrono::steady_clock::now() < deadline) {
        for (auto& [from, s] : idle) {
            if (s.is_open() && closed_by_server(s, 10ms)) {
                ++refused;
                s.close();
            }
        }
    }
    std::this_thread::sleep_for(200ms);
    std::map<std::string, int> kept;
    for (auto& [from, s] : idle) {
        if (s.is_open() && closed_by_server(s, 0ms)) ++refused, s.close();
        if (s.is_open()) ++kept[from];
    }
    EXPECT_EQ(refused, 56) << "connections beyond the limit were left waiting";
    for (auto& [from, n] : kept) EXPECT_LE(n, 8) << from;
    // A further connection is refused at once too, not left in the backlog.
    auto extra = raw_connection(io, "127.0.0.11", address);
    EXPECT_TRUE(closed_by_server(extra, 5000ms));
    // Room again once some leave.
    int leaving = 10;
    for (auto& [from, s] : idle) {
        if (s.is_open() && leaving-- > 0) s.close();
    }
    std::this_thread::sleep_for(200ms);
    auto viewer = connect();
    auto looked = run(async::with_timeout(lookup_peer(viewer, "123123123"), 10s));
    ASSERT_TRUE(looked.has_value()) << "the server did not answer";
    ASSERT_FALSE(looked->has_value());
    EXPECT_TRUE(looked->error().text().starts_with("connection failed: peer not found: "))
        << looked->error().text();
}

TEST_F(RendezvousServerTest, StopsCleanlyOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        start();
        auto c = connect();
        ASSERT_TRUE(register_on(c, "246246246", key(2)).has_value());
        server.signal(sig);
        EXPECT_EQ(server.wait(5000ms), 0) << "signal " << sig;
    }
}

TEST(RendezvousProgram, RefusesBadOptions) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--relay-ports", "9-3"},
                                          {"--listen", "localhost:9800"},
                                          {"--public-ip", "0.0.0.0"},
                                          {"--registration-timeout", "-1"},
                                          {"--bogus", "1"},
                                          {"--listen"}}) {
        testing::Process::Options o;
        o.args = {testing::rendezvous_program()};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.pipe_stderr = true;
        testing::Process p(std::move(o));
        EXPECT_EQ(p.wait(5000ms), 2) << args[0];
        EXPECT_NE(p.drain_stderr().find("usage:"), std::string::npos);
    }
}

}  // namespace
}  // namespace vz::network
