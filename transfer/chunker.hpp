#pragma once
// Files in hashed chunks: the chunk size, the chunk record and its integrity rule, the file name
// a sender announces, and a source file read chunk by chunk through one reused buffer (memory
// stays flat whatever the file's size).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "transfer/error.hpp"

namespace vz::transfer {

inline constexpr uint32_t CHUNK_SIZE = 262'144;

// One chunk held in memory: at most CHUNK_SIZE bytes and the BLAKE3 hash of them.
struct Chunk {
    uint32_t index = 0;
    std::vector<uint8_t> data;
    crypto::Blake3Digest hash{};
};

// ceil(total_size / CHUNK_SIZE); an empty file has none.
uint64_t chunk_count(uint64_t total_size);
// The size chunk `index` of a file of `total_size` bytes must have (0 past the end).
uint64_t expected_chunk_size(uint64_t total_size, uint64_t index);

// Intact when `hash` is exactly 32 bytes and equals BLAKE3 of `data`.
bool chunk_intact(std::span<const uint8_t> data, std::span<const uint8_t> hash);
bool chunk_intact(const Chunk& chunk);

// The file name of a local path: its final component when that is a plain name (trailing
// separators and "." components ignored), as UTF-8 with invalid sequences replaced; empty when
// the path ends in ".." or is only a root.
std::string file_name_of(const std::filesystem::path& path);

// A local file opened for sending. Reads exactly the size the file had when it was opened; a
// file that shrinks meanwhile fails, one that grows is cut at that size.
class SourceFile {
  public:
    // Opens the file and takes its size ("io error: ..." on failure).
    static TransferResult<SourceFile> open(const std::filesystem::path& path);

    SourceFile(SourceFile&&) noexcept;
    SourceFile& operator=(SourceFile&&) noexcept;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile();

    uint64_t total_size() const { return total_size_; }
    uint32_t total_chunks() const { return total_chunks_; }

    struct ChunkView {
        uint32_t index;
        std::span<const uint8_t> data;  // valid until the next call of next()
        crypto::Blake3Digest hash;
    };
    // The next chunk, hashed; nothing once all chunks were read.
    TransferResult<std::optional<ChunkView>> next();

  private:
    SourceFile() = default;
    int fd_ = -1;
    uint64_t total_size_ = 0;
    uint32_t total_chunks_ = 0;
    uint32_t next_index_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace vz::transfer
