// Option parsing, connection ID validity, the per-source rate limiter, the relay's caps and what a
// restarted server remembers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "crypto/key_proof.hpp"
#include "crypto/noise.hpp"
#include "network/signaling.hpp"
#include "network/signaling_codec.hpp"
#include "rendezvous/options.hpp"
#include "rendezvous/rate_limit.hpp"
#include "rendezvous/relay.hpp"
#include "rendezvous/server.hpp"

namespace vz::rendezvous {
namespace {

using namespace std::chrono_literals;

TEST(RendezvousOptions, DefaultsAndValues) {
    auto d = parse_options({});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->listen.port(), 9800);
    EXPECT_TRUE(d->listen.address().is_unspecified());
    EXPECT_EQ(d->relay_port_low, 40000);
    EXPECT_EQ(d->relay_port_high, 40999);
    EXPECT_TRUE(d->public_ip.is_unspecified());
    EXPECT_EQ(d->relay_answer_timeout, 10'000ms);

    auto o =
        parse_options({"--listen", "[::1]:7000", "--relay-ports", "50000-50010", "--public-ip",
                       "198.51.100.7", "--registration-timeout", "0.5", "--relay-idle-timeout", "2",
                       "--lookup-limit", "7", "--relay-announce-timeout", "1.5",
                       "--max-relay-per-host-requester", "3", "--relay-answer-timeout", "2.5"});
    ASSERT_TRUE(o.has_value()) << o.error().message;
    EXPECT_EQ(o->listen.port(), 7000);
    EXPECT_TRUE(o->listen.address().is_v6());
    EXPECT_EQ(o->relay_port_low, 50000);
    EXPECT_EQ(o->relay_port_high, 50010);
    EXPECT_EQ(o->public_ip.to_string(), "198.51.100.7");
    EXPECT_EQ(o->registration_timeout, 500ms);
    EXPECT_EQ(o->relay_idle_timeout, 2000ms);
    EXPECT_EQ(o->lookup_limit, 7);
    EXPECT_EQ(o->relay_announce_timeout, 1500ms);
    EXPECT_EQ(o->max_relay_per_host_requester, 3u);
    EXPECT_EQ(o->relay_answer_timeout, 2500ms);
    // A requester's share stays below the host's whole quota.
    auto share =
        parse_options({"--max-relay-per-host", "4", "--max-relay-per-host-requester", "9"});
    ASSERT_TRUE(share.has_value());
    EXPECT_EQ(share->max_relay_per_host_requester, 3u);

    auto eph = parse_options({"--relay-ports", "0"});
    ASSERT_TRUE(eph.has_value());
    EXPECT_EQ(eph->relay_port_low, 0);

    auto help = parse_options({"--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_TRUE(help.error().help);
}

TEST(RendezvousOptions, Refusals) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "9800"},
        {"--listen", "host:9800"},
        {"--relay-ports", "0-10"},
        {"--relay-ports", "10-9"},
        {"--relay-ports", "10-10"},
        {"--relay-ports", "1-70000"},
        {"--public-ip", "::"},
        {"--public-ip", "name"},
        {"--relay-idle-timeout", "0"},
        {"--relay-idle-timeout", "x"},
        {"--relay-announce-timeout", "0"},
        {"--relay-answer-timeout", "-1"},
        {"--max-relay-per-host-requester", "0"},
        {"--max-registrations", "0"},
        {"--alloc-limit", "-3"},
        {"--unknown", "1"},
        {"--listen"},
    };
    for (const auto& args : cases) {
        auto r = parse_options(args);
        EXPECT_FALSE(r.has_value()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        if (!r) {
            EXPECT_FALSE(r.error().help);
        }
    }
}

TEST(RendezvousIds, ValidConnectionIds) {
    EXPECT_TRUE(valid_connection_id("100000000"));
    EXPECT_TRUE(valid_connection_id("999999999"));
    for (std::string_view bad :
         {"", "099999999", "12345678", "1234567890", "12345678a", " 23456789"}) {
        EXPECT_FALSE(valid_connection_id(bad)) << bad;
    }
}

TEST(RendezvousRateLimit, BucketsPerSourceAndKindRefillOverTime) {
    RateLimiter limiter(2, 60, 1, 2);
    auto a = boost::asio::ip::make_address("192.0.2.1");
    auto b = boost::asio::ip::make_address("192.0.2.2");
    auto c = boost::asio::ip::make_address("192.0.2.3");
    auto t0 = RateLimiter::Clock::now();

    EXPECT_TRUE(limiter.allow(a, RequestKind::Register, t0));
    EXPECT_TRUE(limiter.allow(a, RequestKind::Register, t0));
    EXPECT_FALSE(limiter.allow(a, RequestKind::Register, t0));
    // Other kinds and other sources have their own buckets.
    EXPECT_TRUE(limiter.allow(a, RequestKind::Lookup, t0));
    EXPECT_TRUE(limiter.allow(a, RequestKind::Alloc, t0));
    EXPECT_FALSE(limiter.allow(a, RequestKind::Alloc, t0));
    EXPECT_TRUE(limiter.allow(b, RequestKind::Alloc, t0));

    // 2 per minute: one token back after 30 s.
    EXPECT_FALSE(limiter.allow(a, RequestKind::Register, t0 + 29s));
    EXPECT_TRUE(limiter.allow(a, RequestKind::Register, t0 + 31s));

    // The table holds two sources while both are active; a third is refused until one is idle.
    EXPECT_FALSE(limiter.allow(c, RequestKind::Lookup, t0 + 31s));
    EXPECT_TRUE(limiter.allow(c, RequestKind::Lookup, t0 + 10min));
    EXPECT_LE(limiter.source_count(), 2u);
}

TEST(RendezvousRelay, NormalizesMappedAddresses) {
    EXPECT_EQ(normalize_ip(boost::asio::ip::make_address("::ffff:10.1.2.3")).to_string(),
              "10.1.2.3");
    EXPECT_EQ(normalize_ip(boost::asio::ip::make_address("2001:db8::1")).to_string(),
              "2001:db8::1");
    EXPECT_EQ(random_session_id().size(), 16u);
    EXPECT_NE(random_session_id(), random_session_id());
}

TEST(RendezvousRelay, PortRangeIsRespectedAndExhausted) {
    boost::asio::io_context io;
    // Find four consecutive free ports by asking the system for one and trying its neighbours.
    RelayConfig config;
    config.bind_ip = boost::asio::ip::make_address("127.0.0.1");
    config.max_sessions = 10;
    for (int attempt = 0; attempt < 20; ++attempt) {
        boost::asio::ip::udp::socket probe(io, {config.bind_ip, 0});
        std::uint16_t base = probe.local_endpoint().port();
        probe.close();
        if (base > 65000) continue;
        config.port_low = base;
        config.port_high = static_cast<std::uint16_t>(base + 3);
        Relay relay(io, config);
        auto first = relay.allocate(config.bind_ip, config.bind_ip);
        auto second = relay.allocate(config.bind_ip, config.bind_ip);
        if (!first || !second) continue;  // a neighbour port was taken by someone else: try again
        for (auto port :
             {first->host_port, first->viewer_port, second->host_port, second->viewer_port}) {
            EXPECT_GE(port, config.port_low);
            EXPECT_LE(port, config.port_high);
        }
        // The session cap follows the range: four ports hold two sessions, whatever the
        // configured cap says.
        EXPECT_EQ(relay.session_capacity(), 2u);
        auto third = relay.allocate(config.bind_ip, config.bind_ip);
        ASSERT_FALSE(third.has_value());
        EXPECT_EQ(third.error(), "relay capacity exhausted");
        EXPECT_EQ(relay.session_count(), 2u);
        return;
    }
    FAIL() << "no run of four free ports found";
}

TEST(RendezvousRelay, PortsAreDrawnAtRandom) {
    boost::asio::io_context io;
    RelayConfig config;
    config.bind_ip = boost::asio::ip::make_address("127.0.0.1");
    boost::asio::ip::udp::socket probe(io, {config.bind_ip, 0});
    std::uint16_t base = std::min<std::uint16_t>(probe.local_endpoint().port(), 60000);
    probe.close();
    config.port_low = base;
    config.port_high = static_cast<std::uint16_t>(base + 399);
    Relay relay(io, config);
    EXPECT_EQ(relay.session_capacity(), 200u);

    // Handed out in order, each allocation's ports would follow from the one before; drawn at
    // random, twelve allocations are never a run.
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 12; ++i) {
        auto a =
            relay.allocate(config.bind_ip, config.bind_ip, "10000000" + std::to_string(i % 10));
        ASSERT_TRUE(a.has_value()) << a.error();
        ports.push_back(a->host_port);
        ports.push_back(a->viewer_port);
    }
    std::set<std::uint16_t> distinct(ports.begin(), ports.end());
    EXPECT_EQ(distinct.size(), ports.size());
    int successors = 0;
    for (std::size_t i = 1; i < ports.size(); ++i) {
        EXPECT_GE(ports[i], config.port_low);
        EXPECT_LE(ports[i], config.port_high);
        if (ports[i] == ports[i - 1] + 1) ++successors;
    }
    EXPECT_LT(successors, 6) << "ports follow one another";
}

// Requesters count by network: addresses of one /24 (or one IPv6 /64) share one share. A host's
// full quota makes room for a quieter network by closing the oldest unanswered session of the
// weightiest network: a network weighs the host's sessions it holds and those of its sessions
// for the host that ended unanswered a short while ago.
TEST(RendezvousRelay, CapsPerHostIdAndPerNetwork) {
    boost::asio::io_context io;
    RelayConfig config;
    config.bind_ip = boost::asio::ip::make_address("127.0.0.1");
    config.max_sessions_per_host = 3;
    config.max_sessions_per_host_requester = 2;
    config.max_sessions_per_ip = 4;
    config.unanswered_grace = 0ms;  // every unanswered session may give way at once
    Relay relay(io, config);
    auto host = boost::asio::ip::make_address("127.0.0.9");
    auto one = boost::asio::ip::make_address("127.0.0.1");
    auto one_b = boost::asio::ip::make_address("::ffff:127.0.0.77");  // one's /24
    auto other = boost::asio::ip::make_address("127.1.0.2");
    auto third = boost::asio::ip::make_address("2001:db8::1");
    auto third_b = boost::asio::ip::make_address("2001:db8::ffff:2");  // third's /64
    struct Case {
        boost::asio::ip::address viewer;
        const char* host_id;
        const char* refusal;  // nullptr: allocated
    };
    const Case cases[] = {
        {one, "111111111", nullptr},
        {one_b, "111111111", nullptr},
        {one, "111111111", "too many relay sessions for this host from this network"},
        {other, "111111111", nullptr},
        // Full; one holds more than the newcomer's network: one's oldest gives way.
        {third, "111111111", nullptr},
        // One still weighs two (one held, one given way) against third's one: it gives way again.
        {third_b, "111111111", nullptr},
        // Now third weighs two (both held) against other's one.
        {other, "111111111", nullptr},
        {other, "111111111", "too many relay sessions for this host from this network"},
        // Every network weighs two: nobody gives way, not even to one, which holds none now.
        {one, "111111111", "too many relay sessions for this host"},
        {third, "111111111", "too many relay sessions for this host"},
        {one, "222222222", nullptr},
        {one_b, "333333333", nullptr},
        {one, "444444444", nullptr},
        {one_b, "555555555", nullptr},
        // One's network holds four sessions, all of other hosts'.
        {one, "666666666", "too many relay sessions from this network"},
        {other, "444444444", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host_id) + " from " + c.viewer.to_string());
        auto a = relay.allocate(host, c.viewer, c.host_id);
        if (c.refusal) {
            ASSERT_FALSE(a.has_value());
            EXPECT_EQ(a.error(), c.refusal);
        } else {
            EXPECT_TRUE(a.has_value()) << a.error();
        }
    }
    EXPECT_EQ(relay.session_count(), 8u);
    // Closing everything frees the counts.
    relay.stop();
    relay.start();
    EXPECT_TRUE(relay.allocate(host, one, "111111111").has_value());
    relay.stop();
}

