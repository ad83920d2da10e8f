// Frame cipher throughput (seal + open of one message, one core) and the cost of one Noise XX
// handshake (both sides, in memory). Run pinned to one core: taskset -c 2 vz_crypto_bench
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto/noise.hpp"
#include "crypto/transport.hpp"

using namespace vz::crypto;

static void BM_SealOpen(benchmark::State& state) {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    auto [tx, unused_rx] = SecureTransport(key, true).split();
    auto [unused_tx, rx] = SecureTransport(key, false).split();
    std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto sealed = tx.encrypt(plain);
        auto opened = rx.decrypt(*sealed);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

static void BM_Seal(benchmark::State& state) {
    std::array<uint8_t, 32> key{};
    auto [tx, rx] = SecureTransport(key, true).split();
    std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto sealed = tx.encrypt(plain);
        benchmark::DoNotOptimize(sealed->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

static void BM_NoiseXxHandshake(benchmark::State& state) {
    auto params = noise_params();
    auto a = generate_keypair(*params), b = generate_keypair(*params);
    for (auto _ : state) {
        auto i = NoiseHandshake::create(HandshakeRole::Initiator, a->secret_key);
        auto r = NoiseHandshake::create(HandshakeRole::Responder, b->secret_key);
        auto m1 = noise_write_message(*i);
        auto p1 = noise_read_message(*r, *m1);
        auto m2 = noise_write_message(*r);
        auto p2 = noise_read_message(*i, *m2);
        auto m3 = noise_write_message(*i);
        auto p3 = noise_read_message(*r, *m3);
        auto oi = noise_into_transport(std::move(*i));
        auto orr = noise_into_transport(std::move(*r));
        if (!p1 || !p2 || !p3 || !oi || !orr) state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(oi->initiator_key);
    }
}
BENCHMARK(BM_NoiseXxHandshake);

// VZ_BENCH_KEEP_HEAP=1 stops glibc from returning the top of the heap after every iteration:
// with two 1 MiB buffers freed per seal+open, the default trim threshold makes every iteration
// map fresh pages, and the page faults (costly on a virtual machine) then dominate.
int main(int argc, char** argv) {
    if (const char* keep = std::getenv("VZ_BENCH_KEEP_HEAP");
        keep && std::string_view(keep) == "1") {
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
