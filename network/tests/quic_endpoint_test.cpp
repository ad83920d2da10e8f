// Endpoints and connections on loopback: handshake, binding, closing, ALPN, idle timeout,
// keep-alive, stream limits, log events.
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "network/quic/tls.hpp"
#include "quic_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_future.hpp>

#include <gnutls/x509.h>
#include <poll.h>

#include <atomic>
#include <iostream>
#include "base/lock.hpp"
#include <random>
#include <thread>

namespace vz::network::testing {
namespace {

using namespace std::chrono_literals;
using QuicEndpoint = Loopback;

// Captures the log records of the network library while alive.
class LogCapture {
  public:
    LogCapture() {
        vz::log::set_filter(*vz::log::Filter::parse("vuzeruduze_network=debug,warn"));
        token_ = vz::log::add_observer([this](const vz::log::Record& r) {
            vz::Lock lock(mu_);
            records_.push_back(r);
        });
    }
    ~LogCapture() {
        vz::log::remove_observer(token_);
        vz::log::set_filter(*vz::log::Filter::parse(vz::log::Filter::kDefault));
    }
    std::optional<vz::log::Record> find(std::string_view target, std::string_view message) {
        vz::Lock lock(mu_);
        for (auto& r : records_)
            if (r.target == target && r.message == message) return r;
        return std::nullopt;
    }
    static std::string field(const vz::log::Record& r, std::string_view key) {
        for (auto& f : r.fields)
            if (f.key == key) return f.value;
        return "<missing>";
    }

