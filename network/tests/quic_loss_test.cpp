// A bulk transfer under simulated packet loss (the engine drops outgoing datagrams).
#include "quic_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

namespace vz::network::testing {
namespace {

using QuicLoss = Loopback;

constexpr size_t kTotal = 64u << 20;

uint8_t pattern(size_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 13); }

quic::Task<std::string> send_all(quic::Connection c) {
    auto s = co_await open_uni(c, StreamType::FileTransfer);
    if (!s) co_return s.error().text();
    std::vector<uint8_t> block(256 * 1024);
    for (size_t off = 0; off < kTotal; off += block.size()) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = pattern(off + i);
        auto w = co_await s->write(block);
        if (!w) co_return w.error().text();
    }
    auto f = s->finish();
    co_return f ? "ok" : f.error().text();
}

quic::Task<std::string> receive_all(quic::Connection c) {
    auto a = co_await accept_uni(c);
    if (!a) co_return a.error().text();
    std::vector<uint8_t> buf(256 * 1024);
    size_t got = 0;
    for (;;) {
        std::span<uint8_t> view(buf);
        auto r = co_await a->recv.read_some(view);
        if (!r) co_return r.error().text();
        if (*r == 0) break;
        for (size_t i = 0; i < *r; ++i)
            if (buf[i] != pattern(got + i)) co_return fmt::format("byte {} differs", got + i);
        got += *r;
    }
    co_return got == kTotal ? "ok" : fmt::format("got {} bytes", got);
}

// The sender loses 5 % of its datagrams. (Loss in both directions costs far more time: lost
// ACKs at the tail of a flight wait out probe timeouts; vz_quic_bench measures that case.)
TEST_F(QuicLoss, TransferCompletesIntactWhenFivePercentOfDataPacketsAreLost) {
    auto p = connect_pair();
    p.client.set_drop_probability_for_testing(0.05);
    auto rx = asio::co_spawn(rt.executor(), receive_all(p.server_side.connection), asio::use_future);
    auto tx = asio::co_spawn(rt.executor(), send_all(p.client_side.connection), asio::use_future);
    EXPECT_EQ(tx.get(), "ok");
    EXPECT_EQ(rx.get(), "ok");
}

// Streams are handed out in the order the peer opened them even when the first packet of an
// earlier stream is lost and a later one arrives first.
TEST_F(QuicLoss, StreamsAreAcceptedInOpeningOrderDespiteLoss) {
    auto p = connect_pair();
    p.client.set_drop_probability_for_testing(0.3);
    const StreamType order[] = {StreamType::Video, StreamType::Cursor, StreamType::Audio,
                                StreamType::Input, StreamType::Video, StreamType::Cursor};
    std::vector<quic::SendStream> open;
    for (auto t : order) {
        auto s = run(open_uni(p.client_side.connection, t));
        ASSERT_TRUE(s.has_value());
        open.push_back(std::move(*s));
    }
    for (auto t : order) {
        auto a = run(accept_uni(p.server_side.connection));
        ASSERT_TRUE(a.has_value()) << a.error().text();
        EXPECT_EQ(a->type, t);
    }
}

}  // namespace
}  // namespace vz::network::testing
