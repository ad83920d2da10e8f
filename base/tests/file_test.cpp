/*
 * Exercises the vz::file helpers on the real file system: atomic saves, bounded reads, setting a
 * corrupt store aside and creating private folders. Tests that write do so in a fresh directory
 * under /tmp, so they share no files and can run in any order. They remove that directory as their
 * last step; a failed ASSERT leaves the test body at once, so the directory then stays behind for
 * inspection.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.hpp"

namespace fs = std::filesystem;

namespace {
// mkdtemp replaces the X characters in its argument and creates the folder, so the template has to
// be a writable array and not a pointer to a literal.
fs::path temp_dir() {
    char tmpl[] = "/tmp/vz-file-XXXXXX";
    return fs::path(mkdtemp(tmpl));
}
}  // namespace

TEST(AtomicSave, WritesReplacesAndSetsOwnerOnlyMode) {
    auto dir = temp_dir();
    auto p = dir / "store.json";
    ASSERT_TRUE(vz::file::write_atomic(p, "one").has_value());
    EXPECT_EQ(*vz::file::read_all(p), "one");
    // This save goes over an existing file, so it covers replacement as well as the mode.
    ASSERT_TRUE(vz::file::write_atomic(p, "two", {.owner_only = true}).has_value());
    EXPECT_EQ(*vz::file::read_all(p), "two");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

// Saving does not create the parent folder, and reading tells a missing path apart from its other
// failures by kind.
TEST(AtomicSave, MissingFolderIsAnErrorNotACrash) {
    auto r = vz::file::write_atomic("/nonexistent-dir-vz/x.json", "data");
    EXPECT_FALSE(r.has_value());
    auto rd = vz::file::read_all("/nonexistent-dir-vz/x.json");
    ASSERT_FALSE(rd.has_value());
    EXPECT_EQ(rd.error().kind, vz::file::ReadFailure::NotFound);
}

// A writer killed at random moments while saving leaves either the old or the new content.
TEST(AtomicSave, KilledWriterNeverLeavesATornFile) {
    auto dir = temp_dir();
    auto p = dir / "store.json";
    // Uniform letters and different lengths make a mixed or shortened file equal to neither text:
    // the first 200000 bytes of b, for instance, match neither a nor b.
    const std::string a(200000, 'a'), b(300000, 'b');
    // The first save happens before any child exists, so even a child killed during its very first
    // write leaves a complete file to read.
    ASSERT_TRUE(vz::file::write_atomic(p, a).has_value());
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child loops until it is killed, so it never returns into the test framework and
        // reports no results of its own.
        if (pid == 0) {
            for (;;) {
                (void)vz::file::write_atomic(p, b);
                (void)vz::file::write_atomic(p, a);
            }
        }
        // The delay moves the kill to different points of the save and is the same in every run:
        // round 0 waits 500 microseconds, round 5 waits 5385, and round 6 wraps round to 1362.
        usleep(static_cast<useconds_t>(500 + (round * 977) % 5000));
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting for the child ensures that no writer is still running when the file is read.
        waitpid(pid, &status, 0);
        auto content = vz::file::read_all(p);
        ASSERT_TRUE(content.has_value());
        ASSERT_TRUE(*content == a || *content == b) << "torn file of size " << content->size();
    }
    fs::remove_all(dir);
}

TEST(AtomicSave, CorruptStoreIsKeptAside) {
    auto dir = temp_dir();
    auto p = dir / "settings.json";
    for (const char* aside :
         {"settings.json.corrupt", "settings.json.corrupt.1", "settings.json.corrupt.2"}) {
        // The saved text is the name its copy should get, which lets the last loop prove that each
        // copy still holds its own content. The store is gone after being set aside, so each round
        // has to write it again.
        ASSERT_TRUE(vz::file::write_atomic(p, aside).has_value());
        auto kept = vz::file::keep_aside_corrupt(p);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, dir / aside);
        EXPECT_FALSE(fs::exists(p));
    }
    // No copy replaced another.
    for (const char* aside :
         {"settings.json.corrupt", "settings.json.corrupt.1", "settings.json.corrupt.2"})
        EXPECT_EQ(*vz::file::read_all(dir / aside), aside);
    fs::remove_all(dir);
}

TEST(ReadAll, OnlyRegularFilesWithinTheBound) {
    auto dir = temp_dir();
    // A plain blocking open of a fifo without a writer would hang, and /dev/zero has no end, so a
    // reader that took either as an ordinary file would not finish.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    ASSERT_TRUE(vz::file::write_atomic(dir / "ten", "0123456789").has_value());
    struct Case {
        const char* name;
        size_t max_bytes;
        vz::file::ReadFailure kind;
    };
    const Case cases[] = {
        {"fifo", 100, vz::file::ReadFailure::NotRegular},
        {"zero", 100, vz::file::ReadFailure::NotRegular},
        {"ten", 9, vz::file::ReadFailure::TooLarge},
    };
    for (const auto& c : cases) {
        auto r = vz::file::read_all(dir / c.name, c.max_bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    // The bound is inclusive: the ten bytes refused at 9 are read at 10.
    EXPECT_EQ(vz::file::read_all(dir / "ten", 10).value_or(""), "0123456789");
    fs::remove_all(dir);
}

TEST(PrivateFiles, NewFoldersAre0700AndSavedFiles0600) {
    auto dir = temp_dir();
    ::chmod(dir.c_str(), 0755);
    // Both levels below dir are missing and must come out as 0700. The folder from mkdtemp starts
    // as 0700 too, so it is set to 0755 first; otherwise a changed mode on an existing folder
    // would go unnoticed.
    const fs::path data = dir / "share" / "VuzeRuduze";
    ASSERT_TRUE(vz::file::create_private_directories(data).has_value());
    ASSERT_TRUE(vz::file::write_atomic(data / "history.json", "[]").has_value());
    struct stat st {};
    for (const auto& [path, mode] : {std::pair{dir, 0755u},
                                     {dir / "share", 0700u},
                                     {data, 0700u},
                                     {data / "history.json", 0600u}}) {
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;  // an existing folder keeps its mode
    }
    ASSERT_TRUE(vz::file::write_atomic(data / "plain", "x").has_value());
    // A regular file stands where a parent folder is needed, so creation must fail with the
    // system's own text for that error.
    auto blocked = vz::file::create_private_directories(data / "plain" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message, "Not a directory");
    fs::remove_all(dir);
}
