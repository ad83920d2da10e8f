#pragma once
// The viewer's pictures in memory shared with the window's page: the newest decoded picture as
// RGBA rows the page draws straight from, instead of a JPEG of it in a "frame" event.
//
// One writer (the frame delivery thread) and readers in other processes (the web process of the
// window, which maps the same memory read-only). The memory holds a header and a few slots of
// whole pictures; the writer fills the slot that holds the oldest picture while readers read the
// newest, and each slot has a sequence word that is odd while it is written, so a reader that
// was overtaken sees that and reads again. Every picture carries, per band of rows, the number
// of the picture in which that band last changed: a reader that drew picture n copies and draws
// only the rows that changed after it.
//
// This file needs nothing but the C++ library and POSIX: the window's web process extension is
// built from it too.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include "base/lock.hpp"

namespace vz::desktop {

namespace picture_memory {

inline constexpr uint64_t kMagic = 0x32544349505a5856ull;  // "VXZPICT2"
inline constexpr uint32_t kSlots = 3;
inline constexpr uint32_t kBandRows = 16;
// The largest picture the memory holds (8K); a larger one goes the JPEG way.
inline constexpr uint32_t kMaxWidth = 7680;
inline constexpr uint32_t kMaxHeight = 4320;
inline constexpr uint32_t kMaxBands = (kMaxHeight + kBandRows - 1) / kBandRows;
// Per band, the columns of its last few changes are kept, so that a reader a few pictures behind
// takes only the columns that changed since; one further behind takes the whole rows.
inline constexpr uint32_t kRecentChanges = 4;
struct RecentChange {
    uint64_t number;       // the picture that changed the band (0: none)
    uint32_t left, right;  // the columns it changed
};

// The number of bands of a picture `height` rows high.
constexpr uint32_t bands_of(uint32_t height) {
    return (height + kBandRows - 1) / kBandRows;
}

// The bytes of the whole memory.
size_t memory_size();

}  // namespace picture_memory

// Columns [left, right) of a picture; none when right <= left.
struct Columns {
    uint32_t left = 0;
    uint32_t right = 0;
    bool empty() const { return right <= left; }
};

// What a reader gets: the picture's number and size, and the rows [top, bottom) it copied (the
// rows that changed after the picture it asked from; all rows when that one is unknown or of
// another size). top == bottom: nothing changed since. Within those rows, every pixel that changed
// lies in the columns [left, right) (all columns when not known more closely).
struct PictureRead {
    uint64_t number = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t top = 0;
    uint32_t bottom = 0;
    uint32_t left = 0;
    uint32_t right = 0;
};

// Reads pictures from a mapping of the memory (at least picture_memory::memory_size() bytes).
class PictureReader {
  public:
    // Where the rows of a picture of this size go: width × height × 4 bytes, each row at its own
    // place; nothing to give up the read.
    using Destination = std::function<uint8_t*(uint32_t width, uint32_t height)>;

    explicit PictureReader(std::span<const uint8_t> memory) : memory_(memory) {}

    // Whether the mapping holds the picture memory (its magic and layout).
    bool valid() const;

    // The newest picture: its number, its size and the rows that changed after picture `since`
    // (0: none drawn yet), which was `since_width` × `since_height`, copied as RGBA into the
    // destination. Nothing when no picture was published yet, the memory is not valid, the
    // destination gave up, or the writer kept overtaking the copy.
    std::optional<PictureRead> read(uint64_t since, uint32_t since_width, uint32_t since_height,
                                    const Destination& destination) const;

    // Looks at the newest picture where it lies, without a copy: `look` gets what `read` would
    // report and the whole picture's RGBA rows (width × 4 bytes each), when any row changed after
    // `since`. The rows may be overwritten while `look` runs: it is called again on the newer
    // picture then, so it must leave nothing behind that a later call does not redo. Whether it
    // was called at all: see PictureRead's top and bottom.
    using Look = std::function<void(const PictureRead& read, const uint8_t* rgba)>;
    std::optional<PictureRead> look(uint64_t since, uint32_t since_width, uint32_t since_height,
                                    const Look& look) const;

  private:
    std::span<const uint8_t> memory_;
};

// Publishes pictures into the memory (writable, at least picture_memory::memory_size() bytes,
// zero-filled when made).
class PictureWriter {
  public:
    explicit PictureWriter(std::span<uint8_t> memory);

    // The next picture starts anew: every row of it counts as changed.
    void restart();

