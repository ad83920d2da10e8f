// A gibibyte of random data sent from the viewer to the host between two real backends on
// loopback: it arrives byte for byte, both sides report progress that only moves forward, and
// neither process holds more than a bounded amount of it in memory at any time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr uint64_t kRssBudget = uint64_t{64} << 20;
// The source file, the received copy and room for the temporary file's metadata and logs.
constexpr uint64_t kNeededSpace = uint64_t{3} << 30;

// A "Vm...:  1234 kB" field of /proc/<pid>/status, in bytes.
std::optional<uint64_t> proc_status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(field.size() + 1));
        uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
    }
    return std::nullopt;
}

// Starts the peak-RSS mark afresh at the current RSS; false where the kernel does not allow it.
bool reset_peak_rss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.close();
    return static_cast<bool>(out);
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

int state_rank(const std::string& s) {
    if (s == "idle") return 0;
    if (s == "pending") return 1;
    if (s == "sending" || s == "receiving") return 2;
    if (s == "complete") return 3;
    return -1;  // cancelled, failed, rejected: the transfer did not go through
}

// One side's view of the transfer: its progress polls and its resident memory.
struct Side {
    Side(const char* n, Backend& b) : name(n), backend(b) {}

    const char* name;
    Backend& backend;
    uint64_t rss_before = 0;
    uint64_t rss_peak = 0;
    bool peak_mark_reset = false;
    std::optional<Json> last;
    bool complete = false;

    void start() {
        rss_before = proc_status_bytes(backend.pid(), "VmRSS").value_or(0);
        peak_mark_reset = reset_peak_rss(backend.pid());
        rss_peak = rss_before;
    }

    void sample_memory() {
        rss_peak = std::max(rss_peak, proc_status_bytes(backend.pid(), "VmRSS").value_or(0));
    }

    // Polls the progress once and checks it against the previous poll.
    void poll() {
        sample_memory();
        Json p = backend.call("get_transfer_progress")["ok"];
        if (!p.is_object()) return;  // no transfer on this side yet
        const std::string state = p["state"].get<std::string>();
        ASSERT_GE(state_rank(state), 0) << name << ": " << p.dump() << backend.stderr_text();
        if (last && (*last)["transfer_id"] == p["transfer_id"]) {
            EXPECT_GE(state_rank(state), state_rank((*last)["state"].get<std::string>()))
                << name << ": " << last->dump() << " then " << p.dump();
            EXPECT_GE(p["bytes_transferred"].get<uint64_t>(),
                      (*last)["bytes_transferred"].get<uint64_t>())
                << name << ": " << last->dump() << " then " << p.dump();
            EXPECT_GE(p["chunks_completed"].get<uint64_t>(),
                      (*last)["chunks_completed"].get<uint64_t>())
                << name << ": " << last->dump() << " then " << p.dump();
        }
        last = p;
        complete = state == "complete";
    }

    uint64_t growth() {
        sample_memory();
        if (peak_mark_reset)
            rss_peak = std::max(rss_peak, proc_status_bytes(backend.pid(), "VmHWM").value_or(0));
        return rss_peak > rss_before ? rss_peak - rss_before : 0;
    }
};

// Polls the host's progress until its receiver is set up and waiting.
bool eventually_idle(Backend& b) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto p = b.call("get_transfer_progress")["ok"];
        if (p.is_object() && p["state"] == "idle") return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class LargeTransferE2E : public ::testing::Test {
  protected:
    XvfbServer xvfb_{320, 200};
    TempDir host_home_;
    TempDir viewer_home_;
    TempDir files_;
};