  private:
    vz::Mutex mu_;
    std::vector<vz::log::Record> records_;
    int token_ = 0;
};

TEST_F(QuicEndpoint, HandshakeAgreesOnProtocolParametersAndAddresses) {
    LogCapture logs;
    auto p = connect_pair();
    auto& client = p.client_side.connection;
    auto& server = p.server_side.connection;

    EXPECT_EQ(client.alpn(), "vuzeruduze");
    EXPECT_EQ(server.alpn(), "vuzeruduze");
    EXPECT_EQ(p.client_side.remote_addr, p.server.local_addr);
    EXPECT_EQ(p.server_side.remote_addr, p.client.local_address());
    EXPECT_EQ(p.server.local_addr.address().to_string(), "127.0.0.1");
    EXPECT_NE(p.server.local_addr.port(), 0);

    // The client saw the server's fresh self-signed certificate for "vuzeruduze".
    auto der = client.peer_certificate_der();
    ASSERT_FALSE(der.empty());
    EXPECT_NE(quic::describe_certificate(der).find("vuzeruduze"), std::string::npos);

    for (auto* c : {&client, &server}) {
        auto params = c->peer_transport_params();
        ASSERT_TRUE(params.has_value());
        EXPECT_EQ(params->initial_max_streams_bidi, 16u);
        EXPECT_EQ(params->initial_max_streams_uni, 32u);
        EXPECT_EQ(params->max_idle_timeout_ms, 90000u);
        EXPECT_EQ(params->initial_max_stream_data_bidi_remote, 1250000u);
    }

    auto created = logs.find("vuzeruduze_network::client", "QUIC client created");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(LogCapture::field(*created, "local_addr"), quic::to_string(p.client.local_address()));
    auto listening = logs.find("vuzeruduze_network::server", "QUIC server listening");
    ASSERT_TRUE(listening.has_value());
    EXPECT_EQ(LogCapture::field(*listening, "local_addr"), quic::to_string(p.server.local_addr));
    auto connected = logs.find("vuzeruduze_network::client", "connected to server");
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(LogCapture::field(*connected, "remote_addr"), quic::to_string(p.server.local_addr));
    auto accepted = logs.find("vuzeruduze_network::server", "accepted connection");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(LogCapture::field(*accepted, "remote_addr"),
              quic::to_string(p.client.local_address()));
    EXPECT_TRUE(
        logs.find("vuzeruduze_network::config", "built client config (skip server verification)"));
    EXPECT_TRUE(logs.find("vuzeruduze_network::config",
                          "built server config with self-signed certificate"));
}

TEST_F(QuicEndpoint, DualStackClientReachesAnIPv4Server) {
    NetworkConfig v6 = loopback_config();
    v6.bind_addr = quic::UdpAddress(asio::ip::address_v6::any(), 0);
    auto p = connect_pair(loopback_config(), v6);
    EXPECT_EQ(p.client_side.remote_addr, p.server.local_addr);
    EXPECT_EQ(p.server_side.remote_addr.address().to_string(), "127.0.0.1");
    auto s = run(open_uni(p.client_side.connection, StreamType::Input));
    ASSERT_TRUE(s.has_value());
    auto a = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, StreamType::Input);
}

TEST_F(QuicEndpoint, EndpointsRunOnSocketsTheCallerBound) {
    asio::io_context io;
    auto bound = [&io] {
        asio::ip::udp::socket sock(io, quic::UdpAddress(asio::ip::address_v4::loopback(), 0));
        return sock;
    };
    auto server_sock = bound();
    auto server_addr = server_sock.local_endpoint();
    auto server = create_server_endpoint_on(std::move(server_sock), loopback_config());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    EXPECT_EQ(server->local_addr, server_addr);
    auto client_sock = bound();
    auto client_addr = client_sock.local_endpoint();
    auto client = create_client_endpoint_on(std::move(client_sock), loopback_config());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(client->local_address(), client_addr);

    auto c = run(connect_to_server(*client, server_addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto a = run(accept_connection(server->endpoint));
    ASSERT_TRUE(a.has_value() && a->has_value());
    EXPECT_EQ((*a)->remote_addr, client_addr);
}

// Datagrams that are no QUIC (or QUIC from nobody we know) are dropped; the endpoint serves on.
TEST_F(QuicEndpoint, GarbageDatagramsAreIgnored) {
    auto server = make_server();
    asio::io_context io;
    asio::ip::udp::socket noise(io, quic::UdpAddress(asio::ip::address_v4::loopback(), 0));
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> junk(1 + rng() % 1400);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        if (i % 3 == 0) junk[0] = 0xc0;  // long header bits
        if (i % 3 == 1) junk[0] = 0x40;  // short header bits
        noise.send_to(asio::buffer(junk), server.local_addr);
    }
    auto client = make_client();
    auto c = run(connect_to_server(client, server.local_addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto a = run(accept_connection(server.endpoint));
    ASSERT_TRUE(a.has_value() && a->has_value()) << (a ? "" : a.error().text());
}

TEST_F(QuicEndpoint, SecondBindOnAUsedPortFails) {
    auto first = make_server();
    NetworkConfig again = loopback_config();
    again.bind_addr.port(first.local_addr.port());
    auto second = run(create_server_endpoint(again));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().text().starts_with("connection failed: bind failed: "))
        << second.error().text();
    EXPECT_NE(second.error().text().find("in use"), std::string::npos) << second.error().text();

    auto client = create_client_endpoint(again);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().text().starts_with("connection failed: bind failed: "));
}

TEST_F(QuicEndpoint, ConnectWithoutClientConfigurationFailsAtOnce) {
    auto a = make_server();
    auto b = make_server();
    auto r = run(connect_to_server(a.endpoint, b.local_addr));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("connection failed: connect initiation failed: "))
        << r.error().text();
}

TEST_F(QuicEndpoint, ConnectToASilentAddressGivesUpAtTheIdleTimeout) {
    // A bound socket that never answers.
    asio::io_context io;
    asio::ip::udp::socket silent(io, quic::UdpAddress(asio::ip::address_v4::loopback(), 0));
    NetworkConfig cfg = loopback_config();
    cfg.idle_timeout_ms = 300;
    auto client = make_client(cfg);
    auto start = std::chrono::steady_clock::now();
    auto r = run(connect_to_server(client, silent.local_endpoint()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "connection failed: connect failed: timed out");
    // Never before three probe timeouts (about 3 s with the initial 333 ms RTT estimate).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A peer's close reason is its own text: it reaches the close information, the error texts of
// pending operations and so every status, warning and log line as plain, valid text.
TEST_F(QuicEndpoint, APeersCloseReasonArrivesAsPlainValidText) {
    auto p = connect_pair();
    const std::string hostile = "bye\x1b[2J\r\nfake: ok\xff\xc0 \u202etxt.exe\x7f";
    p.server_side.connection.close(7, hostile);
    auto info = run(p.client_side.connection.closed());
    EXPECT_TRUE(info.closed_by_peer());
    EXPECT_EQ(info.code, 7u);
    const std::string plain = "bye [2J  fake: ok\xef\xbf\xbd\xef\xbf\xbd  txt.exe ";
    EXPECT_EQ(info.reason, plain);
    EXPECT_NE(info.message.find(plain), std::string::npos) << info.message;
    EXPECT_TRUE(vz::utf8::is_valid(info.message));
    auto open = run(open_bidi(p.client_side.connection, StreamType::Control));
    ASSERT_FALSE(open.has_value());
    EXPECT_NE(open.error().text().find(plain), std::string::npos) << open.error().text();
}

TEST_F(QuicEndpoint, CloseServerWakesAcceptAndClosesConnectionsWithShutdownReason) {
    LogCapture logs;
    auto p = connect_pair();
    auto pending =
        asio::co_spawn(rt.executor(), accept_connection(p.server.endpoint), asio::use_future);
    std::this_thread::sleep_for(50ms);
    close_server(p.server.endpoint);
    auto woken = pending.get();
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(woken->has_value());
    EXPECT_TRUE(logs.find("vuzeruduze_network::server", "QUIC server closed"));

    // The peer's pending operations end with code 0 and "server shutdown".
    auto info = run(p.client_side.connection.closed());
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "server shutdown");
    EXPECT_TRUE(info.closed_by_peer());
    auto open = run(open_bidi(p.client_side.connection, StreamType::Control));
    ASSERT_FALSE(open.has_value());
    EXPECT_NE(open.error().text().find("server shutdown"), std::string::npos)
        << open.error().text();

    // A closed endpoint answers every accept with nothing at once.
    auto again = run(accept_connection(p.server.endpoint));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

TEST_F(QuicEndpoint, CloseConnectionFailsThePeersStreamReads) {
    auto p = connect_pair();
    auto opened = run(open_uni(p.client_side.connection, StreamType::Video));
    ASSERT_TRUE(opened.has_value());
    auto accepted = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(accepted.has_value());

    close_connection(p.client_side.connection);
    close_connection(p.client_side.connection);  // no effect
    auto read = run(read_frame(accepted->recv));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(
        read.error().text(),
        "stream error: read length failed: closed by peer: application error 0: connection closed");
    auto info = p.server_side.connection.close_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "connection closed");
    auto local = p.client_side.connection.close_info();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->origin, quic::CloseInfo::Origin::Local);
    EXPECT_FALSE(local->closed_by_peer());
    EXPECT_TRUE(info->closed_by_peer());
    EXPECT_EQ(local->reason, "connection closed");
}

TEST_F(QuicEndpoint, ClientWithAnotherProtocolIsRefusedAndTheNextAcceptWorks) {
    auto server = make_server();
    auto crypto = quic::ClientCrypto::create({"h3"});
    ASSERT_TRUE(crypto.has_value());
    auto transport = build_transport_config(NetworkConfig{});
    auto bad = quic::Endpoint::bind(loopback_config().bind_addr, false,
                                    quic::ClientSetup{*crypto, transport->settings}, std::nullopt);
    ASSERT_TRUE(bad.has_value());
    auto refused = run(connect_to_server(*bad, server.local_addr));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("connection failed: connect failed: "))
        << refused.error().text();
    EXPECT_NE(refused.error().text().find("TLS alert 120"), std::string::npos)
        << refused.error().text();