    // Publishes a BGRA picture (rows of width × 4 bytes) as the newest; its number, or nothing
    // when it does not fit the memory or `bgra` is shorter than the picture. Its bands are
    // compared with the picture published before, as that one's slot holds it.
    std::optional<uint64_t> publish(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);

    // A picture that its owner writes straight into the memory as RGBA rows (width × 4 bytes).
    struct RgbaSource {
        // The picture it is compared with, by its number here (0: none), and the columns of band
        // `b` in which it differs from it (none: the band is the same; even `left`, and `right`
        // even or the width); asked only while that picture is the newest and of the same size,
        // else every band counts as changed in every column.
        uint64_t base = 0;
        std::function<Columns(uint32_t b)> differs;
        // Writes the columns [left, right) (`left` even, `right` even or the width) of rows
        // [top, bottom) (whole bands) into `rgba`, the memory of the whole picture.
        std::function<void(uint32_t top, uint32_t bottom, Columns columns, uint8_t* rgba)> fill;
    };
    // Publishes the source's picture as the newest, without a copy of its own; its number, or
    // nothing when it does not fit the memory. As with publish, only the bands that changed since
    // the picture its slot holds are written.
    std::optional<uint64_t> publish_rgba(uint32_t width, uint32_t height, const RgbaSource& source);

    // Brings the slots that hold older pictures of the newest one's size up to it, copying from
    // its slot what changed since: the pictures after a large change then rewrite only their own
    // changes in those slots too, not that change again. For a quiet moment between pictures;
    // whether any slot was behind.
    bool catch_up();

    // `pixels` BGRA pixels as RGBA.
    static void bgra_to_rgba(const uint8_t* bgra, uint8_t* rgba, size_t pixels);
    // Whether `pixels` BGRA pixels are those RGBA ones.
    static bool same_as_rgba(const uint8_t* bgra, const uint8_t* rgba, size_t pixels);

  private:
    // After slot `s` took a picture of a size that another slot does not hold, the others get a
    // copy of it, so that the pictures after it rewrite only their changed bands there too,
    // rather than the whole picture into memory never touched before.
    void copy_to_other_slots(uint32_t s);

    std::span<uint8_t> memory_;
    uint64_t number_ = 0;
    uint32_t newest_slot_ = 0;
    // Until the next publish, every band counts as changed.
    bool fresh_ = true;
    // Per band, its last picture_memory::kRecentChanges changes (newest first), as the slots
    // hold them.
    std::vector<picture_memory::RecentChange> recent_;
    void record_change(uint32_t band, uint64_t number, Columns columns);
    // The picture in which band `band` last changed (0: none yet).
    uint64_t changed_at(uint32_t band) const {
        return recent_[size_t(band) * picture_memory::kRecentChanges].number;
    }
};

// Memory for the pictures that another process can map: a sealed-size anonymous file.
class PictureMemory {
  public:
    // Nothing when the system makes none.
    static std::optional<PictureMemory> create();
    PictureMemory(PictureMemory&& o) noexcept;
    PictureMemory& operator=(PictureMemory&&) = delete;
    ~PictureMemory();

    int fd() const { return fd_; }
    std::span<uint8_t> bytes() const { return {data_, size_}; }

  private:
    PictureMemory(int fd, uint8_t* data, size_t size) : fd_(fd), data_(data), size_(size) {}
    int fd_ = -1;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The program's picture memory with its one writer: whichever delivery thread runs publishes
// through it, one at a time; the window's page is its reader.
class PictureBoard {
  public:
    // Nothing when the system makes no such memory.
    static std::shared_ptr<PictureBoard> create();
    explicit PictureBoard(PictureMemory memory);

    // The memory's file, which the reader maps.
    int fd() const { return memory_.fd(); }
    size_t size() const { return memory_.bytes().size(); }

    // Whether a page reads the memory: set once the window's page has mapped it, cleared when
    // its web process is gone. Pictures take the JPEG way meanwhile.
    void set_reader(bool present) { reader_.store(present, std::memory_order_release); }
    bool has_reader() const { return reader_.load(std::memory_order_acquire); }

    void restart();
    bool catch_up();
    std::optional<uint64_t> publish(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);
    std::optional<uint64_t> publish_rgba(uint32_t width, uint32_t height,
                                         const PictureWriter::RgbaSource& source);

  private:
    PictureMemory memory_;
    vz::Mutex mutex_;
    PictureWriter writer_;
    std::atomic<bool> reader_{false};
};

}  // namespace vz::desktop
