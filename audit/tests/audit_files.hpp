#pragma once
// Audit folders for tests: records written as the log writes them, in files of a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "audit/chain.hpp"
#include "tests/support/process.hpp"

namespace vz::audit::testing {

inline std::string line(uint64_t seq, uint64_t ts, const AuditEvent& ev) {
    return serialize_record(AuditRecord{seq, ts, Hash{}, ev});
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Two session files whose records interleave by time; two records of the first share a time.
// Newest first: (b 1, 4000 SessionStarted viewer), (a 1, 3000), (a 2, 3000), (b 0, 2000
// AuthAttempt), (a 0, 1000 AuthAttempt).
inline void write_two_sessions(const std::filesystem::path& dir) {
    write_file(dir / "session-a.jsonl", line(0, 1000, AuthAttempt{"a", true}) + "\n" +
                                            line(1, 3000, SessionStarted{"me", "a", "host"}) +
                                            "\n" + line(2, 3000, ClipboardAccess{"in"}) + "\n");
    write_file(dir / "session-b.jsonl", line(0, 2000, AuthAttempt{"b", false}) + "\n" +
                                            line(1, 4000, SessionStarted{"me", "b", "viewer"}) +
                                            "\n");
}

struct AuditFolder : ::testing::Test {
    vz::testing::TempDir tmp;
    std::filesystem::path dir = std::filesystem::path(tmp.path()) / "audit";
};

}  // namespace vz::audit::testing