    auto failed = run(accept_connection(server.endpoint));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("connection failed: accept failed: "))
        << failed.error().text();

    auto good = make_client();
    auto c = run(connect_to_server(good, server.local_addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    auto s = run(accept_connection(server.endpoint));
    ASSERT_TRUE(s.has_value() && s->has_value());
}

TEST_F(QuicEndpoint, VanishedPeerIsDetectedByTheIdleTimeout) {
    NetworkConfig short_idle = loopback_config();
    short_idle.idle_timeout_ms = 400;
    auto p = connect_pair(short_idle, short_idle);
    auto accepted_later =
        asio::co_spawn(rt.executor(), accept_uni(p.server_side.connection), asio::use_future);
    p.client.set_drop_probability_for_testing(1.0);  // the client falls silent
    auto start = std::chrono::steady_clock::now();
    auto info = run(p.server_side.connection.closed());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::IdleTimeout);
    EXPECT_EQ(info.message, "timed out");
    EXPECT_FALSE(info.closed_by_peer());  // lost, not ended by the peer
    EXPECT_LT(waited, 5s);
    auto r = accepted_later.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "stream error: accept uni failed: timed out");
}

// A peer whose connection the endpoint has forgotten (every closing packet was lost) learns it
// from the stateless reset that answers its next packet, long before its own idle time-out.
TEST_F(QuicEndpoint, PacketsOfAForgottenConnectionAreAnsweredWithAStatelessReset) {
    auto p = connect_pair();
    p.server.endpoint.set_drop_probability_for_testing(1.0);
    p.server_side.connection.close(0, "gone");
    auto stream = run(p.client_side.connection.open_uni());
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    const std::vector<uint8_t> byte{1};
    // While the server still knows the connection, these spend its closing resends (all lost).
    for (int i = 0; i < 8; ++i) {
        (void)run(stream->write(byte));
        std::this_thread::sleep_for(50ms);
    }
    p.server.endpoint.set_drop_probability_for_testing(0);
    const auto start = std::chrono::steady_clock::now();
    for (auto deadline = start + 30s;
         !p.client_side.connection.is_closed() && std::chrono::steady_clock::now() < deadline;) {
        (void)run(stream->write(byte));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(p.client_side.connection.is_closed()) << "no reset within 30 s";
    auto info = p.client_side.connection.close_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->origin, quic::CloseInfo::Origin::Peer) << info->message;
    EXPECT_EQ(info->message, "closed by peer: stateless reset");
    std::cout << "[ measure  ] reset after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms: " << info->message << "\n";
}

