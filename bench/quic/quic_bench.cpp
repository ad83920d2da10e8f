// QUIC engine figures on loopback: single-stream throughput and handshake time.
//   vz_quic_bench --benchmark_filter=Throughput   (bytes_per_second is the figure)
//   vz_quic_bench --benchmark_filter=Handshake
// The lossy-link case runs the two endpoints in two network namespaces joined by an emulated
// link that drops packets each way (tests/support/netns.hpp; needs root).
//   vz_quic_bench --benchmark_filter=LossyLink
#include "base/async.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "tests/support/netns.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstring>
#include <optional>

namespace {

using namespace vz::network;
namespace asio = boost::asio;

// Times QUIC transfers and handshakes between a client and a server endpoint held in one process.
// The stream cases connect first and then run transfer_parallel once per iteration over that same
// connection, so connection setup stays outside the measured loop. The handshake case keeps two
// endpoints standing and makes a new connection each iteration. The in-process cases bind to
// loopback with port 0, which lets the kernel choose, so the client must take its target from the
// server's local_addr.
NetworkConfig loopback() {
    NetworkConfig c;
    c.bind_addr = quic::UdpAddress(asio::ip::address_v4::loopback(), 0);
    return c;
}

// Members are destroyed in reverse order, so the runtime declared first outlives the endpoints and
// connections that were set up through it.
struct Setup {
    vz::async::Runtime rt{4};
    ServerEndpoint server;
    quic::Endpoint client;
    PeerConnection client_side, server_side;

