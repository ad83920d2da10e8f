#pragma once
// Helpers shared by the transfer tests: random files, folder listings, progress capture and a
// small tmpfs that stands in for a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include "base/lock.hpp"
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "transfer/progress.hpp"

namespace vz::transfer::test {

namespace fs = std::filesystem;

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
    return out;
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Names in a folder, sorted; empty when the folder does not exist.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the records a transfer publishes.
class ProgressLog {
  public:
    ProgressSink sink() {
        return [this](const TransferProgress& p) {
            vz::Lock lock(mutex_);
            records_.push_back(p);
        };
    }
    std::vector<TransferProgress> records() const {
        vz::Lock lock(mutex_);
        return records_;
    }

  private:
    mutable vz::Mutex mutex_;
    std::vector<TransferProgress> records_;
};

// Checks that a run's records rise monotonically and end in `final_state`.
inline void expect_monotonic(const std::vector<TransferProgress>& records, std::string_view running,
                             std::string_view final_state) {
    ASSERT_FALSE(records.empty());
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_EQ(records[i].state, running) << i;
        EXPECT_LE(records[i].bytes_transferred, records[i + 1].bytes_transferred) << i;
        EXPECT_LE(records[i].chunks_completed, records[i + 1].chunks_completed) << i;
    }
    EXPECT_EQ(records.back().state, final_state);
}

// A 1 MiB tmpfs (needs the right to mount; root in CI).
class SmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        disk_ = fs::path(tmp_.path()) / "disk";
        fs::create_directories(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }
    // Fills the disk but for `leave` bytes.
    void fill_disk(const std::string& name, size_t leave = 0) {
        std::ofstream filler(disk_ / name, std::ios::binary);
        std::vector<char> block(4096, 'f');
        const auto info = fs::space(disk_);
        for (uint64_t left = info.available; left > leave + block.size() && filler;
             left -= block.size())
            filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    testing::TempDir tmp_;
    fs::path disk_;
    bool mounted_ = false;
};

}  // namespace vz::transfer::test