// A session gives way only once it is older than the grace time, and never once its host has
// answered; place_frees_at says when the next one may give way to a requester, or that none will.
TEST(RendezvousRelay, AnUnansweredSessionGivesWayOnceOldEnough) {
    boost::asio::io_context io;
    RelayConfig config;
    config.bind_ip = boost::asio::ip::make_address("127.0.0.1");
    config.max_sessions_per_host = 2;
    config.max_sessions_per_host_requester = 2;
    config.unanswered_grace = 1h;
    Relay relay(io, config);
    const auto host = config.bind_ip;
    auto one = boost::asio::ip::make_address("127.0.0.1");
    auto other = boost::asio::ip::make_address("127.1.0.2");
    const auto before = std::chrono::steady_clock::now();
    auto answered = relay.allocate(host, one, "111111111");
    const auto between = std::chrono::steady_clock::now();
    auto silent = relay.allocate(host, one, "111111111");
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(answered && silent);

    // Too young to give way: the newcomer is told when the older one will.
    auto refused = relay.allocate(host, other, "111111111");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Relay::kHostFull);
    auto at = relay.place_frees_at("111111111", other);
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, before + 1h);
    EXPECT_LE(*at, between + 1h);
    // The network that holds the most of the host's sessions takes no place from anyone.
    EXPECT_FALSE(relay.place_frees_at("111111111", one).has_value());
    // Another host's requester is not concerned.
    EXPECT_FALSE(relay.place_frees_at("222222222", other).has_value());

    // The first session's host announces itself and answers: only the second may give way.
    boost::asio::ip::udp::socket host_side(io, {host, 0});
    const boost::asio::ip::udp::endpoint to(host, answered->host_port);
    host_side.send_to(boost::asio::buffer(network::kRelayInitDatagram), to);
    host_side.send_to(boost::asio::buffer(std::string_view("answer")), to);
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (relay.place_frees_at("111111111", other) <= between + 1h &&
           std::chrono::steady_clock::now() < guard)
        io.run_for(10ms);
    at = relay.place_frees_at("111111111", other);
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, between + 1h);
    EXPECT_LE(*at, after + 1h);
    relay.stop();
}

