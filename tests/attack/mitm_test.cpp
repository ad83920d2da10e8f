// A man in the middle between a real viewer and a real host. One that relays every stream and
// substitutes nothing sees the whole handshake, yet can neither open the sealed frames nor slip
// its own into the session; one that answers with keys of its own shows its own fingerprint on
// both sides, which differs from the one each side knows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include "base/lock.hpp"
#include <string>
#include <thread>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/primitives.hpp"
#include "tests/attack/peer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
using vz::async::Task;
using vz::testing::XObserver;
namespace quic = vz::network::quic;
namespace network = vz::network;
namespace crypto = vz::crypto;

// One frame the relay carried: the stream's type byte (of the stream it travelled on), which way
// it went and its bytes.
struct Seen {
    uint8_t type = 0;
    bool to_host = false;
    std::vector<uint8_t> bytes;
};

// What the relay may do to the viewer's input stream: frames to write before the next real one,
// and whether to flip one bit of the next real one.
struct Meddling {
    vz::Mutex mutex;
    std::vector<std::vector<uint8_t>> inject;
    bool tamper_next = false;
};

// Terminates the viewer's QUIC connection and opens its own to the host; every stream is carried
// across frame by frame and recorded.
class RelayingMitm {
  public:
    explicit RelayingMitm(std::string host_addr) : host_(vz::attack::udp_address(host_addr)) {
        network::NetworkConfig cfg;
        cfg.bind_addr = quic::UdpAddress(boost::asio::ip::make_address("127.0.0.1"), 0);
        auto make = network::create_server_endpoint(cfg);
        auto server = vz::async::block_on(runtime_.executor(), std::move(make));
        if (!server) return;
        server_ = server->endpoint;
        addr_ = "127.0.0.1:" + std::to_string(server->local_addr.port());
        launch(runtime_.executor(), serve(this));
    }
    ~RelayingMitm() {
        if (server_) network::close_server(*server_);
        {
            vz::Lock lock(mutex_);
            for (auto& c : connections_) c.close(0, "relay closed");
        }
        // Every task ends once its connections are closed. Only then may the runtime go: a task
        // still waiting on a connection would be woken by the QUIC engine's thread onto a runtime
        // that no longer exists.
        for (int i = 0; i < 1000 && live_.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runtime_.stop();  // no task of the relay runs while its members go
    }
    const std::string& addr() const { return addr_; }

    std::vector<Seen> seen() {
        vz::Lock lock(mutex_);
        return seen_;
    }
    Meddling& meddling() { return meddling_; }

  private:
    void launch(const boost::asio::any_io_executor& ex, Task<> task) {
        live_.fetch_add(1);
        vz::async::spawn_detached(ex, tracked(this, std::move(task)));
    }
    static Task<> tracked(RelayingMitm* self, Task<> task) {
        co_await std::move(task);
        self->live_.fetch_sub(1);
    }

    static Task<> serve(RelayingMitm* self) {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            auto accept = network::accept_connection(*self->server_);
            auto a = co_await std::move(accept);
            if (!a) continue;
            if (!*a) co_return;
            auto endpoint = network::create_client_endpoint(network::NetworkConfig{});
            if (!endpoint) co_return;
            auto connect = network::connect_to_server(*endpoint, self->host_);
            auto b = co_await std::move(connect);
            if (!b) {
                (*a)->connection.close(0, "relay failed");
                continue;
            }
            auto viewer = (*a)->connection;
            auto host = b->connection;
            {
                vz::Lock lock(self->mutex_);
                self->connections_.push_back(viewer);
                self->connections_.push_back(host);
            }
            self->launch(ex, pump<true>(self, viewer, host, true));
            self->launch(ex, pump<true>(self, host, viewer, false));
            self->launch(ex, pump<false>(self, viewer, host, true));
            self->launch(ex, pump<false>(self, host, viewer, false));
            self->launch(ex, close_with(viewer, host));
            self->launch(ex, close_with(host, viewer));
        }
    }

    static Task<> close_with(quic::Connection watched, quic::Connection other) {
        (void)co_await watched.closed();
        other.close(0, "relay closed");
    }

    template <bool Bidi>
    static auto accept_from(quic::Connection& c) {
        if constexpr (Bidi) return c.accept_bidi();
        else return c.accept_uni();
    }
    template <bool Bidi>
    static auto open_on(quic::Connection& c) {
        if constexpr (Bidi) return c.open_bidi();
        else return c.open_uni();
    }