// The number of QUIC packets in a datagram (long-header packets carry their length; a short-header
// packet runs to the end); 0 when it does not parse.
size_t packets_in(const std::vector<uint8_t>& d) {
    size_t count = 0, at = 0;
    auto varint = [&d, &at](uint64_t& v) {
        if (at >= d.size() || (size_t{1} << (d[at] >> 6)) > d.size() - at) return false;
        size_t n = size_t{1} << (d[at] >> 6);
        v = d[at] & 0x3f;
        for (size_t i = 1; i < n; ++i) v = (v << 8) | d[at + i];
        at += n;
        return true;
    };
    while (at < d.size()) {
        ++count;
        if ((d[at] & 0x80) == 0) break;
        const bool initial = ((d[at] >> 4) & 0x3) == 0;
        at += 5;
        for (int cid = 0; cid < 2 && at < d.size(); ++cid) at += 1 + size_t{d[at]};
        uint64_t v = 0;
        if (initial && !varint(v)) return 0;
        at += initial ? v : 0;
        if (!varint(v) || v > d.size() - at) return 0;
        at += v;
    }
    return count;
}

// An attempt closed in the middle of its handshake (the host is busy) closes with one datagram
// per packet space: a client that has already dropped its Initial keys, and skips a datagram
// that starts with a packet it cannot read, still gets the close in the space it holds keys for.
TEST_F(QuicEndpoint, AnAttemptClosedInItsHandshakeSendsOneDatagramPerPacketSpace) {
    auto server = make_server();
    auto client = make_client();
    // A relay between the two: it lets only the client's first datagram through (so the server
    // stays in its handshake) and keeps what the server sends.
    asio::io_context io;
    asio::ip::udp::socket relay(io, quic::UdpAddress(asio::ip::address_v4::loopback(), 0));
    vz::Mutex mu;
    std::vector<std::vector<uint8_t>> from_server;
    std::atomic<bool> stop{false};
    std::thread relay_thread([&] {
        std::optional<quic::UdpAddress> client_addr;
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            pollfd p{relay.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            quic::UdpAddress from;
            boost::system::error_code ec;
            size_t n = relay.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) continue;
            if (from == server.local_addr) {
                vz::Lock lock(mu);
                from_server.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
                if (client_addr) relay.send_to(asio::buffer(buf.data(), n), *client_addr, 0, ec);
            } else if (!client_addr) {
                client_addr = from;
                relay.send_to(asio::buffer(buf.data(), n), server.local_addr, 0, ec);
            }
        }
    });
    auto c = quic_connect(client, relay.local_endpoint());
    ASSERT_TRUE(c.has_value());
    auto incoming = run(server.endpoint.accept());
    ASSERT_TRUE(incoming.has_value());
    incoming->close(0, "host busy");
    auto info = run(c->closed());
    // The client may end on the close of an earlier space; the relay keeps what follows.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        {
            vz::Lock lock(mu);
            if (!from_server.empty() && (from_server.back()[0] & 0x80) == 0) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    relay_thread.join();
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer) << info.message;
    vz::Lock lock(mu);
    ASSERT_GE(from_server.size(), 2u);
    // The last datagrams are the close: one packet each (the 1-RTT one last).
    EXPECT_EQ(packets_in(from_server.back()), 1u) << from_server.back().size() << " bytes";
    EXPECT_EQ(from_server.back()[0] & 0x80, 0) << "the last datagram is not the 1-RTT close";
}

