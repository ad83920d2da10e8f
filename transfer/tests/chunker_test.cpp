// Chunk arithmetic, the announced file name and reading a file chunk by chunk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "tests/support/process.hpp"
#include "transfer/chunker.hpp"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(Chunker, CountsAndSizes) {
    struct Case {
        uint64_t size;
        uint64_t chunks;
        uint64_t last;
    };
    // The sizes sit on the edges of a 262,144-byte chunk: a full chunk is still one, a single byte
    // more starts a second chunk of size 1, and 1 GiB divides into exactly 4096 with a full last
    // one.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {1, 1, 1},
        {262'144, 1, 262'144},
        {262'145, 2, 1},
        {uint64_t{1} << 30, 4096, 262'144},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_count(c.size), c.chunks) << c.size;
        // An empty file has no last chunk; chunks - 1 would wrap around to the largest index.
        if (c.chunks) {
            EXPECT_EQ(expected_chunk_size(c.size, c.chunks - 1), c.last) << c.size;
        }
        // The index just past the end must give size 0, for the empty file as well.
        EXPECT_EQ(expected_chunk_size(c.size, c.chunks), 0u) << c.size;
    }
}

TEST(Chunker, IntegrityNeedsTheExactHash) {
    const auto data = random_bytes(1000, 1);
    const auto digest = crypto::blake3(data);
    std::vector<uint8_t> hash(digest.begin(), digest.end());
    EXPECT_TRUE(chunk_intact(data, hash));
    auto flipped = data;
    flipped[500] ^= 0x01;
    EXPECT_FALSE(chunk_intact(flipped, hash));
    // The hash length counts too: a correct hash with its last byte missing, or with a zero added,
    // must not pass as a match.
    auto shorter = hash;
    shorter.pop_back();
    EXPECT_FALSE(chunk_intact(data, shorter));
    auto longer = hash;
    longer.push_back(0);
    EXPECT_FALSE(chunk_intact(data, longer));
    EXPECT_FALSE(chunk_intact(data, {}));
    Chunk c{0, data, digest};
    EXPECT_TRUE(chunk_intact(c));
}

TEST(Chunker, FileNameOfALocalPath) {
    // Trailing separators and "." are skipped, while ".." and the root give no name. The lone byte
    // FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/report.pdf", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"/home/u/dir/", "dir"},
        {"/home/u/dir/.", "dir"},
        {"/home/u/..", ""},
        {"/", ""},
        {"", ""},
        {"a/./b.txt", "b.txt"},
        {std::string("bad\xff.txt"), "bad\xef\xbf\xbd.txt"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of(path), name) << path;
}

TEST(Chunker, ReadsAFileChunkByChunk) {
    testing::TempDir dir;
    // The last size gives four chunks, the fourth of 17 bytes; size 0 must reach the end without
    // yielding a chunk.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{262'144}, size_t{262'145}, size_t{3 * 262'144 + 17}}) {
        const fs::path p = fs::path(dir.path()) / ("f" + std::to_string(size));
        const auto bytes = random_bytes(size, static_cast<uint32_t>(size));
        write_file(p, bytes);
        auto f = SourceFile::open(p);
        ASSERT_TRUE(f.has_value()) << f.error().text();
        EXPECT_EQ(f->total_size(), size);
        EXPECT_EQ(f->total_chunks(), chunk_count(size));
        std::vector<uint8_t> joined;
        uint32_t expect_index = 0;
        for (;;) {
            auto c = f->next();
            ASSERT_TRUE(c.has_value()) << c.error().text();
            // A value holding no chunk marks the end of the file, unlike an error, which the
            // assertion above catches.
            if (!*c) break;
            EXPECT_EQ((*c)->index, expect_index++);
            EXPECT_EQ((*c)->data.size(), expected_chunk_size(size, (*c)->index));
            EXPECT_EQ((*c)->hash, crypto::blake3((*c)->data));
            joined.insert(joined.end(), (*c)->data.begin(), (*c)->data.end());
        }
        EXPECT_EQ(expect_index, chunk_count(size));
        // Sizes and hashes could each agree on wrongly read data; only the joined bytes show that
        // nothing was skipped, repeated or reordered.
        EXPECT_EQ(joined, bytes) << size;
    }
}

TEST(Chunker, SourceFileFailures) {
    testing::TempDir dir;
    auto missing = SourceFile::open(fs::path(dir.path()) / "missing");
    ASSERT_FALSE(missing.has_value());
    // The number and wording are those of Linux for ENOENT, as they are for EISDIR below.
    EXPECT_EQ(missing.error().text(), "io error: No such file or directory (os error 2)");

    auto folder = SourceFile::open(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text(), "io error: Is a directory (os error 21)");

    // A file that shrinks after it was opened fails instead of sending a short file.
    const fs::path p = fs::path(dir.path()) / "shrinks";
    // The first chunk takes bytes 0 to 262,143. After the cut to 300,000 only 37,856 bytes remain
    // where the second chunk expects 262,144, so next() must fail.
    write_file(p, random_bytes(600'000, 3));
    auto f = SourceFile::open(p);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->next().has_value());
    fs::resize_file(p, 300'000);
    auto second = f->next();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "io error: file shrank while it was being read");
}

}  // namespace
}  // namespace vz::transfer