    // Carries every stream that `from` opens across a stream of the same kind opened on `to`.
    template <bool Bidi>
    static Task<> pump(RelayingMitm* self, quic::Connection from, quic::Connection to,
                       bool to_host) {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            auto accept = accept_from<Bidi>(from);
            auto in = co_await std::move(accept);
            if (!in) co_return;
            auto open = open_on<Bidi>(to);
            auto out = co_await std::move(open);
            if (!out) co_return;
            auto type = std::make_shared<std::atomic<int>>(-1);
            if constexpr (Bidi) {
                self->launch(ex, pipe(self, std::move(in->recv), std::move(out->send), type,
                                      to_host, true));
                self->launch(ex, pipe(self, std::move(out->recv), std::move(in->send), type,
                                      !to_host, false));
            } else {
                self->launch(ex, pipe(self, std::move(*in), std::move(*out), type, to_host, true));
            }
        }
    }

    // Carries one direction of a stream; the opener's direction starts with the type byte.
    static Task<> pipe(RelayingMitm* self, quic::RecvStream recv, quic::SendStream send,
                       std::shared_ptr<std::atomic<int>> type, bool to_host, bool typed) {
        if (typed) {
            uint8_t byte = 0;
            std::span<uint8_t> b(&byte, 1);
            auto read = recv.read_exact(b, nullptr);
            auto got = co_await std::move(read);
            if (!got) co_return;
            type->store(byte);
            auto write = send.write(b);
            auto written = co_await std::move(write);
            if (!written) co_return;
        }
        for (;;) {
            auto read = network::read_frame(recv);
            auto frame = co_await std::move(read);
            if (!frame || !*frame) break;
            std::vector<uint8_t> bytes = ***frame;
            const uint8_t t = static_cast<uint8_t>(std::max(type->load(), 0));
            {
                vz::Lock lock(self->mutex_);
                self->seen_.push_back({t, to_host, bytes});
            }
            std::vector<std::vector<uint8_t>> extra;
            if (to_host && t == static_cast<uint8_t>(network::StreamType::Input)) {
                vz::Lock lock(self->meddling_.mutex);
                extra = std::exchange(self->meddling_.inject, {});
                if (std::exchange(self->meddling_.tamper_next, false)) bytes[bytes.size() / 2] ^= 1;
            }
            for (const auto& e : extra) {
                auto write = network::write_frame(send, e);
                if (!co_await std::move(write)) co_return;
            }
            auto write = network::write_frame(send, bytes);
            auto written = co_await std::move(write);
            if (!written) co_return;
        }
        (void)send.finish();
    }

    vz::async::Runtime runtime_{2};
    quic::UdpAddress host_;
    std::optional<quic::Endpoint> server_;
    std::string addr_;
    vz::Mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<quic::Connection> connections_;  // both legs of every relayed connection
    std::atomic<int> live_{0};                    // tasks started and not yet ended
    Meddling meddling_;
};

// The handshake hash as anyone who sees the three handshake messages can compute it: every token
// that goes into it is on the wire (the ephemeral keys in the clear, the static keys and payloads
// as ciphertext).
crypto::prim::Bytes32 transcript_hash(const std::vector<uint8_t>& m1, const std::vector<uint8_t>& m2,
                                const std::vector<uint8_t>& m3) {
    using Span = std::span<const uint8_t>;
    const std::string_view name = crypto::kNoiseProtocolName;
    auto h = crypto::prim::blake2s({Span(reinterpret_cast<const uint8_t*>(name.data()), name.size())});
    auto mix = [&h](Span data) { h = crypto::prim::blake2s({Span(h), data}); };
    mix({});  // the empty prologue
    auto part = [](const std::vector<uint8_t>& m, size_t from, size_t n) {
        return Span(m).subspan(from, n == 0 ? m.size() - from : n);
    };
    mix(part(m1, 0, 32));   // e
    mix(part(m1, 32, 0));   // payload in the clear
    mix(part(m2, 0, 32));   // e
    mix(part(m2, 32, 48));  // encrypted s
    mix(part(m2, 80, 0));   // encrypted payload
    mix(part(m3, 0, 48));   // encrypted s
    mix(part(m3, 48, 0));   // encrypted payload
    return h;
}

// The keys a relay could make of what it saw.
std::vector<std::array<uint8_t, 32>> keys_from_public_data(const crypto::prim::Bytes32& h) {
    std::vector<std::array<uint8_t, 32>> keys;
    keys.push_back(h);
    {
        crypto::Blake3Hasher keyed(h);
        keyed.update(network::kSessionKeyLabel);
        keys.push_back(keyed.finalize());
    }
    {
        crypto::Blake3Hasher plain;
        plain.update(network::kSessionKeyLabel);
        plain.update(std::span<const uint8_t>(h));
        keys.push_back(plain.finalize());
    }
    {
        crypto::Blake3Hasher plain;
        plain.update(std::span<const uint8_t>(h));
        keys.push_back(plain.finalize());
    }
    return keys;
}