// Twelve networks keep asking for the eight places of a host and never use them, while each
// unanswered session may give way at once (as a real viewer's may before its host has answered):
// once each network has held a place, they no longer take places from each other; a viewer from a
// network of its own still gets one, and keeps it while they go on asking.
TEST(RendezvousRelay, NetworksThatNeverUseTheirPlacesCannotTakeThemFromEachOtherNorFromAViewer) {
    boost::asio::io_context io;
    RelayConfig config;
    config.bind_ip = boost::asio::ip::make_address("127.0.0.1");
    config.max_sessions_per_host = 8;
    config.max_sessions_per_host_requester = 2;
    config.unanswered_grace = 0ms;
    Relay relay(io, config);
    const auto host = config.bind_ip;
    const std::string id = "111111111";
    std::vector<boost::asio::ip::address> strangers;
    for (int n = 1; n <= 12; ++n)
        strangers.push_back(boost::asio::ip::make_address(fmt::format("127.2.{}.9", n)));
    // One round: every stranger asks once; how many got a place.
    auto round = [&] {
        int granted = 0;
        for (const auto& from : strangers)
            if (relay.allocate(host, from, id)) ++granted;
        return granted;
    };
    EXPECT_EQ(round(), 12);  // the last four each take a place of the first eight
    for (int r = 0; r < 5; ++r) EXPECT_EQ(round(), 0) << "round " << r;
    EXPECT_EQ(relay.session_count(), 8u);

    auto viewer = relay.allocate(host, boost::asio::ip::make_address("127.0.0.1"), id);
    ASSERT_TRUE(viewer.has_value()) << viewer.error();
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(round(), 0) << "round " << r;
        EXPECT_TRUE(relay.has_session(viewer->session_id)) << "round " << r;
    }
    relay.stop();
}

