#pragma once
// Steps and checks the end-to-end, attack and fault tests share: hosting on a free port,
// admitting a viewer on both sides, input requests, polling, the probe tool, and test files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/backend.hpp"
#include "tests/support/process.hpp"

namespace vz::e2e {

using testing::run_capture;
using testing::TempDir;
using testing::XvfbServer;

// The arguments of send_input for one event.
inline Json input(const std::string& type, Json fields = Json::object()) {
    fields["eventType"] = type;
    return Json{{"params", fields}};
}

// Polls `cond` until it holds; the limit only guards against a hang.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// Starts hosting on a free port (quality "high" unless `args` names one) and returns the
// address a viewer dials on `ip`; empty when the host refused.
inline std::string start_host(Backend& host, Json args = Json::object(),
                              const std::string& ip = "127.0.0.1") {
    if (!args.contains("quality")) args["quality"] = "high";
    args["port"] = 0;
    auto r = host.call("start_host", args);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << host.stderr_text();
    if (!r.contains("ok")) return "";
    std::string addr = r["ok"].get<std::string>();
    return ip + addr.substr(addr.rfind(':'));
}

// The diagnostic peer tool with `args`, its output piped.
inline Process start_probe(std::vector<std::string> args) {
    Process::Options o;
    o.args = std::move(args);
    o.args.insert(o.args.begin(), std::string(VZ_BINARY_DIR) + "/tools/vuzeruduze-probe");
    o.pipe_stdout = o.pipe_stderr = true;
    return Process(std::move(o));
}

// Fills the root window of `display` with `colour`; the exit status of xsetroot.
inline int paint_root(const std::string& display, const std::string& colour) {
    int status = 0;
    run_capture("DISPLAY=" + display + " xsetroot -solid '" + colour + "'", &status);
    return status;
}

// Writes `size` pseudo-random bytes (the same for the same `seed`) one block at a time.
inline bool write_random_file(const fs::path& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block((1u << 20) / 8);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t written = 0; written < size && out;) {
        for (auto& v : block) v = rng();
        const uint64_t n = std::min<uint64_t>(size - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    out.close();
    return static_cast<bool>(out);
}

// sha256sum reads the file in pieces, so the hash costs no memory of ours.
inline std::string sha256_of(const fs::path& path) {
    auto out = run_capture("sha256sum '" + path.string() + "'");
    return out.substr(0, 64);
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files in `folder` (none when it does not exist).
inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        out.push_back(it->path());
    return out;
}

// connect_to_peer, the host's prompt and both confirmations, until the host is Connected; each
// wait, also for connect_to_peer's answer (which comes once the handshakes are through), is
// bounded by `limit`.
inline void connect_and_confirm(Backend& host, Backend& viewer, const std::string& addr,
                                std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto info = viewer.answer(viewer.send_async("connect_to_peer", {{"addr", addr}}), limit);
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", limit)) << host.stderr_text();
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    auto confirmed = viewer.call("confirm_fingerprint", {{"accepted", true}});
    ASSERT_EQ(confirmed["ok"], nullptr) << confirmed.dump() << viewer.stderr_text();
    ASSERT_TRUE(host.wait_status("Connected", limit)) << host.stderr_text();
}

}  // namespace vz::e2e