TEST(TranscriptHash, IsWhatBothSidesOfAHandshakeHold) {
    auto a = vz::attack::fresh_identity();
    auto b = vz::attack::fresh_identity();
    auto init = crypto::NoiseHandshake::create(crypto::HandshakeRole::Initiator, a.secret_key);
    auto resp = crypto::NoiseHandshake::create(crypto::HandshakeRole::Responder, b.secret_key);
    ASSERT_TRUE(init && resp);
    auto m1 = init->write_message({});
    ASSERT_TRUE(m1 && resp->read_message(*m1));
    auto m2 = resp->write_message({});
    ASSERT_TRUE(m2 && init->read_message(*m2));
    auto m3 = init->write_message({});
    ASSERT_TRUE(m3 && resp->read_message(*m3));
    const auto h = transcript_hash(*m1, *m2, *m3);
    EXPECT_TRUE(std::ranges::equal(h, init->handshake_hash()));
    EXPECT_TRUE(std::ranges::equal(h, resp->handshake_hash()));
}

class MitmTest : public vz::attack::HostOnDisplay {
  protected:
    static std::string start_host(Backend& host) {
        return vz::e2e::start_host(host, {{"quality", "low"}});
    }
    static std::string fingerprint_of(Backend& b) {
        return b.call("get_device_info")["ok"]["fingerprint"].get<std::string>();
    }

    TempDir viewer_home_;
};

TEST_F(MitmTest, ARelayThatSubstitutesNothingCanNeitherReadNorInject) {
    XObserver x(xvfb_.display(), kWidth, kHeight);
    ASSERT_TRUE(x.ok());
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    RelayingMitm mitm(start_host(host));
    ASSERT_FALSE(mitm.addr().empty());

    // The handshake passes the relay untouched: each side sees the other's own fingerprint.
    auto info = viewer.call("connect_to_peer", {{"addr", mitm.addr()}});
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    EXPECT_EQ(info["ok"]["fingerprint"], fingerprint_of(host));
    auto prompt = host.wait_event("viewer-fingerprint", 30s);
    ASSERT_TRUE(prompt) << host.stderr_text();
    EXPECT_EQ((*prompt)["fingerprint"], fingerprint_of(viewer));
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr)
        << viewer.stderr_text();
    ASSERT_TRUE(host.wait_status("Connected", 30s)) << host.stderr_text();
    auto move = [&](int px, int py) {
        Json params = {{"eventType", "mouseMove"}, {"x", px}, {"y", py}};
        EXPECT_EQ(viewer.call("send_input", {{"params", params}})["ok"], nullptr);
    };
    move(100, 100);
    EXPECT_TRUE(x.pointer_reaches(100, 100)) << host.stderr_text();
    ASSERT_TRUE(eventually([&] {
        size_t video = 0;
        for (const auto& s : mitm.seen())
            video += s.type == static_cast<uint8_t>(network::StreamType::Video);
        return video >= 1;
    }));

    // All the relay has: the three handshake messages and sealed frames.
    std::vector<std::vector<uint8_t>> handshake, video, input;
    for (const auto& s : mitm.seen()) {
        if (s.type == static_cast<uint8_t>(network::StreamType::Control) && handshake.size() < 3)
            handshake.push_back(s.bytes);
        if (s.type == static_cast<uint8_t>(network::StreamType::Video)) video.push_back(s.bytes);
        if (s.type == static_cast<uint8_t>(network::StreamType::Input)) input.push_back(s.bytes);
    }
    ASSERT_EQ(handshake.size(), 3u);
    ASSERT_FALSE(input.empty());
    const auto h = transcript_hash(handshake[0], handshake[1], handshake[2]);
    for (const auto& key : keys_from_public_data(h)) {
        for (const auto& sealed : {video.front(), video.back()}) {
            crypto::Decryptor dec(key, 0, 1);
            EXPECT_FALSE(dec.decrypt(sealed).has_value());
        }
        crypto::Decryptor dec(key, 0, 0);
        EXPECT_FALSE(dec.decrypt(input.front()).has_value());
    }

    // Injection: frames sealed under those keys, a real frame replayed and a real frame with one
    // bit changed are all refused; the session goes on.
    (void)host.stderr_text();
    {
        vz::Lock lock(mitm.meddling().mutex);
        for (const auto& key : keys_from_public_data(h)) {
            crypto::Encryptor enc(key, 1000, 0);
            mitm.meddling().inject.push_back(*enc.encrypt(vz::attack::mouse_move(77, 77)));
        }
        mitm.meddling().inject.push_back(input.front());
    }
    move(120, 120);
    EXPECT_TRUE(x.pointer_reaches(120, 120)) << host.stderr_text();
    {
        vz::Lock lock(mitm.meddling().mutex);
        mitm.meddling().tamper_next = true;
    }
    move(130, 130);
    move(140, 140);
    EXPECT_TRUE(x.pointer_reaches(140, 140)) << host.stderr_text();
    std::string log;
    const size_t expected = keys_from_public_data(h).size() + 2;
    EXPECT_TRUE(eventually([&] {
        log += host.stderr_text();
        size_t n = 0;
        for (auto at = log.find("input decrypt failed: "); at != std::string::npos;
             at = log.find("input decrypt failed: ", at + 1))
            ++n;
        return n >= expected;
    })) << log;
    EXPECT_EQ(host.status()["type"], "Connected");
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
}

