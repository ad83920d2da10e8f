/*
 * Gives the store tests a view of the log and of file contents as plain values they can compare.
 * LogCapture opens the log filter, collects records through an observer while it lives, and hands
 * out copies of them. The file readers return a marker text instead of failing, so a missing file
 * shows up as a mismatch in the caller's check.
 */
#pragma once
// Helpers shared by the store tests: a log capture and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "base/lock.hpp"
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"

namespace vz::test_stores {

namespace fs = std::filesystem;

// A peer fingerprint for sample entries of the stores.
inline constexpr std::string_view kSampleFingerprint = "0a1b:2c3d:4e5f:6071:8293:a4b5:c6d7:e8f9";

// Captures every log record (all levels) while it lives.
class LogCapture {
public:
    LogCapture() {
        vz::log::set_filter(*vz::log::Filter::parse("trace"));
        // The observer keeps the address of this object, which is why copying is deleted below.
        token_ = vz::log::add_observer([this](const vz::log::Record& r) {
            vz::Lock lock(mutex_);
            records_.push_back(r);
        });
    }
    ~LogCapture() {
        // Must come before the members are destroyed, since the observer writes to records_ under
        // mutex_.
        vz::log::remove_observer(token_);
        // Restores the default filter, not the one in force before, so the end of one capture also
        // ends full logging for another.
        vz::log::set_filter(*vz::log::Filter::parse(vz::log::Filter::kDefault));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Records of targets that begin with "vuzeruduze".
    std::vector<vz::log::Record> ours() const {
        vz::Lock lock(mutex_);
        std::vector<vz::log::Record> out;
        for (const auto& r : records_)
            if (r.target.starts_with("vuzeruduze")) out.push_back(r);
        return out;
    }
    // Compares the whole text. The lock is taken inside ours(), which returns a copy to filter
    // here.
    std::vector<vz::log::Record> with_message(std::string_view message) const {
        std::vector<vz::log::Record> out;
        for (const auto& r : ours())
            if (r.message == message) out.push_back(r);
        return out;
    }
    void clear() {
        vz::Lock lock(mutex_);
        records_.clear();
    }

private:
    mutable vz::Mutex mutex_;
    std::vector<vz::log::Record> records_;
    int token_ = 0;
};

inline std::string field(const vz::log::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
        if (f.key == key) return f.value;
    return "<missing>";
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
    auto r = vz::file::read_all(p);
    return r ? *r : std::string("<unreadable>");
}

// Reads from the source tree through the build's VZ_SOURCE_DIR, so the working directory does not
// matter.
inline std::string golden(std::string_view name) {
    return read_file(fs::path(VZ_SOURCE_DIR) / "desktop" / "tests" / "golden" / name);
}

}  // namespace vz::test_stores