    // The order matters: the server must be listening before the client connects, and
    // accept_connection then picks up the connection already made. Accepting yields a result
    // around a second wrapper, hence the double dereference.
    explicit Setup(double loss = 0) {
        server = *vz::async::block_on(rt.executor(), create_server_endpoint(loopback()));
        client = *create_client_endpoint(loopback());
        client_side = *vz::async::block_on(rt.executor(), connect_to_server(client, server.local_addr));
        server_side = **vz::async::block_on(rt.executor(), accept_connection(server.endpoint));
        // Dropping starts only after both sides are connected, so the handshake does not suffer
        // from it. It is set on both endpoints to affect both directions.
        if (loss > 0) {
            client.set_drop_probability_for_testing(loss);
            server.endpoint.set_drop_probability_for_testing(loss);
        }
    }
};

// Writer and reader run as separate tasks so both sides stream at once.
vz::async::Task<bool> transfer_parallel(quic::Connection sender, quic::Connection receiver,
                                        size_t total) {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [](quic::Connection c, size_t n) -> vz::async::Task<bool> {
        auto send = co_await c.open_uni();
        if (!send) co_return false;
        std::vector<uint8_t> block(1 << 20, 0x5a);
        // The counter moves by a full block even when the last piece is shorter. For 2.5 MiB the
        // pieces are 1, 1 and 0.5 MiB, and the loop ends with sent at 3 MiB.
        for (size_t sent = 0; sent < n; sent += block.size()) {
            std::span<const uint8_t> piece(block.data(), std::min(block.size(), n - sent));
            auto w = co_await send->write(piece);
            if (!w) co_return false;
        }
        // Finishing the stream is what lets the reader see its end; without it the read loop would
        // keep waiting for more data.
        co_return send->finish().has_value();
    };
    auto reader = [](quic::Connection c, size_t n) -> vz::async::Task<bool> {
        auto recv = co_await c.accept_uni();
        if (!recv) co_return false;
        std::vector<uint8_t> buf(256 * 1024);
        size_t got = 0;
        for (;;) {
            std::span<uint8_t> view(buf);
            auto r = co_await recv->read_some(view);
            if (!r) co_return false;
            // A read of zero bytes means the sender finished the stream. The count is checked
            // afterwards, so a stream that ends early or runs long counts as a failure.
            if (*r == 0) break;
            got += *r;
        }
        co_return got == n;
    };
    // The operator waits for both tasks. A task that returns false has still completed normally
    // and does not cancel the other, so the two flags are combined afterwards.
    auto [a, b] = co_await (writer(sender, total) && reader(receiver, total));
    co_return a && b;
}

void BM_SingleStreamThroughput(benchmark::State& state) {
    Setup s;
    // The argument is in MiB: 256 shifted left by 20 is 268,435,456 bytes.
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        bool ok = vz::async::block_on(s.rt.executor(),
                                      transfer_parallel(s.client_side.connection, s.server_side.connection, total));
        if (!ok) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    auto st = s.client_side.connection.stats();
    state.counters["path_mtu"] = static_cast<double>(st.max_udp_payload);
    state.counters["rtt_ms"] = st.smoothed_rtt_ms;
}
// Wall-clock time is used because the transfer runs on the runtime's threads, where the benchmark
// thread's own CPU time would not show it.
BENCHMARK(BM_SingleStreamThroughput)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ThroughputUnderLoss(benchmark::State& state) {
    // The second argument is a percentage, so 5 becomes a drop probability of 0.05 on each
    // endpoint.
    Setup s(static_cast<double>(state.range(1)) / 100.0);
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        bool ok = vz::async::block_on(s.rt.executor(),
                                      transfer_parallel(s.client_side.connection, s.server_side.connection, total));
        if (!ok) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ThroughputUnderLoss)->Args({64, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 5 % loss each way on a real network path (two namespaces), 64 MiB per iteration.
void BM_ThroughputOverLossyLink(benchmark::State& state) {
    using vz::testing::NetnsLink;
    if (auto why = NetnsLink::unavailable_reason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        // With the error already set, this loop runs no iterations.
        for (auto _ : state) {
        }
        return;
    }
    // Declared before the runtime and the endpoints, so the link is torn down after everything
    // that uses it.
    NetnsLink link;
    vz::async::Runtime rt{4};
    // Each endpoint's socket is made inside its own namespace.
    auto socket_in = [&](NetnsLink::Side side) {
        // The socket has to be opened inside the callback, while the namespace is in effect, yet
        // outlive it. The optional lets it be built there and moved out afterwards.
        std::optional<asio::ip::udp::socket> sock;
        link.run_in(side, [&] {
            sock.emplace(rt.context());
            sock->open(asio::ip::udp::v4());
            sock->bind({asio::ip::make_address_v4(link.address(side)), 0});
        });
        return std::move(*sock);
    };
    NetworkConfig config;
    auto server = create_server_endpoint_on(socket_in(NetnsLink::A), config);
    auto client = create_client_endpoint_on(socket_in(NetnsLink::B), config);
    if (!server || !client) {
        state.SkipWithError("endpoint setup failed");
        for (auto _ : state) {
        }
        return;
    }
    auto client_side = vz::async::block_on(rt.executor(), connect_to_server(*client, server->local_addr));
    auto server_side = vz::async::block_on(rt.executor(), accept_connection(server->endpoint));
    // Covers a failed connect, a failed accept, and an accept that succeeded but holds no
    // connection.
    if (!client_side || !server_side || !*server_side) {
        state.SkipWithError("connect failed");
        for (auto _ : state) {
        }
        return;
    }
    vz::testing::LinkShape shape;
    shape.loss = static_cast<double>(state.range(1)) / 100.0;
    // Loss is applied after the handshake, so only the transfers run over the shaped link.
    link.shape(shape);
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        bool ok = vz::async::block_on(
            rt.executor(),
            transfer_parallel(client_side->connection, (*server_side)->connection, total));
        if (!ok) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    // The client sits on side B, so B's counters describe traffic towards the server and A's
    // describe the way back.
    auto to_server = link.counters(NetnsLink::B), to_client = link.counters(NetnsLink::A);
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * total) / 1e6, benchmark::Counter::kIsRate);
    // The divisor is at least 1, so an idle link gives 0 rather than a division by zero. With 5
    // dropped and 95 forwarded the figure is 5.0.
    state.counters["lost_pct_data"] =
        100.0 * static_cast<double>(to_server.dropped) /
        static_cast<double>(std::max<uint64_t>(1, to_server.dropped + to_server.forwarded));
    state.counters["lost_pct_acks"] =
        100.0 * static_cast<double>(to_client.dropped) /
        static_cast<double>(std::max<uint64_t>(1, to_client.dropped + to_client.forwarded));
    state.counters["rtt_ms"] = client_side->connection.stats().smoothed_rtt_ms;
}
BENCHMARK(BM_ThroughputOverLossyLink)->Args({64, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Handshake(benchmark::State& state) {
    vz::async::Runtime rt{4};
    auto server = *vz::async::block_on(rt.executor(), create_server_endpoint(loopback()));
    auto client = *create_client_endpoint(loopback());
    for (auto _ : state) {
        auto c = vz::async::block_on(rt.executor(), connect_to_server(client, server.local_addr));
        if (!c) {
            state.SkipWithError(c.error().text().c_str());
            break;
        }
        // Only the connect is timed. Accepting and closing happen with the clock paused, and each
        // round takes its connection off the server before the next one starts.
        state.PauseTiming();
        auto a = vz::async::block_on(rt.executor(), accept_connection(server.endpoint));
        close_connection(c->connection);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