// A registration request written on a connection the server serves, and the reply it gets.
struct ServedConnection {
    int fds[2] = {-1, -1};
    ServedConnection(boost::asio::io_context& io, RendezvousServer& server) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        boost::asio::ip::tcp::socket socket(io);
        socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
        auto ip = boost::asio::ip::make_address("192.0.2.1");
        server.serve(std::move(socket), ip, ip, "test peer");
    }
    ~ServedConnection() { ::close(fds[1]); }
    // One frame the server wrote, read once the server has nothing left to do.
    std::optional<std::pair<std::uint8_t, network::Bytes>> reply(boost::asio::io_context& io) {
        while (io.poll() > 0) {
        }
        std::uint8_t head[5];
        if (::read(fds[1], head, 5) != 5) return std::nullopt;
        network::Bytes body(head[4]);
        if (!body.empty() && ::read(fds[1], body.data(), body.size()) != ssize_t(body.size()))
            return std::nullopt;
        return std::pair{head[0], std::move(body)};
    }
    void send(std::uint8_t tag, const network::Bytes& body) {
        std::vector<std::uint8_t> frame(5 + body.size());
        frame[0] = tag;
        frame[4] = static_cast<std::uint8_t>(body.size());
        std::copy(body.begin(), body.end(), frame.begin() + 5);
        EXPECT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    // A registration of `id` by the holder of the key pair whose secret is 32 bytes of
    // `key_fill`, answering the server's challenge.
    network::RegisterResponse register_id(boost::asio::io_context& io, const std::string& id,
                                          std::uint8_t key_fill) {
        const std::vector<std::uint8_t> secret(32, key_fill);
        const auto key = crypto::x25519_public_key(secret);
        EXPECT_TRUE(key.has_value());
        network::Bytes public_key(key->begin(), key->end());
        send(network::signaling_tag::kRegisterRequest,
             network::encode_message(network::RegisterRequest{id, public_key, "test-host", 4433,
                                                              network::kRegisterProofVersion}));
        auto first = reply(io);
        EXPECT_TRUE(first.has_value());
        if (!first) return {};
        if (first->first == network::signaling_tag::kRegisterChallenge) {
            auto challenge = network::decode_message<network::RegisterChallenge>(first->second);
            EXPECT_TRUE(challenge.has_value());
            crypto::KeyChallenge asked;
            std::copy(challenge->server_key.begin(), challenge->server_key.end(),
                      asked.public_key.begin());
            std::copy(challenge->nonce.begin(), challenge->nonce.end(), asked.nonce.begin());
            auto proof = crypto::answer_key_challenge(secret, public_key, asked,
                                                      network::registration_proof_context(id));
            EXPECT_TRUE(proof.has_value());
            send(network::signaling_tag::kRegisterProof,
                 network::encode_message(
                     network::RegisterProof{network::Bytes(proof->begin(), proof->end())}));
            first = reply(io);
            EXPECT_TRUE(first.has_value());
            if (!first) return {};
        }
        EXPECT_EQ(first->first, network::signaling_tag::kRegisterResponse);
        auto decoded = network::decode_message<network::RegisterResponse>(first->second);
        EXPECT_TRUE(decoded.has_value());
        return decoded.value_or(network::RegisterResponse{});
    }
};