TEST_F(LargeTransferE2E, GibibyteCrossesIntactWithFlatMemoryAndForwardProgress) {
    for (const std::string& dir : {files_.path(), host_home_.path()}) {
        std::error_code ec;
        const auto space = fs::space(dir, ec);
        if (ec || space.available < kNeededSpace)
            GTEST_SKIP() << "needs about 3 GiB free for a 1 GiB file and its copy; " << dir
                         << " has " << (ec ? 0 : space.available >> 20) << " MiB";
    }

    const fs::path file = fs::path(files_.path()) / "gibibyte.bin";
    ASSERT_TRUE(write_random_file(file, kFileSize, 0x5eed1e55));
    const std::string sent_hash = sha256_of(file);
    ASSERT_EQ(sent_hash.size(), 64u);

    // Under AddressSanitizer freed memory waits in a quarantine before it is reused, which would
    // read as growth: the two programs run without one here.
    std::map<std::string, std::string> viewer_env;
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        viewer_env["ASAN_OPTIONS"] =
            std::string(asan) + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    auto host_env = viewer_env;
    host_env["DISPLAY"] = xvfb_.display();
    Backend host(host_home_.path(), host_env);
    Backend viewer(viewer_home_.path(), viewer_env);
    auto r = host.call("start_host", {{"quality", "low"}, {"port", 0}});
    ASSERT_TRUE(r.contains("ok")) << r.dump() << host.stderr_text();
    const std::string listen = r["ok"].get<std::string>();
    const std::string addr = "127.0.0.1" + listen.substr(listen.rfind(':'));
    auto info = viewer.call("connect_to_peer", {{"addr", addr}});
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", 20s)) << host.stderr_text();
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    ASSERT_EQ(viewer.call("confirm_fingerprint", {{"accepted", true}})["ok"], nullptr)
        << viewer.stderr_text();
    ASSERT_TRUE(host.wait_status("Connected", 20s)) << host.stderr_text();
    ASSERT_TRUE(eventually_idle(host)) << host.stderr_text();

    Side sender{"viewer", viewer};
    Side receiver{"host", host};
    sender.start();
    receiver.start();

    auto id = viewer.call("send_file", {{"path", file.string()}});
    ASSERT_TRUE(id.contains("ok")) << id.dump() << viewer.stderr_text();
    auto offer = host.wait_event("file-transfer-request", 60s);
    ASSERT_TRUE(offer) << host.stderr_text();
    EXPECT_EQ((*offer)["total_size"], kFileSize);
    const auto started = Clock::now();
    ASSERT_EQ(host.call("respond_file_transfer",
                        {{"transferId", (*offer)["transfer_id"]}, {"accepted", true}})["ok"],
              nullptr);

    // No pace is assumed: the limit only ends a transfer that stopped moving altogether.
    const auto deadline = Clock::now() + 10min;
    while (!(sender.complete && receiver.complete) && Clock::now() < deadline) {
        sender.poll();
        receiver.poll();
        if (::testing::Test::HasFatalFailure()) return;
        std::this_thread::sleep_for(200ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string load = loadavg();
    ASSERT_TRUE(sender.complete) << (sender.last ? sender.last->dump() : "no progress") << "\n"
                                 << viewer.stderr_text();
    ASSERT_TRUE(receiver.complete) << (receiver.last ? receiver.last->dump() : "no progress")
                                   << "\n"
                                   << host.stderr_text();
    EXPECT_EQ((*sender.last)["bytes_transferred"], kFileSize);
    EXPECT_EQ((*receiver.last)["bytes_transferred"], kFileSize);
    EXPECT_EQ((*receiver.last)["chunks_completed"], (*receiver.last)["total_chunks"]);
    ASSERT_TRUE(viewer.wait_event("file-transfer-complete", 60s)) << viewer.stderr_text();

    const uint64_t sender_growth = sender.growth();
    const uint64_t receiver_growth = receiver.growth();
    const double mb_per_s = static_cast<double>(kFileSize) / 1e6 / seconds;
    std::cout << "[ figures  ] 1 GiB in " << seconds << " s = " << mb_per_s
              << " MB/s; RSS growth viewer " << (sender_growth >> 10) << " KiB (from "
              << (sender.rss_before >> 10) << " KiB), host " << (receiver_growth >> 10)
              << " KiB (from " << (receiver.rss_before >> 10) << " KiB); peak marks reset: "
              << sender.peak_mark_reset << "/" << receiver.peak_mark_reset << "; loadavg " << load
              << std::endl;
    RecordProperty("throughput_mb_per_s", std::to_string(mb_per_s));
    RecordProperty("viewer_rss_growth_kib", std::to_string(sender_growth >> 10));
    RecordProperty("host_rss_growth_kib", std::to_string(receiver_growth >> 10));
    RecordProperty("loadavg", load);
    EXPECT_LE(sender_growth, kRssBudget);
    EXPECT_LE(receiver_growth, kRssBudget);

    const fs::path stored = host.data_dir() / "downloads" / "gibibyte.bin";
    ASSERT_TRUE(fs::exists(stored)) << host.stderr_text();
    EXPECT_EQ(fs::file_size(stored), kFileSize);
    EXPECT_EQ(sha256_of(stored), sent_hash);
    // Nothing but the finished file is left in the downloads folder.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(host.data_dir() / "downloads")) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
