/*
 * Checks that persisting audit events keeps the file and the in-memory chain in step. Events go
 * through persist_audit_record, and the tests then read the file back, verify its hash chain and
 * compare it with the chain's next sequence number. The failure cases (blocked folder, full
 * device, disk filling up mid-run) share one rule: a record that was not written uses up no
 * number, so the next success carries on without a gap.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audit/chain.hpp"
#include "base/file.hpp"
#include "core/audit_record.hpp"
#include "crypto/blake3.hpp"
#include "tests/support/process.hpp"

namespace vz::audit {

namespace fs = std::filesystem;

namespace {

// Each test gets a new chain and temporary folder. The data/audit folder is not created here, so
// the first successful persist has to make it. tmp is declared before path because path is built
// from it.
struct PersistTest : ::testing::Test {
    vz::async::Runtime rt{2};
    vz::testing::TempDir tmp;
    SharedAuditChain chain = make_shared_chain();
    fs::path path = fs::path(tmp.path()) / "data" / "audit" / "session-1.jsonl";

    std::expected<void, AuditError> persist(AuditEvent ev, std::optional<fs::path> p) {
        return vz::async::block_on(
            rt.executor(), vz::core::persist_audit_record(chain, std::move(p), std::move(ev)));
    }
    // Reads the path member at the time of the call, so a test can redirect later records by
    // assigning path.
    std::expected<void, AuditError> persist(AuditEvent ev) { return persist(std::move(ev), path); }

    // Dereferences the chain, so it must not be null when this is called.
    uint64_t next_sequence() { return chain->lock_blocking()->next_sequence; }

    // Splits the file at line feeds and parses each piece. A last line without its line feed fails
    // the test and ends the loop, so a partial record left behind by a failed write is caught
    // here. An empty file gives no records.
    std::vector<AuditRecord> records_of(const fs::path& p) {
        std::vector<AuditRecord> out;
        std::string text = *vz::file::read_all(p);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            EXPECT_NE(nl, std::string::npos) << "every line ends in a line feed";
            if (nl == std::string::npos) break;
            auto r = parse_record(text.substr(pos, nl - pos));
            EXPECT_TRUE(r.has_value());
            if (r) out.push_back(*r);
            pos = nl + 1;
        }
        return out;
    }
};

}  // namespace

TEST_F(PersistTest, RecordsAreLinesInSequenceOrderAndVerify) {
    ASSERT_TRUE(persist(AuthAttempt{"viewer", true}).has_value());
    ASSERT_TRUE(persist(SessionStarted{"me", "viewer", "host"}).has_value());
    auto recs = records_of(path);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].sequence, 0u);
    EXPECT_EQ(recs[0].prev_hash, Hash{});
    EXPECT_EQ(recs[0].event, AuditEvent(AuthAttempt{"viewer", true}));
    EXPECT_EQ(recs[1].sequence, 1u);
    EXPECT_EQ(recs[1].event, AuditEvent(SessionStarted{"me", "viewer", "host"}));
    auto v = verify_chain_file(path);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->records, 2u);
    // The chain's last hash has to match the record as read back from disk, since the next record
    // will link to it.
    EXPECT_EQ(chain->lock_blocking()->last_hash,
              vz::crypto::blake3(std::string_view(serialize_record(recs[1]))));
}

TEST_F(PersistTest, WithoutChainOrPathNothingIsWritten) {
    // A null chain and a missing path both count as success with nothing recorded. The second call
    // uses a real chain, which shows that no number is taken when there is no path.
    chain = nullptr;
    EXPECT_TRUE(persist(AuthAttempt{"x", true}).has_value());
    chain = make_shared_chain();
    EXPECT_TRUE(persist(AuthAttempt{"x", true}, std::nullopt).has_value());
    EXPECT_EQ(next_sequence(), 0u);
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(PersistTest, FailedOpenLeavesTheChainIntact) {
    // A plain file where the audit folder should be.
    fs::create_directories(path.parent_path().parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // persist runs.
    std::ofstream(path.parent_path()) << "x";
    auto r = persist(AuthAttempt{"lost", false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "recording failed: open audit file: Not a directory");
    EXPECT_EQ(next_sequence(), 0u);

    // With the obstacle gone, the next record must get sequence 0, the number the lost one did not
    // use.
    fs::remove(path.parent_path());
    ASSERT_TRUE(persist(AuthAttempt{"kept", true}).has_value());
    auto recs = records_of(path);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].sequence, 0u);
    EXPECT_TRUE(verify_chain_file(path).has_value());
}

// On Linux /dev/full opens normally but refuses writes with ENOSPC, so this reaches the write
// step, where the test above fails at the open.
TEST_F(PersistTest, FailedWriteLeavesTheChainIntact) {
    auto r = persist(AuthAttempt{"lost", false}, fs::path("/dev/full"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "recording failed: write audit record: No space left on device");
    EXPECT_EQ(next_sequence(), 0u);
    EXPECT_EQ(chain->lock_blocking()->last_hash, Hash{});
}

TEST_F(PersistTest, ClearedFolderIsRecreatedAndNumberingContinues) {
    ASSERT_TRUE(persist(ClipboardAccess{"in"}).has_value());
    ASSERT_TRUE(persist(ClipboardAccess{"out"}).has_value());
    fs::remove_all(path.parent_path());
    ASSERT_TRUE(persist(ClipboardAccess{"again"}).has_value());
    auto recs = records_of(path);
    ASSERT_EQ(recs.size(), 1u);
    // Numbering comes from the chain in memory, not from the file: 0 and 1 went with the folder,
    // so the new file starts at 2.
    EXPECT_EQ(recs[0].sequence, 2u);
}

TEST_F(PersistTest, ConcurrentTasksKeepOrder) {
    constexpr int kTasks = 40;
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        // Everything is passed as a parameter rather than captured: parameters are kept in the
        // coroutine frame, while the lambda object itself is gone once this statement ends.
        vz::async::spawn_detached(rt.executor(),
                                  [](SharedAuditChain c, fs::path p, int n,
                                     std::atomic<int>* counter) -> vz::async::Task<> {
                                      AuditEvent ev = InputEvent{"n", std::to_string(n)};
                                      auto task = vz::core::persist_audit_record(
                                          std::move(c), std::move(p), std::move(ev));
                                      auto r = co_await std::move(task);
                                      EXPECT_TRUE(r.has_value());
                                      counter->fetch_add(1);
                                  }(chain, path, i, &done));
    }
    // Waits at most 1000 rounds of 5 ms, about 5 seconds plus overhead, so a stuck task fails the
    // test instead of hanging it.
    for (int spins = 0; done.load() < kTasks && spins < 1000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done.load(), kTasks);
    auto recs = records_of(path);
    ASSERT_EQ(recs.size(), static_cast<size_t>(kTasks));
    // Tasks may finish in any order, so only the sequence is compared with the line position, not
    // which task wrote the line.
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].sequence, i);
    EXPECT_TRUE(verify_chain_file(path).has_value());
}

// A disk that fills up in the middle of a line: the partial line is cut off again and the chain
// goes on from the last record that was really written once there is room.
TEST_F(PersistTest, FullDiskNeverBreaksTheChain) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::path mnt = fs::path(tmp.path()) / "small";
    fs::create_directories(mnt);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    // Being local, this unmounts before the fixture's temporary folder is destroyed, also when an
    // ASSERT returns early. MNT_DETACH lets the unmount succeed even if a file there is still
    // open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};

    // A filler file holds some room that is given back after the disk has filled up.
    std::ofstream(mnt / "filler", std::ios::binary) << std::string(8192, 'f');
    path = mnt / "audit" / "session-1.jsonl";
    const std::string big(700, 'x');
    int written = 0;
    std::optional<AuditError> failure;
    // The filler leaves at most 8192 of the 16384 bytes, and each record carries 700 characters of
    // payload, so no more than 11 fit. The limit of 200 only stops the loop if the disk never
    // fills.
    for (int i = 0; i < 200 && !failure; ++i) {
        auto r = persist(InputEvent{"fill", big});
        if (r) {
            ++written;
        } else {
            failure = r.error();
        }
    }
    ASSERT_TRUE(failure.has_value()) << "the disk never filled";
    EXPECT_EQ(failure->message(), "recording failed: write audit record: No space left on device");
    // Records 0 to written - 1 are on disk, so the next number equals written; the failed record
    // must not have advanced it.
    EXPECT_EQ(next_sequence(), static_cast<uint64_t>(written));
    EXPECT_EQ(records_of(path).size(), static_cast<size_t>(written));
    EXPECT_TRUE(verify_chain_file(path).has_value());

    // Gives back 8192 bytes, so the next record fits and must follow directly on the last complete
    // line.
    fs::remove(mnt / "filler");
    ASSERT_TRUE(persist(InputEvent{"after", "room again"}).has_value());
    auto recs = records_of(path);
    ASSERT_EQ(recs.size(), static_cast<size_t>(written) + 1);
    EXPECT_EQ(recs.back().sequence, static_cast<uint64_t>(written));
    auto v = verify_chain_file(path);
    EXPECT_TRUE(v.has_value()) << v.error().message();
}

}  // namespace vz::audit