// A client endpoint on another loopback address (127.0.<net>.<n>), for attempts from many sources.
NetworkConfig config_on(uint8_t n, uint8_t net = 0) {
    NetworkConfig c;
    c.bind_addr = quic::UdpAddress(asio::ip::address_v4(0x7f000000u | (net << 8) | n), 0);
    return c;
}

// `n` connection attempts started at once.
std::vector<quic::Connection> start_attempts(quic::Endpoint& client, const quic::UdpAddress& to,
                                             size_t n) {
    std::vector<quic::Connection> attempts;
    for (size_t i = 0; i < n; ++i) {
        auto c = quic_connect(client, to);
        EXPECT_TRUE(c.has_value()) << c.error().text();
        if (c) attempts.push_back(*c);
    }
    return attempts;
}

quic::Task<std::optional<quic::Connection>> accept_within(quic::Endpoint endpoint,
                                                          std::chrono::milliseconds limit) {
    auto next = vz::async::with_timeout(endpoint.accept(), limit);
    auto got = co_await std::move(next);
    co_return got ? *got : std::nullopt;
}

// An address that opens attempts as fast as it can is answered only within its budget (a burst,
// then a few a second), while another address is answered at once; the attempts held back are
// not refused, they come in on their client's own retries.
TEST_F(QuicEndpoint, AnAddressOpeningAttemptsWithoutEndIsAnsweredWithinItsBudget) {
    auto server = make_server();
    auto flooder = make_client(config_on(2));
    const auto start = std::chrono::steady_clock::now();
    auto flood = start_attempts(flooder, server.local_addr, 40);
    auto client = make_client();
    auto c = run(connect_to_server(client, server.local_addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();

    // Each attempt is counted when it comes in, so by the time the application takes the i-th
    // one the address can have started no more than the burst plus what came back since.
    size_t from_flooder = 0;
    bool client_seen = false;
    // Enough for the first retries to be let in (about a second after the burst).
    for (auto deadline = start + 30s;
         (from_flooder < 24 || !client_seen) && std::chrono::steady_clock::now() < deadline;) {
        auto a = run(accept_within(server.endpoint, 200ms));
        if (!a) continue;
        if (a->remote_address().address() == flooder.local_address().address()) {
            ++from_flooder;
            const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
            EXPECT_LE(from_flooder, 16 + 8 * since.count() + 1)
                << "attempt " << from_flooder << " after " << since.count() << " s";
        } else {
            client_seen = true;
        }
    }
    EXPECT_TRUE(client_seen);
    EXPECT_GE(from_flooder, 24u) << "the held-back attempts did not come in later";
}

// When nobody takes the attempts waiting to be accepted, a newcomer from a quiet address still
// gets its place, the oldest attempt of the busiest address is refused (CONNECTION_REFUSED), and
// the newcomer is the first to be handed out.
TEST_F(QuicEndpoint, AFullAcceptQueueRefusesTheOldestAttemptOfTheBusiestAddress) {
    auto server = make_server();
    std::vector<quic::Endpoint> flooders;
    std::vector<std::vector<quic::Connection>> waiting;
    for (uint8_t n = 2; n <= 5; ++n) {
        flooders.push_back(make_client(config_on(n)));
        waiting.push_back(start_attempts(flooders.back(), server.local_addr, 16));
        for (auto& a : waiting.back()) ASSERT_TRUE(run(a.handshake()).has_value());
    }
    // 64 attempts wait: the queue is full.
    auto client = make_client();
    auto c = run(connect_to_server(client, server.local_addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();

    auto info = run(waiting[0][0].closed());
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer) << info.message;
    EXPECT_FALSE(info.application);
    EXPECT_EQ(info.code, 0x2u) << info.message;  // CONNECTION_REFUSED
    for (auto& attempts : waiting)
        for (size_t i = &attempts == &waiting[0] ? 1 : 0; i < attempts.size(); ++i)
            EXPECT_FALSE(attempts[i].is_closed()) << attempts[i].close_info()->message;
    // The newcomer is handed out first: it does not wait behind the busy addresses' attempts.
    auto first = run(accept_within(server.endpoint, 5s));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->remote_address(), client.local_address());
    size_t accepted = 1;
    while (auto a = run(accept_within(server.endpoint, 500ms))) ++accepted;
    EXPECT_EQ(accepted, 64u);
}

// Many addresses of one network, one attempt each, count as one busy sender: attempts that keep
// coming from that network push out only their own, and a newcomer from elsewhere keeps its place
// however many come after it.
TEST_F(QuicEndpoint, ManyAddressesOfOneNetworkPushOutOnlyTheirOwnAttempts) {
    auto server = make_server();
    std::vector<quic::Endpoint> flooders;
    std::vector<quic::Connection> waiting;
    auto flood = [&](uint8_t from, uint8_t to) {
        for (uint8_t n = from; n <= to; ++n) {
            flooders.push_back(make_client(config_on(n, 9)));
            auto attempt = start_attempts(flooders.back(), server.local_addr, 1);
            ASSERT_EQ(attempt.size(), 1u);
            ASSERT_TRUE(run(attempt[0].handshake()).has_value());
            waiting.push_back(attempt[0]);
        }
    };
    flood(1, 64);  // the queue is full
    auto client = make_client();
    auto c = run(connect_to_server(client, server.local_addr));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    flood(65, 130);  // more than the queue holds, all after the newcomer

    EXPECT_FALSE(c->connection.is_closed()) << c->connection.close_info()->message;
    auto info = run(waiting[0].closed());
    EXPECT_EQ(info.code, 0x2u) << info.message;  // CONNECTION_REFUSED
    auto first = run(accept_within(server.endpoint, 5s));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->remote_address(), client.local_address());
}

TEST_F(QuicEndpoint, KeepAliveHoldsAnIdleConnectionOpen) {
    NetworkConfig cfg = loopback_config();
    // The idle limit is far above the keep-alive interval, so only a stall of seconds (not a
    // busy or instrumented machine) can close the connection; the wait outlasts the limit.
    cfg.idle_timeout_ms = 2000;
    cfg.keep_alive_interval_ms = 100;
    auto p = connect_pair(cfg, cfg);
    std::this_thread::sleep_for(2600ms);
    EXPECT_FALSE(p.client_side.connection.is_closed());
    EXPECT_FALSE(p.server_side.connection.is_closed());
    auto opened = run(open_uni(p.client_side.connection, StreamType::Input));
    ASSERT_TRUE(opened.has_value());
    auto accepted = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
    EXPECT_EQ(accepted->type, StreamType::Input);
}

quic::Task<int> timed_out_reads(quic::RecvStream* recv, int rounds) {
    int timeouts = 0;
    for (int i = 0; i < rounds; ++i) {
        auto r = co_await vz::async::with_timeout(read_frame(*recv), 5ms);
        if (!r) ++timeouts;
    }
    co_return timeouts;
}

// A waiting read under a time limit is cancelled cleanly and the stream stays usable.
TEST_F(QuicEndpoint, CancelledReadsLeaveTheStreamUsable) {
    auto p = connect_pair();
    auto s = run(open_uni(p.client_side.connection, StreamType::Cursor));
    ASSERT_TRUE(s.has_value());
    auto a = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(run(timed_out_reads(&a->recv, 100)), 100);
    const uint8_t payload[3] = {1, 2, 3};
    ASSERT_TRUE(run(write_frame(*s, payload)).has_value());
    auto f = run(read_frame(a->recv));
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_EQ((**f)->size(), 3u);
}

// Opens `n` streams of a kind on `c` and accepts them on `s`.
quic::Task<bool> fill_bidi(quic::Connection c, quic::Connection s,
                           std::vector<quic::BidiStream>* mine, std::vector<AcceptedBidi>* theirs,
                           int n) {
    for (int i = 0; i < n; ++i) {
        auto o = co_await open_bidi(c, StreamType::FileTransfer);
        if (!o) co_return false;
        mine->push_back(std::move(*o));
        auto a = co_await accept_bidi(s);
        if (!a) co_return false;
        theirs->push_back(std::move(*a));
    }
    co_return true;
}

TEST_F(QuicEndpoint, SeventeenthBidiStreamWaitsForAFreeSlot) {
    auto p = connect_pair();
    std::vector<quic::BidiStream> mine;
    std::vector<AcceptedBidi> theirs;
    ASSERT_TRUE(
        run(fill_bidi(p.client_side.connection, p.server_side.connection, &mine, &theirs, 16)));

    auto waiting = asio::co_spawn(
        rt.executor(), open_bidi(p.client_side.connection, StreamType::Feedback), asio::use_future);
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout)
        << "the 17th stream opened while 16 were open";
    // Both directions of one stream end: the peer grants a new slot.
    ASSERT_TRUE(mine[0].send.finish().has_value());
    ASSERT_TRUE(theirs[0].send.finish().has_value());
    auto got = run(read_frame(theirs[0].recv));
    ASSERT_TRUE(got.has_value() && !got->has_value());
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto opened = waiting.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto a = run(accept_bidi(p.server_side.connection));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, StreamType::Feedback);
}

