// Received names, the path check and the temporary file that becomes the stored file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "transfer/store.hpp"
#include "transfer/tests/transfer_test_support.hpp"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;

using test::listing;

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ReceivedName, ReducedToASafeBaseName) {
    const std::string long_stem(300, 'a');
    const std::string long_utf8 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "\xc3\xa4";  // "ä" 150 times, 300 bytes
        return s;
    }();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"/etc/passwd", "passwd"},
        {"../../.bashrc", ".bashrc"},
        {"..", ""},
        {"a/..", ""},
        {"../", ""},
        {".", ""},
        {"", ""},
        {"/", ""},
        {"C:\\Windows\\System32\\evil.dll", "evil.dll"},
        {"..\\..\\up.txt", "up.txt"},
        {"dir\\sub/mixed.txt", "mixed.txt"},
        {"trailing/", "trailing"},
        {"\\\\server\\share\\f.txt", "f.txt"},
        {"C:", ""},
        {"D:\\", ""},
        {"C:evil.txt", "C_evil.txt"},
        {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"tab\there\n.txt", "tab_here_.txt"},
        {"name. . .", "name"},
        {"   ", ""},
        {"...", ""},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"COM1.log", "_COM1.log"},
        {"LPT9", "_LPT9"},
        {"COM0", "COM0"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {long_stem + ".txt", std::string(196, 'a') + ".txt"},
        {long_stem, std::string(200, 'a')},
        {long_utf8, long_utf8.substr(0, 200)},
        {long_utf8 + "b", long_utf8.substr(0, 200)},
        {std::string("x\xc3"), "x\xef\xbf\xbd"},
        // Bidirectional formatting characters: "photo<U+202E>gpj.exe" would show as
        // "photoexe.jpg".
        {"photo\u202egpj.exe", "photo_gpj.exe"},
        {"\u202a\u202b\u202c\u202d.txt", "____.txt"},
        {"a\u2066b\u2067c\u2068d\u2069.txt", "a_b_c_d_.txt"},
        {"\u200eleft\u200fright\u061c.txt", "_left_right_.txt"},
        {"\u2069\u2069", "__"},
        // Their neighbours are plain characters.
        {"\u2029\u2065\u2070\u200d.txt", "\u2029\u2065\u2070\u200d.txt"},
    };
    for (const auto& [offered, stored] : cases) {
        EXPECT_EQ(safe_file_name(offered), stored) << offered;
        const auto once = safe_file_name(offered);
        EXPECT_EQ(safe_file_name(once), once) << offered;  // a stored name stays as it is
        EXPECT_LE(once.size(), kMaxStoredNameBytes);
        EXPECT_EQ(once.find_first_of("/\\"), std::string::npos);
    }
}

TEST(ReceivedName, NumberedNames) {
    EXPECT_EQ(numbered_name("a.txt", 0), "a.txt");
    EXPECT_EQ(numbered_name("a.txt", 1), "a (1).txt");
    EXPECT_EQ(numbered_name("a.tar.gz", 2), "a.tar (2).gz");
    EXPECT_EQ(numbered_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_name(".bashrc", 1), ".bashrc (1)");
}

TEST(TransferPath, ValidateTransferPath) {
    testing::TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path base = root / "downloads";
    fs::create_directories(base / "sub");
    fs::create_directories(root / "outside");
    std::ofstream(base / "present.txt") << "x";
    fs::create_symlink(root / "outside", base / "link-out");
    fs::create_symlink(root / "outside" / "target.txt", base / "dangling-out");
    fs::create_symlink(base / "present.txt", base / "link-in");
    const fs::path canon = fs::canonical(base);

    struct Case {
        std::string name;
        std::string result;  // the target path, or the error text
    };
    const std::vector<Case> cases = {
        {"new.txt", (canon / "new.txt").string()},
        {"present.txt", (canon / "present.txt").string()},
        {"sub", (canon / "sub").string()},
        {"", canon.string()},
        {"link-in", (canon / "present.txt").string()},
        {"link-out", "path traversal attempt blocked: path escapes base directory: link-out"},
        {"../outside/x.txt",
         "path traversal attempt blocked: path escapes base directory: ../outside/x.txt"},
        {(root / "outside" / "abs.txt").string(),
         "path traversal attempt blocked: path escapes base directory: " +
             (root / "outside" / "abs.txt").string()},
        {"/", "path traversal attempt blocked: path escapes base directory: /"},
        {"missing/x.txt",
         "path traversal attempt blocked: parent directory not found: No such file or directory"},
        // A dangling link: its own metadata is unreadable, so its parent decides; the later store
        // never follows it (see IncomingFile).
        {"dangling-out", (canon / "dangling-out").string()},
    };
    for (const auto& c : cases) {
        auto r = validate_transfer_path(base, c.name);
        EXPECT_EQ(r ? r->string() : r.error().text(), c.result) << c.name;
    }
    auto gone = validate_transfer_path(root / "no-such-folder", "a.txt");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text(), "io error: base directory not found: No such file or directory");
    EXPECT_EQ(listing(base), (std::vector<std::string>{"dangling-out", "link-in", "link-out",
                                                       "present.txt", "sub"}));
}

