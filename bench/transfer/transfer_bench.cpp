// File transfer end to end: a 1 GiB random file from disk, through the sender, sealed frames on a
// QUIC loopback connection and the receiver, back to disk, hashing every chunk on both sides.
//   vz_transfer_bench                      (bytes_per_second is the throughput)
//   VZ_BENCH_DIR=/some/folder vz_transfer_bench   (where the files go; default: a folder in /tmp)
// Counters: peak_rss_mib is the process's peak resident memory during the transfer (sender and
// receiver together), rss_growth_mib how far it rose above the resident memory at the start,
// store_ms the time from the last verified chunk to the file complete on disk (flush and rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/async.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace vz;
using namespace vz::transfer;
using namespace asio::experimental::awaitable_operators;

network::NetworkConfig loopback() {
    network::NetworkConfig c;
    c.bind_addr = network::quic::UdpAddress(asio::ip::address_v4::loopback(), 0);
    return c;
}

// Resident memory in KiB from /proc/self/status ("VmRSS" or "VmHWM").
long status_kib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    }
    return -1;
}

// Starts a new peak (VmHWM) measurement from the current resident size.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

fs::path make_random_file(const fs::path& dir, uint64_t size) {
    const fs::path p = dir / "source.bin";
    std::ofstream f(p, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
        for (auto& v : block) v = rng();
        f.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - done)));
    }
    return p;
}

// When the receiver verified its last chunk and when it reported the file complete.
struct Timeline {
    std::chrono::steady_clock::time_point last_chunk, complete;
};

async::Task<ReceiveReport> accept_and_receive(network::quic::Connection c, SharedEncryptor enc,
                                              SharedDecryptor dec, fs::path downloads,
                                              Timeline* timeline) {
    auto accepted = co_await network::accept_bidi(c);
    if (!accepted) co_return ReceiveReport{};
    OfferDecider yes = [](FileTransferOffer) -> async::Task<bool> { co_return true; };
    auto task = receive_transfer_on_stream(
        std::move(accepted->send), std::move(accepted->recv), std::move(enc), std::move(dec),
        ReceiveOptions{downloads}, std::move(yes),
        [timeline](const TransferProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            if (p.state == state::kComplete)
                timeline->complete = now;
            else if (p.chunks_completed == p.total_chunks)
                timeline->last_chunk = now;
        },
        async::StopSource{});
    co_return co_await std::move(task);
}

void BM_FileTransfer(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
    const char* dir_env = std::getenv("VZ_BENCH_DIR");
    const fs::path dir = fs::path(dir_env ? dir_env : fs::temp_directory_path().string()) /
                         ("vz-transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "downloads");
    const fs::path source = make_random_file(dir, size);

    async::Runtime rt{4};
    auto server = *async::block_on(rt.executor(), network::create_server_endpoint(loopback()));
    auto client = *network::create_client_endpoint(loopback());
    auto client_side =
        *async::block_on(rt.executor(), network::connect_to_server(client, server.local_addr));
    auto server_side =
        **async::block_on(rt.executor(), network::accept_connection(server.endpoint));

    std::array<uint8_t, 32> key{};
    key.fill(3);
    const long rss_start = status_kib("VmRSS:");
    reset_peak_rss();
    Timeline timeline;
    for (auto _ : state) {
        auto [s_enc, s_dec] = share_cipher(crypto::SecureTransport(key, true));
        auto [r_enc, r_dec] = share_cipher(crypto::SecureTransport(key, false));
        auto sending = send_file_on_connection(client_side.connection, s_enc, s_dec, source,
                                               "xfer-bench", {}, async::StopSource{});
        auto receiving =
            accept_and_receive(server_side.connection, r_enc, r_dec, dir / "downloads", &timeline);
        auto [sent, report] = async::block_on(
            rt.executor(),
            [](auto s, auto r) -> async::Task<std::tuple<SendResult, ReceiveReport>> {
                co_return co_await (std::move(s) && std::move(r));
            }(std::move(sending), std::move(receiving)));
        if (!sent || report.outcome != ReceiveOutcome::Complete) {
            state.SkipWithError(sent ? report.message.c_str() : sent.error().text().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove(report.path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    const long peak = status_kib("VmHWM:");
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_growth_mib"] = static_cast<double>(peak - rss_start) / 1024.0;
    // The flush to stable storage and the rename after the last chunk (part of the time above).
    state.counters["store_ms"] =
        std::chrono::duration<double, std::milli>(timeline.complete - timeline.last_chunk).count();
    fs::remove_all(dir);
}
BENCHMARK(BM_FileTransfer)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
