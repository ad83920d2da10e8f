// A real backend whose data folder lies on a small tmpfs that the test fills up: the stores keep
// their last good file, a received file that no longer fits fails without leaving anything under
// its name, and a recording whose disk fills stops and says why.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/recording.hpp"
#include "tests/attack/peer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;

// The names of the files in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& f : files_in(folder)) out.push_back(f.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The data folder of a backend on a tmpfs of its own, in a mount namespace of this test process
// (its children share it; nothing of it outlives the process).
class DiskFull : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0)
            << "a mount namespace needs root: " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
        disk_ = fs::path(home_.path()) / "data";
        fs::create_directories(disk_);
        ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=8m"), 0)
            << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    fs::path data_dir() const { return disk_ / "VuzeRuduze"; }

    // Takes all the room that is left.
    void fill() {
        std::ofstream filler(disk_ / "filler", std::ios::binary | std::ios::app);
        std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
        ASSERT_LT(fs::space(disk_).available, 4096u * 2);
    }
    void free_room() { fs::remove(disk_ / "filler"); }

    TempDir home_;
    fs::path disk_;
    bool mounted_ = false;
};

// Every store keeps its last good file when a save finds no room: settings and history report
// the error and keep what they had; the trusted peers keep the change in memory (their saves are
// not reported) and write it with the next save that succeeds.
TEST_F(DiskFull, StoresKeepTheirLastGoodFile) {
    const std::string peer_fp = "0a1b:2c3d:4e5f:6071:8293:a4b5:c6d7:e8f9";
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "trusted_peers.json")
        << R"({"peers":{")" << peer_fp
        << R"(":{"name":"desk","first_seen":1,"last_seen":2,"role":"operator"}}})";
    Backend backend(home_.path(), {{"XDG_DATA_HOME", disk_.string()}});

    Json settings = backend.call("get_settings")["ok"];
    ASSERT_TRUE(settings.is_object());
    settings["device_name"] = "before";
    ASSERT_EQ(backend.call("update_settings", {{"settings", settings}})["ok"], nullptr);
    Json entry = {{"address", "10.0.0.1:4433"},
                  {"label", "before"},
                  {"mode", "direct"},
                  {"fingerprint", peer_fp}};
    ASSERT_TRUE(backend.call("add_connection_history", entry).contains("ok"));
    const std::vector<std::string> files = {"settings.json", "connection_history.json",
                                            "trusted_peers.json"};
    std::map<std::string, std::string> good;
    for (const auto& f : files) good[f] = read_file(data_dir() / f);
    const auto listing = names_in(data_dir());

    fill();
    settings["device_name"] = "after";
    auto failed = backend.call("update_settings", {{"settings", settings}});
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    EXPECT_NE(failed["err"].get<std::string>().find("No space left on device"), std::string::npos)
        << failed.dump();
    EXPECT_EQ(backend.call("get_settings")["ok"]["device_name"], "before");

    entry["address"] = "10.0.0.2:4433";
    auto history = backend.call("add_connection_history", entry);
    ASSERT_TRUE(history.contains("err")) << history.dump();
    EXPECT_NE(history["err"].get<std::string>().find("No space left on device"), std::string::npos)
        << history.dump();
    EXPECT_EQ(backend.call("get_connection_history")["ok"].size(), 1u);

    EXPECT_EQ(backend.call("set_peer_role", {{"fingerprint", peer_fp}, {"role", "viewonly"}})["ok"],
              nullptr);
    EXPECT_EQ(backend.call("get_trusted_peers")["ok"][0]["role"], "viewonly");

    // The old files byte for byte, and no temporary left beside them.
    for (const auto& f : files) EXPECT_EQ(read_file(data_dir() / f), good[f]) << f;
    EXPECT_EQ(names_in(data_dir()), listing);

    // With room again, every change goes through (the role kept in memory with the next save).
    free_room();
    ASSERT_EQ(backend.call("update_settings", {{"settings", settings}})["ok"], nullptr);
    EXPECT_NE(read_file(data_dir() / "settings.json").find("\"after\""), std::string::npos);
    ASSERT_TRUE(backend.call("add_connection_history", entry).contains("ok"));
    EXPECT_EQ(backend.call("get_connection_history")["ok"].size(), 2u);
    EXPECT_EQ(backend.call("set_peer_role", {{"fingerprint", peer_fp}, {"role", "viewonly"}})["ok"],
              nullptr);
    EXPECT_NE(read_file(data_dir() / "trusted_peers.json").find("viewonly"), std::string::npos);
    EXPECT_EQ(names_in(data_dir()), listing);
}