TEST(IncomingFileStore, CommitNeverReplacesAndNeverFollowsLinks) {
    testing::TempDir tmp;
    const fs::path base = fs::path(tmp.path()) / "downloads";
    fs::create_directories(base);
    fs::create_directories(fs::path(tmp.path()) / "outside");
    std::ofstream(base / "a.txt") << "old";
    fs::create_symlink(fs::path(tmp.path()) / "outside" / "planted.txt", base / "a (1).txt");
    fs::create_directories(base / "a (2).txt");

    auto f = IncomingFile::create(base, "a.txt", 3);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(f->write(std::vector<uint8_t>{'n', 'e', 'w'}).has_value());
    auto stored = f->commit();
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(*stored, fs::canonical(base) / "a (3).txt");
    EXPECT_EQ(read_text(*stored), "new");
    EXPECT_EQ(read_text(base / "a.txt"), "old");
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "outside" / "planted.txt"));
    EXPECT_EQ(listing(base),
              (std::vector<std::string>{"a (1).txt", "a (2).txt", "a (3).txt", "a.txt"}));
}

TEST(IncomingFileStore, DiscardLeavesNothing) {
    testing::TempDir tmp;
    const fs::path base = fs::path(tmp.path()) / "missing" / "downloads";
    {
        auto f = IncomingFile::create(base, "b.bin", 10);  // the folder is created
        ASSERT_TRUE(f.has_value()) << f.error().text();
        ASSERT_TRUE(f->write(std::vector<uint8_t>(10, 1)).has_value());
        EXPECT_EQ(listing(base).size(), 1u);  // the temporary file
        EXPECT_TRUE(f->temp_name().starts_with(".vzpart-"));
    }
    EXPECT_TRUE(listing(base).empty());
    auto f = IncomingFile::create(base, "c.bin", 1);
    ASSERT_TRUE(f.has_value());
    f->discard();
    EXPECT_TRUE(listing(base).empty());
}

// The temporary files that no running transfer holds go (a killed program's); one being received
// stays, and so do other files, folders and links of the downloads folder.
TEST(IncomingFileStore, AbandonedTemporaryFilesAreRemovedRunningOnesKept) {
    testing::TempDir tmp;
    const fs::path base = fs::path(tmp.path()) / "downloads";
    fs::create_directories(base / ".vzpart-folder");
    std::ofstream(base / ".vzpart-0123456789abcdef") << "left by a killed program";
    std::ofstream(base / ".vzpart-fedcba9876543210") << "and another";
    std::ofstream(base / "kept.txt") << "a stored file";
    std::ofstream(fs::path(tmp.path()) / "outside") << "x";
    fs::create_symlink(fs::path(tmp.path()) / "outside", base / ".vzpart-link");
    auto running = IncomingFile::create(base, "now.bin", 4);
    ASSERT_TRUE(running.has_value()) << running.error().text();
    ASSERT_TRUE(running->write(std::vector<uint8_t>(4, 2)).has_value());

    EXPECT_EQ(remove_abandoned_partials(base), 2u);
    auto left = listing(base);
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {".vzpart-folder", ".vzpart-link", running->temp_name(),
                                     "kept.txt"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "outside"));
    ASSERT_TRUE(running->commit().has_value());
    EXPECT_EQ(remove_abandoned_partials(base), 0u);
    EXPECT_EQ(remove_abandoned_partials(fs::path(tmp.path()) / "missing"), 0u);
}

TEST(IncomingFileStore, RefusesWhatCannotBeStored) {
    testing::TempDir tmp;
    const fs::path file = fs::path(tmp.path()) / "plain-file";
    std::ofstream(file) << "x";
    struct Case {
        fs::path base;
        std::string name;
        uint64_t size;
        std::string error;
    };
    const std::vector<Case> cases = {
        {file, "a.txt", 1, "io error: base directory not found: Not a directory"},
        {tmp.path(), "", 1, "path traversal attempt blocked: path has no filename"},
        {tmp.path(), "../a.txt", 1, "path traversal attempt blocked: path has no filename"},
        {tmp.path(), "a/b.txt", 1, "path traversal attempt blocked: path has no filename"},
    };
    for (const auto& c : cases) {
        auto f = IncomingFile::create(c.base, c.name, c.size);
        ASSERT_FALSE(f.has_value()) << c.name;
        EXPECT_EQ(f.error().text(), c.error) << c.name;
    }
    auto huge = IncomingFile::create(tmp.path(), "huge.bin", uint64_t{1} << 60);
    ASSERT_FALSE(huge.has_value());
    EXPECT_TRUE(
        huge.error().text().starts_with("io error: not enough free space in the downloads folder"))
        << huge.error().text();
}

using SmallDiskStore = test::SmallDisk;

TEST_F(SmallDiskStore, FullDiskFailsTheWriteAndLeavesNothing) {
    auto f = IncomingFile::create(disk_, "big.bin", 512 * 1024);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    fill_disk("filler");  // someone else fills the disk meanwhile
    TransferResult<> w;
    for (int i = 0; i < 8 && w; ++i) w = f->write(std::vector<uint8_t>(64 * 1024, 1));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "io error: No space left on device (os error 28)");
    f->discard();
    EXPECT_EQ(listing(disk_), std::vector<std::string>{"filler"});
}

}  // namespace
}  // namespace vz::transfer
