/*
 * Tests the clean-up that deletes old audit logs and recordings by their modification time. Each
 * sweep test creates files with chosen ages, runs the clean-up, and checks what is left on disk
 * and what was logged. run_retention_cleanup works on one folder with a cutoff already computed,
 * while run_retention_sweep takes the data folder and a number of days and handles `audit` before
 * `recordings`. A problem in one place must not keep the rest from being cleaned.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "desktop/retention.hpp"
#include "desktop/settings.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vz::desktop::FileTime;
using namespace vz::test_stores;

// The time is set after the write, because writing would move it back to the present.
void make_file(const fs::path& p, FileTime written) {
    write_file(p, "data");
    fs::last_write_time(p, written);
}

// The paths are built from `dir` and from each other, so the members have to stay in this order.
// The two subfolders are only named here; a test creates those it needs, which makes a missing
// folder easy to test.
class RetentionSweep : public ::testing::Test {
protected:
    vz::testing::TempDir dir;
    fs::path data = fs::path(dir.path());
    fs::path audit = data / "audit";
    fs::path recordings = data / "recordings";
    LogCapture logs;
};

TEST_F(RetentionSweep, CutoffIsExactlyTheGivenDaysBack) {
    const FileTime now = FileTime::clock::now();
    EXPECT_EQ(vz::desktop::retention_cutoff(7, now), now - std::chrono::hours(24 * 7));
    EXPECT_EQ(vz::desktop::retention_cutoff(1, now), now - 86400s);
    // Too far back for the clock: the earliest time it can hold, and nothing fails.
    EXPECT_EQ(vz::desktop::retention_cutoff(UINT32_MAX, now), FileTime::min());
    // 200000 days are about 547 years, while a 64-bit count of nanoseconds reaches about 292 years
    // to either side of its epoch. A plain subtraction would overflow, so the result has to stop
    // at the minimum.
    EXPECT_EQ(vz::desktop::retention_cutoff(200000, now), FileTime::min());
    // Here the call reads the clock itself, so the result can only be bracketed: no later than 30
    // days before a reading taken afterwards, and less than 60 seconds short of it.
    const FileTime real = vz::desktop::retention_cutoff(30);
    EXPECT_LE(real, FileTime::clock::now() - 30 * 24h);
    EXPECT_GT(real, FileTime::clock::now() - 30 * 24h - 60s);
}

// Ages around the cut-off in one folder: exactly which files go.
TEST_F(RetentionSweep, DeletesOnlyPlainFilesOlderThanTheCutoff) {
    fs::create_directories(audit / "sub");
    const FileTime now = FileTime::clock::now();
    // One `now` serves for every age below, so the files 1 ns before the cutoff and exactly at it
    // test the comparison itself: only strictly older files go.
    const FileTime cutoff = vz::desktop::retention_cutoff(7, now);
    make_file(audit / "older.jsonl", cutoff - 1s);
    make_file(audit / "just-older.jsonl", cutoff - 1ns);
    make_file(audit / "notes.txt", cutoff - 24h * 400);  // any name
    make_file(audit / "at-cutoff.jsonl", cutoff);
    make_file(audit / "newer.jsonl", now - (6 * 24h + 23h));
    make_file(audit / "future.jsonl", now + 24h * 365);
    make_file(audit / "sub" / "old-inside.jsonl", cutoff - 24h * 30);
    // Aged after the file inside it was made, since creating an entry renews the folder's own
    // time.
    fs::last_write_time(audit / "sub", cutoff - 24h * 30);
    // Links are never followed nor removed, whatever their own or their target's age.
    make_file(data / "target-old.bin", cutoff - 24h * 30);
    fs::create_symlink(data / "target-old.bin", audit / "link-to-old");
    fs::create_directory_symlink(audit / "sub", audit / "link-to-dir");
    // Leaves the access time alone and sets the modification time to 1000 seconds after the epoch.
    // AT_SYMLINK_NOFOLLOW applies it to the link itself, so the link is old by its own time as
    // well as its target's.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (audit / "link-to-old").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(mkfifo((audit / "fifo").c_str(), 0600), 0);
    // Old enough to go by age, but kept because it is not a regular file.
    fs::last_write_time(audit / "fifo", cutoff - 24h * 30);

    vz::desktop::run_retention_cleanup(audit, cutoff, "audit log");

    for (const char* gone : {"older.jsonl", "just-older.jsonl", "notes.txt"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(audit / gone))) << gone;
    // symlink_status looks at the link itself; a plain exists would follow it and answer for the
    // target.
    for (const char* kept : {"at-cutoff.jsonl", "newer.jsonl", "future.jsonl", "sub", "sub/old-inside.jsonl",
                             "link-to-old", "link-to-dir", "fifo"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(audit / kept))) << kept;
    EXPECT_TRUE(fs::exists(data / "target-old.bin"));

    auto records = logs.ours();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, vz::log::Level::Info);
    EXPECT_EQ(records[0].target, vz::desktop::kSettingsTarget);
    EXPECT_EQ(records[0].message, "retention cleanup: removed old files");
    // Counts older.jsonl, just-older.jsonl and notes.txt.
    EXPECT_EQ(field(records[0], "removed"), "3");
    EXPECT_EQ(field(records[0], "label"), "audit log");
}

TEST_F(RetentionSweep, NothingRemovedLogsNothing) {
    fs::create_directories(recordings);
    make_file(recordings / "new.vzrec", FileTime::clock::now());
    vz::desktop::run_retention_cleanup(recordings, vz::desktop::retention_cutoff(1), "recording");
    EXPECT_TRUE(fs::exists(recordings / "new.vzrec"));
    EXPECT_TRUE(logs.ours().empty());
}

TEST_F(RetentionSweep, ZeroDaysTouchesNothing) {
    fs::create_directories(audit);
    make_file(audit / "ancient", FileTime::clock::now() - 24h * 5000);
    // Zero turns the clean-up off. Taken as a cutoff of zero days ago, it would delete everything
    // written before now.
    vz::desktop::run_retention_sweep(data, 0);
    EXPECT_TRUE(fs::exists(audit / "ancient"));
    EXPECT_TRUE(logs.ours().empty());
}

TEST_F(RetentionSweep, SweepsAuditThenRecordings) {
    fs::create_directories(audit);
    fs::create_directories(recordings);
    const FileTime old = FileTime::clock::now() - 24h * 40;
    make_file(audit / "session-1.jsonl", old);
    make_file(recordings / "session-1.vzrec", old);
    make_file(recordings / "session-2.vzrec", old);
    vz::desktop::run_retention_sweep(data, 30);
    EXPECT_TRUE(fs::is_empty(audit));
    EXPECT_TRUE(fs::is_empty(recordings));
    // One summary for each folder that lost files, in the order of the sweep.
    auto records = logs.ours();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(field(records[0], "label"), "audit log");
    EXPECT_EQ(field(records[0], "removed"), "1");
    EXPECT_EQ(field(records[1], "label"), "recording");
    EXPECT_EQ(field(records[1], "removed"), "2");
}

TEST_F(RetentionSweep, MissingFolderIsSkippedSilentlyAndAPlainFileIsReported) {
    fs::create_directories(recordings);
    make_file(recordings / "old.vzrec", FileTime::clock::now() - 24h * 10);
    vz::desktop::run_retention_sweep(data, 7);  // no "audit" at all
    auto records = logs.ours();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(field(records[0], "label"), "recording");
    for (const auto& r : records) EXPECT_EQ(r.message.find("audit"), std::string::npos);

    logs.clear();
    // Unlike a missing folder, a plain file in its place is a read error: it gives a warning, and
    // the sweep still goes on to the recordings.
    write_file(audit, "not a folder");
    make_file(recordings / "old2.vzrec", FileTime::clock::now() - 24h * 10);
    vz::desktop::run_retention_sweep(data, 7);
    records = logs.ours();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, vz::log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("failed to read audit log directory: ")) << records[0].message;
    // Longer than the prefix means that a reason follows; its wording comes from the system and is
    // not checked.
    EXPECT_GT(records[0].message.size(), std::string_view("failed to read audit log directory: ").size());
    EXPECT_EQ(field(records[1], "label"), "recording");
    EXPECT_FALSE(fs::exists(recordings / "old2.vzrec"));
}

TEST_F(RetentionSweep, HugeRetentionDoesNotFailAndDeletesNothing) {
    fs::create_directories(audit);
    // 155576 days are about 426 years, so a file 50 years old is far newer than either cutoff. A
    // subtraction that wrapped round could put the cutoff in the future and delete it.
    make_file(audit / "old", FileTime::clock::now() - 24h * 365 * 50);
    vz::desktop::run_retention_sweep(data, UINT32_MAX);
    vz::desktop::run_retention_sweep(data, 155576);
    EXPECT_TRUE(fs::exists(audit / "old"));
    EXPECT_TRUE(logs.ours().empty());
}

// A file that cannot be deleted gives one warn line naming it; the sweep goes on and counts the
// others. As root the file is made immutable; otherwise the folder is made read-only, so that
// every deletion in it fails.
TEST_F(RetentionSweep, UndeletableFileIsReportedAndSkipped) {
    fs::create_directories(recordings);
    const FileTime old = FileTime::clock::now() - 24h * 10;
    for (const char* name : {"a.vzrec", "b.vzrec", "c.vzrec"}) make_file(recordings / name, old);
    const fs::path stuck = recordings / "b.vzrec";

    // Root may delete from a read-only folder, so permissions alone would not stop it and the file
    // itself has to be locked.
    if (geteuid() == 0) {
        int fd = ::open(stuck.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int flags = 0;
        // Reads the flags first, then adds the immutable bit and writes them back; `flags` keeps
        // the other bits for the reset below. A file system without this support skips the test.
        const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                               (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (!immutable) {
            ::close(fd);
            GTEST_SKIP() << "cannot make a file undeletable here (no immutable flag support)";
        }
        vz::desktop::run_retention_cleanup(recordings, vz::desktop::retention_cutoff(7), "recording");
        // Cleared before the checks, as a failed ASSERT leaves the test early and the temporary
        // folder could then not be removed.
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);

        auto records = logs.ours();
        // The warning for b.vzrec comes first, since the summary with the two deleted files is
        // written after the whole folder has been gone through.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, vz::log::Level::Warn);
        EXPECT_TRUE(records[0].message.starts_with("failed to remove old recording: " + stuck.string() + ": "))
            << records[0].message;
        EXPECT_EQ(records[1].message, "retention cleanup: removed old files");
        EXPECT_EQ(field(records[1], "removed"), "2");
        EXPECT_EQ(field(records[1], "label"), "recording");
        EXPECT_TRUE(fs::exists(stuck));
        EXPECT_FALSE(fs::exists(recordings / "a.vzrec"));
    } else {
        // Read and execute still allow listing the folder and examining its files, but deleting an
        // entry needs write permission on the folder. The full rights return right after the call,
        // so the temporary folder can be removed.
        fs::permissions(recordings, fs::perms::owner_read | fs::perms::owner_exec);
        vz::desktop::run_retention_cleanup(recordings, vz::desktop::retention_cutoff(7), "recording");
        fs::permissions(recordings, fs::perms::owner_all);
        auto records = logs.ours();
        ASSERT_EQ(records.size(), 3u);  // one per file, no summary line
        for (const auto& r : records) {
            EXPECT_EQ(r.level, vz::log::Level::Warn);
            EXPECT_TRUE(r.message.starts_with("failed to remove old recording: " + recordings.string()))
                << r.message;
        }
        EXPECT_TRUE(fs::exists(stuck));
    }
}

}  // namespace