TEST_F(QuicEndpoint, ThirtyThirdUniStreamWaitsForAFreeSlot) {
    auto p = connect_pair();
    std::vector<quic::SendStream> mine;
    for (int i = 0; i < 32; ++i) {
        auto o = run(open_uni(p.client_side.connection, StreamType::Audio));
        ASSERT_TRUE(o.has_value()) << i;
        mine.push_back(std::move(*o));
    }
    auto waiting = asio::co_spawn(
        rt.executor(), open_uni(p.client_side.connection, StreamType::Cursor), asio::use_future);
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

    auto first = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(mine[0].finish().has_value());
    auto end = run(read_frame(first->recv));
    ASSERT_TRUE(end.has_value() && !end->has_value());
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(waiting.get().has_value());
}

// Finished streams the application never took keep their slots, so a peer cannot park an
// unbounded number of them (each with buffered data) on the connection.
TEST_F(QuicEndpoint, StreamsNobodyAcceptedKeepTheirSlots) {
    auto p = connect_pair();
    std::vector<uint8_t> data(1000, 3);
    for (int i = 0; i < 32; ++i) {
        auto o = run(open_uni(p.client_side.connection, StreamType::Audio));
        ASSERT_TRUE(o.has_value()) << i;
        ASSERT_TRUE(run(write_frame(*o, data)).has_value());
        ASSERT_TRUE(o->finish().has_value());
    }
    auto waiting = asio::co_spawn(
        rt.executor(), open_uni(p.client_side.connection, StreamType::Cursor), asio::use_future);
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

    auto first = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(first.has_value());
    auto frame = run(read_frame(first->recv));
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_EQ((**frame)->size(), 1000u);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(waiting.get().has_value());
}

}  // namespace
}  // namespace vz::network::testing