// A file whose chunks stop finding room half way: the transfer fails on the receiving host with
// the disk's error, nothing is left under the file's name nor as a temporary, and the same name
// is free for the next transfer once there is room.
TEST_F(DiskFull, AReceivedFileThatNoLongerFitsFailsAndLeavesNothing) {
    XvfbServer xvfb(320, 240);
    Backend host(home_.path(), {{"XDG_DATA_HOME", disk_.string()}, {"DISPLAY", xvfb.display()}});
    const std::string addr = start_host(host, {{"quality", "low"}});

    vz::attack::HostilePeer peer;
    vz::attack::admit_peer(host, peer, addr);
    if (HasFatalFailure()) return;

    TempDir files;
    const fs::path source = fs::path(files.path()) / "big.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(64 * 1024);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        for (int i = 0; i < 64; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const fs::path downloads = data_dir() / "downloads";
    // The disk fills up once the first chunk is on its way: the rest no longer fits.
    auto offer = peer.offer_file(source, "big.bin", [this] { fill(); });
    auto asked = host.wait_event("file-transfer-request", 30s);
    ASSERT_TRUE(asked) << host.stderr_text();
    ASSERT_EQ(host.call("respond_file_transfer",
                        {{"transferId", (*asked)["transfer_id"]}, {"accepted", true}})["ok"],
              nullptr);

    std::optional<Json> progress;
    ASSERT_TRUE(eventually([&] {
        progress = host.call("get_transfer_progress")["ok"];
        return (*progress)["state"] == "failed";
    })) << progress->dump()
        << host.stderr_text();
    EXPECT_NE(host.stderr_text().find("No space left on device"), std::string::npos);
    EXPECT_NE((*progress)["reason"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << progress->dump();
    // The page hears how it ended and why, and never that it is complete.
    auto ended = host.wait_event("file-transfer-ended", 30s);
    ASSERT_TRUE(ended) << host.stderr_text();
    EXPECT_EQ((*ended)["state"], "failed");
    EXPECT_NE((*ended)["reason"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << ended->dump();
    EXPECT_FALSE(host.wait_event("file-transfer-complete", 0ms));
    // The sender is told that the receiver's disk is full.
    ASSERT_TRUE(eventually([&] { return offer.get().has_value(); }, 60s));
    ASSERT_FALSE(offer.get()->has_value());
    EXPECT_EQ(offer.get()->error().text(),
              "transfer error: the receiver's disk is full: No space left on device");
    EXPECT_TRUE(eventually([&] { return names_in(downloads).empty(); }))
        << ::testing::PrintToString(names_in(downloads));

    // With room again the same name is taken by the next transfer, whole.
    free_room();
    auto again = peer.offer_file(source, "big.bin");
    auto asked_again = host.wait_event("file-transfer-request", 30s);
    ASSERT_TRUE(asked_again) << host.stderr_text();
    ASSERT_EQ(host.call("respond_file_transfer",
                        {{"transferId", (*asked_again)["transfer_id"]}, {"accepted", true}})["ok"],
              nullptr);
    ASSERT_TRUE(eventually([&] { return again.get().has_value(); }, 60s)) << host.stderr_text();
    ASSERT_TRUE(again.get()->has_value()) << again.get()->error().text();
    EXPECT_EQ(**again.get(), vz::transfer::SendOutcome::Complete);
    EXPECT_EQ(names_in(downloads), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(read_file(downloads / "big.bin"), read_file(source));

    // A file larger than the free space is refused before the host's person is asked; both sides
    // learn why.
    fill();
    auto no_room = peer.offer_file(source, "big.bin");
    auto refused = host.wait_event("file-transfer-refused", 30s);
    ASSERT_TRUE(refused) << host.stderr_text();
    EXPECT_EQ((*refused)["state"], "refused");
    EXPECT_EQ((*refused)["reason"], "no_space");
    EXPECT_EQ((*refused)["filename"], "big.bin");
    EXPECT_EQ((*refused)["total_bytes"], 4u << 20);
    const auto shown = host.call("get_transfer_progress")["ok"];
    EXPECT_EQ(shown["state"], "refused") << shown.dump();
    EXPECT_EQ(shown["reason"], "no_space") << shown.dump();
    ASSERT_TRUE(eventually([&] { return no_room.get().has_value(); }, 60s));
    ASSERT_TRUE(no_room.get()->has_value()) << no_room.get()->error().text();
    EXPECT_EQ(**no_room.get(), vz::transfer::SendOutcome::Refused);
    EXPECT_FALSE(host.wait_event("file-transfer-request", 500ms));
    EXPECT_EQ(names_in(downloads), std::vector<std::string>{"big.bin"});
}

// A recording on a host whose disk fills up: it stops by itself, the page is told why ("No space
// left on device"), the status shows it stopped with the reason and stops counting while the host
// goes on encoding, the stop tells what the file holds, and the file reads back to its last whole
// record.
TEST_F(DiskFull, ARecordingWhoseDiskFillsStopsAndSaysWhy) {
    XvfbServer xvfb(320, 240);
    Backend host(home_.path(), {{"XDG_DATA_HOME", disk_.string()}, {"DISPLAY", xvfb.display()}});
    const std::string addr = start_host(host, {{"quality", "low"}});
    vz::attack::HostilePeer peer;
    vz::attack::admit_peer(host, peer, addr);
    if (HasFatalFailure()) return;

    int colour = 0;
    auto repaint = [&] { paint_root(xvfb.display(), ++colour % 2 ? "#204080" : "#806020"); };
    auto started = host.call("start_recording");
    ASSERT_TRUE(started["ok"].is_string()) << started.dump() << host.stderr_text();
    const fs::path path = started["ok"].get<std::string>();
    ASSERT_TRUE(eventually([&] {
        repaint();
        return host.call("get_recording_status")["ok"]["frame_count"].get<uint64_t>() >= 3;
    })) << host.stderr_text();

    fill();
    std::optional<Json> failed;
    ASSERT_TRUE(eventually([&] {
        repaint();
        failed = host.wait_event("session_recording_failed", 100ms);
        return failed.has_value();
    })) << host.stderr_text();
    EXPECT_EQ((*failed)["active"], false);
    EXPECT_EQ((*failed)["error"], "No space left on device");
    EXPECT_EQ((*failed)["path"], path.string());
    const uint64_t written = (*failed)["frame_count"].get<uint64_t>();
    EXPECT_GE(written, 3u);

    // The host goes on encoding; the recording stands still and says why.
    const auto encoded = host.call("get_pipeline_metrics")["ok"]["frames_encoded"].get<uint64_t>();
    ASSERT_TRUE(eventually([&] {
        repaint();
        return host.call("get_pipeline_metrics")["ok"]["frames_encoded"].get<uint64_t>() >=
               encoded + 10;
    })) << host.stderr_text();
    auto status = host.call("get_recording_status")["ok"];
    EXPECT_EQ(status["active"], false) << status.dump();
    EXPECT_EQ(status["error"], "No space left on device") << status.dump();
    EXPECT_EQ(status["frame_count"], written) << status.dump();
    EXPECT_EQ(status["duration_secs"], (*failed)["duration_secs"]) << status.dump();

    // The stop tells what the file holds, and the file reads back whole.
    auto stopped = host.call("stop_recording")["ok"];
    ASSERT_TRUE(stopped.is_object()) << stopped.dump();
    EXPECT_EQ(stopped["frame_count"], written);
    EXPECT_EQ(stopped["error"], "No space left on device");
    const std::string file = read_file(path);
    EXPECT_EQ(stopped["file_size"], file.size());
    std::istringstream in(file);
    auto reader = vz::core::RecordingReader::open(in);
    ASSERT_TRUE(reader) << reader.error().message;
    uint64_t frames = 0;
    uint64_t last = 0;
    for (;;) {
        auto next = reader->next();
        ASSERT_TRUE(next) << next.error().message;
        if (!*next) break;
        if ((**next).kind != vz::core::kRecordKindMarker) ++frames;
        last = (**next).timestamp;
    }
    EXPECT_EQ(reader->tail_bytes(), 0u);
    EXPECT_EQ(frames, written);
    EXPECT_NEAR(stopped["duration_secs"].get<double>(), static_cast<double>(last) / 1e6, 1e-6);
    EXPECT_TRUE(host.call("get_recording_status")["ok"].is_null());

    // With room again a new recording starts.
    free_room();
    auto again = host.call("start_recording");
    EXPECT_TRUE(again["ok"].is_string()) << again.dump();
    EXPECT_TRUE(host.call("stop_recording")["ok"].is_object());
}

}  // namespace