// Answers the viewer's handshake with its own key and makes its own to the host.
Task<std::optional<std::string>> substitute(quic::Endpoint server, quic::UdpAddress host,
                                            crypto::DeviceIdentity identity,
                                            std::shared_ptr<std::vector<quic::Connection>> keep) {
    auto accept = network::accept_connection(server);
    auto a = co_await std::move(accept);
    if (!a || !*a) co_return "accept failed";
    auto to_viewer = vz::core::establish_secure_link((*a)->connection, identity,
                                                     crypto::HandshakeRole::Responder);
    auto viewer_side = co_await std::move(to_viewer);
    if (!viewer_side) co_return "viewer handshake: " + viewer_side.error();
    auto endpoint = network::create_client_endpoint(network::NetworkConfig{});
    if (!endpoint) co_return endpoint.error().text();
    auto connect = network::connect_to_server(*endpoint, host);
    auto b = co_await std::move(connect);
    if (!b) co_return b.error().text();
    auto to_host = vz::core::establish_secure_link(b->connection, identity,
                                                   crypto::HandshakeRole::Initiator);
    auto host_side = co_await std::move(to_host);
    if (!host_side) co_return "host handshake: " + host_side.error();
    keep->push_back((*a)->connection);
    keep->push_back(b->connection);
    co_return std::nullopt;
}

TEST_F(MitmTest, ARelayWithItsOwnKeysShowsAFingerprintThatIsNotTheKnownOne) {
    Backend host = make_host();
    Backend viewer(viewer_home_.path());
    const std::string addr = start_host(host);
    const std::string host_fp = fingerprint_of(host);
    const std::string viewer_fp = fingerprint_of(viewer);

    // A first direct session: each side now knows the other's key.
    ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", 30s));
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_TRUE(host.wait_status("Connected", 30s));
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    ASSERT_TRUE(host.wait_status("Listening", 30s));

    vz::async::Runtime runtime{2};
    network::NetworkConfig cfg;
    cfg.bind_addr = quic::UdpAddress(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto make = network::create_server_endpoint(cfg);
    auto server = vz::async::block_on(runtime.executor(), std::move(make));
    ASSERT_TRUE(server);
    const auto mitm_identity = vz::attack::fresh_identity();
    auto keep = std::make_shared<std::vector<quic::Connection>>();
    auto [done_tx, done_rx] = vz::async::make_oneshot<std::optional<std::string>>();
    auto run = [](quic::Endpoint ep, quic::UdpAddress h, crypto::DeviceIdentity id,
                  std::shared_ptr<std::vector<quic::Connection>> k,
                  vz::async::OneShotSender<std::optional<std::string>> tx) -> Task<> {
        auto task = substitute(std::move(ep), h, std::move(id), std::move(k));
        tx.send(co_await std::move(task));
    };
    vz::async::spawn_detached(runtime.executor(), run(server->endpoint, vz::attack::udp_address(addr),
                                                      mitm_identity, keep, std::move(done_tx)));

    // The viewer sees a key that is not the host's it knows: not trusted.
    auto info = viewer.call("connect_to_peer",
                            {{"addr", "127.0.0.1:" + std::to_string(server->local_addr.port())}});
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    EXPECT_EQ(info["ok"]["fingerprint"], vz::attack::fingerprint_of(mitm_identity));
    EXPECT_NE(info["ok"]["fingerprint"], host_fp);
    EXPECT_EQ(info["ok"]["is_trusted"], false);
    // The host sees the relay's key, not its known viewer's: not trusted either.
    auto prompt = host.wait_event("viewer-fingerprint", 30s);
    ASSERT_TRUE(prompt) << host.stderr_text();
    EXPECT_EQ((*prompt)["fingerprint"], vz::attack::fingerprint_of(mitm_identity));
    EXPECT_NE((*prompt)["fingerprint"], viewer_fp);
    EXPECT_EQ((*prompt)["is_trusted"], false);
    auto substituted = vz::async::block_on(runtime.executor(), done_rx.recv());
    ASSERT_TRUE(substituted.has_value());
    EXPECT_FALSE(substituted->has_value()) << **substituted;

    // Both users refuse what they do not recognise.
    EXPECT_EQ(viewer.call("confirm_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
    EXPECT_TRUE(host.wait_status("Listening", 30s));
    for (auto& c : *keep) network::close_connection(c);
    network::close_server(server->endpoint);
}

}  // namespace