// A server that is stopped and started again serves as a fresh one: the connection IDs it held
// and the requests it counted are forgotten.
TEST(RendezvousServerRestart, ForgetsRegistrationsAndRateCounts) {
    boost::asio::io_context io;
    ServerOptions options;
    options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
    options.relay_port_low = options.relay_port_high = 0;
    options.register_limit = 1;
    RendezvousServer server(io, options);
    ASSERT_TRUE(server.start().has_value());
    {
        ServedConnection c(io, server);
        EXPECT_TRUE(c.register_id(io, "123456789", 1).success);
        auto limited = c.register_id(io, "123456789", 1);
        EXPECT_FALSE(limited.success);
        EXPECT_EQ(limited.error_message, "rate limit exceeded");
    }
    EXPECT_EQ(server.registration_count(), 1u);
    server.stop();
    io.run();
    EXPECT_EQ(server.registration_count(), 0u);
    EXPECT_EQ(server.connection_count(), 0u);

    io.restart();
    ASSERT_TRUE(server.start().has_value());
    {
        // Another key takes the ID, and the source has its full allowance again.
        ServedConnection c(io, server);
        auto again = c.register_id(io, "123456789", 2);
        EXPECT_TRUE(again.success) << again.error_message;
    }
    server.stop();
    io.run();
}

}  // namespace
}  // namespace vz::rendezvous
