/*
 * Cuts a local file into hashed chunks for sending and checks chunks against their hashes.
 * SourceFile::open() fixes the size and chunk count once, and next() then walks the file front to
 * back, taking each chunk's length from expected_chunk_size(). The descriptor belongs to exactly
 * one SourceFile and is closed as soon as the end is reported, or else on destruction or when
 * another file is moved in.
 */
#include "transfer/chunker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace vz::transfer {

namespace {
constexpr std::string_view kChunkerTarget = "vuzeruduze_transfer::chunker";
}

// Rounds up without adding to total_size first, which could overflow near the 64-bit limit. 600000
// bytes give 2 full chunks and a rest of 75712, so 3.
uint64_t chunk_count(uint64_t total_size) {
    return total_size / CHUNK_SIZE + (total_size % CHUNK_SIZE ? 1 : 0);
}

uint64_t expected_chunk_size(uint64_t total_size, uint64_t index) {
    const uint64_t start = index * CHUNK_SIZE;
    // Must precede the subtraction, which would wrap for an index past the end. For 600000 bytes,
    // index 2 gives 75712 and index 3 gives 0.
    if (index >= chunk_count(total_size)) return 0;
    return std::min<uint64_t>(CHUNK_SIZE, total_size - start);
}

bool chunk_intact(std::span<const uint8_t> data, std::span<const uint8_t> hash) {
    // std::equal below reads as many bytes from `hash` as the digest has, so a shorter span would
    // be read past its end.
    if (hash.size() != 32) return false;
    const auto digest = crypto::blake3(data);
    return std::equal(digest.begin(), digest.end(), hash.begin());
}

bool chunk_intact(const Chunk& chunk) {
    return chunk_intact(chunk.data, chunk.hash);
}

std::string file_name_of(const std::filesystem::path& path) {
    // The last component that is neither empty (a trailing separator) nor ".".
    std::filesystem::path last;
    // Leaving out the root makes "/" yield no component at all. "a/b/." yields "b".
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == "..") return {};
    return utf8::lossy(last.string());
}

TransferResult<SourceFile> SourceFile::open(const std::filesystem::path& path) {
    SourceFile f;
    f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd_ < 0) return std::unexpected(TransferError::os(errno));
    struct stat st {};
    if (::fstat(f.fd_, &st) != 0) return std::unexpected(TransferError::os(errno));
    // A directory can be opened read-only, so it is refused here instead of at the first read.
    if (S_ISDIR(st.st_mode)) return std::unexpected(TransferError::os(EISDIR));
    f.total_size_ = static_cast<uint64_t>(st.st_size);
    const uint64_t chunks = chunk_count(f.total_size_);
    // Chunk indexes are 32 bits wide, which caps a file just below 2^50 bytes.
    if (chunks > std::numeric_limits<uint32_t>::max())
        return std::unexpected(TransferError::io("file too large to send"));
    f.total_chunks_ = static_cast<uint32_t>(chunks);
    // The first chunk is never smaller than a later one, so this size serves them all; a 10-byte
    // file gets 10 bytes.
    f.buffer_.resize(std::min<uint64_t>(CHUNK_SIZE, f.total_size_));
    return f;
}

SourceFile::SourceFile(SourceFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      total_size_(o.total_size_),
      total_chunks_(o.total_chunks_),
      next_index_(o.next_index_),
      buffer_(std::move(o.buffer_)) {}

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        total_size_ = o.total_size_;
        total_chunks_ = o.total_chunks_;
        next_index_ = o.next_index_;
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
}

TransferResult<std::optional<SourceFile::ChunkView>> SourceFile::next() {
    if (next_index_ >= total_chunks_) {
        // True only on the first call past the last chunk; later calls just return nothing.
        if (fd_ >= 0) {
            log::debug(
                kChunkerTarget, "file split complete",
                {{"total_size", total_size_}, {"chunk_count", total_chunks_}, {"resume_from", 0}});
            ::close(fd_);
            fd_ = -1;
            buffer_ = {};
        }
        return std::optional<ChunkView>{};
    }
    const auto want = static_cast<size_t>(expected_chunk_size(total_size_, next_index_));
    size_t filled = 0;
    // read() may deliver less than asked, so the chunk is filled piece by piece before it is
    // hashed.
    while (filled < want) {
        const ssize_t n = ::read(fd_, buffer_.data() + filled, want - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(TransferError::os(errno));
        }
        // End of file before the size taken at opening was reached.
        if (n == 0)
            return std::unexpected(TransferError::io("file shrank while it was being read"));
        filled += static_cast<size_t>(n);
    }
    ChunkView view{next_index_, std::span<const uint8_t>(buffer_.data(), want), {}};
    view.hash = crypto::blake3(view.data);
    log::trace(kChunkerTarget, "chunked", {{"index", view.index}, {"bytes_read", want}});
    ++next_index_;
    return std::optional<ChunkView>(view);
}

}  // namespace vz::transfer
