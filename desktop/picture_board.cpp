/*
 * Passes RGBA pictures to a reader through one fixed-size shared memory: a header followed by
 * kSlots picture slots. PictureWriter numbers each picture, notes which bands of rows changed,
 * writes the slot after the newest one and then names it the newest. PictureReader looks at the
 * newest slot and starts again if its sequence word moved meanwhile. The lists of recent changes,
 * kept by the writer and copied into the slots, let both sides skip unchanged bands. PictureMemory
 * owns the descriptor and the mapping, and PictureBoard puts the writer behind a lock.
 */
#include "desktop/picture_board.hpp"
#include "base/lock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace vz::desktop {

namespace {

using namespace picture_memory;

// The sequence word guards the rest of the slot and its pixels: the writer makes it odd, changes
// them and makes it even again. A reader keeps what it read only if the word was even before and
// is the same afterwards.
struct SlotHeader {
    std::atomic<uint64_t> seq;  // odd while the slot is written
    uint64_t number;            // the picture it holds (0: none)
    uint32_t width;
    uint32_t height;
    // Per band, its last changes, newest first: the first is the picture in which it last
    // changed.
    RecentChange recent[kMaxBands][kRecentChanges];
};

// Writer and reader must agree on this layout byte for byte. The plain fields at the top let
// PictureReader::valid refuse a memory made with other dimensions.
struct Header {
    uint64_t magic;
    uint32_t slots;
    uint32_t band_rows;
    uint32_t max_width;
    uint32_t max_height;
    uint64_t slot_bytes;
    // (number << 2) | slot of the newest whole picture; 0 before the first.
    std::atomic<uint64_t> newest;
    SlotHeader slot[kSlots];
};

// An atomic that needs a lock would keep it outside the mapping, where the other process could not
// share it.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Rounded up to a multiple of 4096, so the pixels start on such a boundary: 4096 stays 4096, 4097
// becomes 8192.
constexpr size_t kHeaderBytes = (sizeof(Header) + 4095) / 4096 * 4096;
// Each slot has room for the largest picture, so its offset does not depend on the picture in it.
// Inside a slot the rows are packed at the picture's own width.
constexpr size_t kSlotBytes = size_t(kMaxWidth) * kMaxHeight * 4;

// The header lives in memory another process writes (or reads); it is only ever reached through
// these, with the atomics the layout declares.
Header* header_of(uint8_t* memory) {
    return reinterpret_cast<Header*>(memory);
}
const Header* header_of(const uint8_t* memory) {
    return reinterpret_cast<const Header*>(memory);
}

// Marks a slot as being written; its sequence word until then.
uint64_t open_slot(SlotHeader& slot) {
    const uint64_t seq = slot.seq.load(std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_relaxed);
    // Keeps the odd value ahead of the writes to the slot that follow; without it a reader could
    // see new pixels under the old even word.
    std::atomic_thread_fence(std::memory_order_release);
    return seq;
}

// Ends the write of slot `s` (opened at `seq`), which now holds the picture `number`, and makes
// it the newest.
void close_slot(Header* h, uint32_t s, uint64_t seq, uint64_t number, uint32_t width,
                uint32_t height, const std::vector<RecentChange>& recent) {
    SlotHeader& slot = h->slot[s];
    slot.number = number;
    slot.width = width;
    slot.height = height;
    std::copy_n(recent.begin(), size_t(bands_of(height)) * kRecentChanges, &slot.recent[0][0]);
    // Release order makes the fields and pixels visible before the even word, and the word before
    // `newest`, so a reader sent to this slot finds it finished.
    slot.seq.store(seq + 2, std::memory_order_release);
    // Picture 5 in slot 2 is stored as 22, and 22 & 3 gives slot 2 back. Two bits leave room for
    // slots 0 to 3.
    h->newest.store(number << 2 | s, std::memory_order_release);
}

// The columns of a band changed after picture `since`, from its recent changes (newest first):
// all columns when some of those changes are no longer among them.
Columns columns_since(const RecentChange* recent, uint64_t since, uint32_t width) {
    // Starts as an empty range, left at the far right and right at 0, so the first change merged
    // in sets both ends.
    Columns c{width, 0};
    for (uint32_t i = 0; i < kRecentChanges; ++i) {
        const RecentChange& x = recent[i];
        // The list is ordered, so the first change the caller already has ends the search: with
        // entries 9 then 4 and `since` 5, the columns of 9 alone are returned.
        if (x.number == 0 || x.number <= since) return c;
        c.left = std::min(c.left, x.left);
        c.right = std::max(c.right, std::min(x.right, width));
    }
    // All the listed changes are newer than `since`, so an older one may have been pushed out; the
    // full width cannot miss it.
    return {0, width};
}

}  // namespace

size_t picture_memory::memory_size() {
    return kHeaderBytes + kSlots * kSlotBytes;
}

bool PictureReader::valid() const {
    // The size comes first because a shorter memory might end inside the header.
    if (memory_.size() < memory_size()) return false;
    const Header* h = header_of(memory_.data());
    return h->magic == kMagic && h->slots == kSlots && h->band_rows == kBandRows &&
           h->max_width == kMaxWidth && h->max_height == kMaxHeight && h->slot_bytes == kSlotBytes;
}

// The sequence word is checked again only after the callback has run. The callback may therefore
// see pixels that are being overwritten and may be called again, in up to eight attempts; what it
// took counts only when a value is returned.
std::optional<PictureRead> PictureReader::look(uint64_t since, uint32_t since_width,
                                               uint32_t since_height, const Look& look) const {
    if (!valid()) return std::nullopt;
    const Header* h = header_of(memory_.data());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint64_t newest = h->newest.load(std::memory_order_acquire);
        if (newest == 0) return std::nullopt;
        const uint32_t s = static_cast<uint32_t>(newest & 3);
        if (s >= kSlots) return std::nullopt;
        const SlotHeader& slot = h->slot[s];
        const uint64_t seq = slot.seq.load(std::memory_order_acquire);
        // The slot is being written; the next attempt loads `newest` again and may be sent to
        // another slot.
        if (seq & 1) continue;
        PictureRead r;
        r.number = slot.number;
        r.width = slot.width;
        r.height = slot.height;
        // The size is bounded before it is used to index bands and pixels. If the word moved, the
        // size was half written and another attempt is made; if not, the slot really holds an
        // unusable size.
        if (r.width == 0 || r.height == 0 || r.width > kMaxWidth || r.height > kMaxHeight) {
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.seq.load(std::memory_order_relaxed) != seq) continue;
            return std::nullopt;
        }
        // Nothing the caller holds can be reused when it has no picture, has a number ahead of
        // this slot's, or has another size.
        const uint32_t bands = bands_of(r.height);
        const bool whole =
            since == 0 || since > r.number || since_width != r.width || since_height != r.height;
        // `first` stays at `bands` when nothing changed; the callback is then skipped and the
        // number and size are still returned.
        uint32_t first = bands, last = 0;
        Columns columns{r.width, 0};
        for (uint32_t b = 0; b < bands; ++b)
            if (whole || slot.recent[b][0].number > since) {
                first = std::min(first, b);
                last = b;
                const Columns c =
                    whole ? Columns{0, r.width} : columns_since(slot.recent[b], since, r.width);
                columns.left = std::min(columns.left, c.left);
                columns.right = std::max(columns.right, c.right);
            }
        if (first < bands) {
            // One rectangle covers everything from the first to the last changed band, unchanged
            // ones between them included: bands 1 and 3 give rows from 1 * kBandRows to 4 *
            // kBandRows, cut at the height.
            r.top = first * kBandRows;
            r.bottom = std::min(r.height, (last + 1) * kBandRows);
            r.left = columns.left;
            // Fields read during a write can put right below left; this makes the range empty
            // instead of negative.
            r.right = std::max(columns.left, columns.right);
            look(r, memory_.data() + kHeaderBytes + s * kSlotBytes);
        }
        // Keeps the reads of header and pixels ahead of the second load of the word.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) != seq) continue;
        return r;
    }
    return std::nullopt;
}

std::optional<PictureRead> PictureReader::read(uint64_t since, uint32_t since_width,
                                               uint32_t since_height,
                                               const Destination& destination) const {
    // Set anew on each call of the callback, since a repeated attempt asks for the destination
    // again, possibly with another size.
    bool gave_up = false;
    auto r =
        look(since, since_width, since_height, [&](const PictureRead& at, const uint8_t* rgba) {
            uint8_t* out = destination(at.width, at.height);
            gave_up = !out;
            if (!out) return;
            const size_t stride = size_t(at.width) * 4;
            // Copies the changed rows in full width, so the destination must hold a whole picture
            // with packed rows and already have the older picture in the rows left out.
            std::memcpy(out + at.top * stride, rgba + at.top * stride,
                        (at.bottom - at.top) * stride);
        });
    if (gave_up) return std::nullopt;
    return r;
}

// With too small a memory the span is left empty, and publish, publish_rgba and catch_up then
// refuse their work. Otherwise only the layout fields are written: the slots and `newest` must
// already be zero, as they are in memory new from PictureMemory::create.
PictureWriter::PictureWriter(std::span<uint8_t> memory) : memory_(memory) {
    if (memory_.size() < memory_size()) {
        memory_ = {};
        return;
    }
    Header* h = header_of(memory_.data());
    h->magic = kMagic;
    h->slots = kSlots;
    h->band_rows = kBandRows;
    h->max_width = kMaxWidth;
    h->max_height = kMaxHeight;
    h->slot_bytes = kSlotBytes;
    recent_.assign(size_t(kMaxBands) * kRecentChanges, RecentChange{0, 0, 0});
}

void PictureWriter::record_change(uint32_t band, uint64_t number, Columns columns) {
    RecentChange* recent = &recent_[size_t(band) * kRecentChanges];
    // Moves the list back by one place, dropping the oldest entry, so that it stays newest first
    // as columns_since needs. Copying from the back keeps the overlapping ranges intact.
    std::copy_backward(recent, recent + kRecentChanges - 1, recent + kRecentChanges);
    recent[0] = {number, columns.left, columns.right};
}

void PictureWriter::restart() {
    // The next picture is then compared with nothing and recorded as changed in full; the
    // numbering goes on.
    fresh_ = true;
}

namespace {

#ifdef __SSE2__
// Four BGRA pixels as RGBA: green and alpha stay, the 16-bit halves holding blue and red swap.
__m128i swap_red_blue(__m128i bgra) {
    // The mask keeps bytes 1 and 3 of each pixel. 0xB1 swaps neighbouring 16-bit halves, so the
    // bytes B 0 R 0 become R 0 B 0.
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
    __m128i rb = _mm_andnot_si128(keep, bgra);
    rb = _mm_shufflehi_epi16(_mm_shufflelo_epi16(rb, 0xB1), 0xB1);
    return _mm_or_si128(_mm_and_si128(bgra, keep), rb);
}
#endif

// One BGRA pixel (as the word that its bytes make) as RGBA.
uint32_t swap_red_blue(uint32_t bgra) {
    // 0xff112233 becomes 0xff332211.
    return (bgra & 0xff00ff00u) | ((bgra >> 16) & 0xffu) | ((bgra & 0xffu) << 16);
}

}  // namespace

// Converts while comparing, so no buffer is needed, and stops at the first difference. The second
// loop takes the pixels left over from groups of four, or all of them without SSE2.
bool PictureWriter::same_as_rgba(const uint8_t* bgra, const uint8_t* rgba, size_t pixels) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 4 <= pixels; i += 4) {
        __m128i mine =
            swap_red_blue(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * i)));
        __m128i theirs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i));
        // The mask has one bit per byte, so 0xffff means that all 16 bytes are equal.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(mine, theirs)) != 0xffff) return false;
    }
#endif
    for (; i < pixels; ++i) {
        uint32_t mine, theirs;
        std::memcpy(&mine, bgra + 4 * i, 4);
        std::memcpy(&theirs, rgba + 4 * i, 4);
        if (swap_red_blue(mine) != theirs) return false;
    }
    return true;
}

void PictureWriter::bgra_to_rgba(const uint8_t* bgra, uint8_t* rgba, size_t pixels) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 4 <= pixels; i += 4)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(rgba + 4 * i),
            swap_red_blue(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * i))));
#endif
    for (; i < pixels; ++i) {
        uint32_t v;
        // memcpy because the bytes need not be aligned for a 32-bit access.
        std::memcpy(&v, bgra + 4 * i, 4);
        v = swap_red_blue(v);
        std::memcpy(rgba + 4 * i, &v, 4);
    }
}

std::optional<uint64_t> PictureWriter::publish(std::span<const uint8_t> bgra, uint32_t width,
                                               uint32_t height) {
    if (memory_.empty() || width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight ||
        bgra.size() < size_t(width) * height * 4)
        return std::nullopt;
    // Taken after the checks, so a refused picture uses up no number and the one before is `number
    // - 1`.
    const uint64_t number = ++number_;
    const uint32_t bands = bands_of(height);
    const size_t stride = size_t(width) * 4;
    // Each band is compared with the picture published last, in its slot (RGBA).
    Header* h = header_of(memory_.data());
    const SlotHeader& last = h->slot[newest_slot_];
    // Without a comparable last picture every band counts as changed.
    const bool comparable =
        !fresh_ && last.number == number - 1 && last.width == width && last.height == height;
    const uint8_t* last_pixels = memory_.data() + kHeaderBytes + newest_slot_ * kSlotBytes;
    for (uint32_t b = 0; b < bands; ++b) {
        const size_t top = size_t(b) * kBandRows;
        // The last band may be shorter: with bands of 64 rows, a height of 100 gives 64 and 36.
        const size_t rows = std::min<size_t>(kBandRows, height - top);
        if (!comparable ||
            !same_as_rgba(bgra.data() + top * stride, last_pixels + top * stride, rows * width))
            record_change(b, number, {0, width});
    }

    // Taking the slots in a circle leaves the newest picture untouched for readers while this one
    // is written.
    const uint32_t s = (newest_slot_ + 1) % kSlots;
    SlotHeader& slot = h->slot[s];
    const uint64_t seq = open_slot(slot);
    // The slot holds an older picture: only the bands that changed since that one are written.
    const bool slot_same_size = slot.number != 0 && slot.width == width && slot.height == height;
    uint8_t* pixels = memory_.data() + kHeaderBytes + s * kSlotBytes;
    for (uint32_t b = 0; b < bands; ++b) {
        // If the slot holds picture 6, a band last changed in 5 is already right in it, and one
        // changed in 7 is written again.
        if (slot_same_size && changed_at(b) <= slot.number) continue;
        const size_t top = size_t(b) * kBandRows;
        const size_t rows = std::min<size_t>(kBandRows, height - top);
        bgra_to_rgba(bgra.data() + top * stride, pixels + top * stride, rows * width);
    }
    close_slot(h, s, seq, number, width, height, recent_);
    newest_slot_ = s;
    fresh_ = false;
    // Must follow close_slot, as it copies from the finished slot. Slots that were empty or of
    // another size then hold this picture, and later publishes can write only changed bands into
    // them.
    copy_to_other_slots(s);
    return number;
}

// Takes the steps of publish, but the source names the changed columns of each band and writes the
// pixels itself, so nothing is compared here.
std::optional<uint64_t> PictureWriter::publish_rgba(uint32_t width, uint32_t height,
                                                    const RgbaSource& source) {
    if (memory_.empty() || width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight)
        return std::nullopt;
    const uint64_t number = ++number_;
    const uint32_t bands = bands_of(height);
    Header* h = header_of(memory_.data());
    const SlotHeader& last = h->slot[newest_slot_];
    // What `differs` reports is relative to the picture `base`, so it counts only when that is the
    // very picture published last. Otherwise each band is recorded in its full width.
    const bool comparable = !fresh_ && source.differs && source.base != 0 &&
                            last.number == number - 1 && source.base == last.number &&
                            last.width == width && last.height == height;
    for (uint32_t b = 0; b < bands; ++b) {
        const Columns c = comparable ? source.differs(b) : Columns{0, width};
        if (!c.empty()) record_change(b, number, {c.left, std::min(c.right, width)});
    }

    const uint32_t s = (newest_slot_ + 1) % kSlots;
    SlotHeader& slot = h->slot[s];
    const uint64_t seq = open_slot(slot);
    // The slot holds an older picture: only the bands that changed since that one are written,
    // in runs of neighbouring bands, each in the columns that changed in any of its bands.
    const bool slot_same_size = slot.number != 0 && slot.width == width && slot.height == height;
    // Measured against the picture this slot holds, not the last one, so a band that did not
    // change in this picture can still need writing.
    auto stale = [&](uint32_t b) { return !slot_same_size || changed_at(b) > slot.number; };
    auto columns = [&](uint32_t b) {
        return slot_same_size
                   ? columns_since(&recent_[size_t(b) * kRecentChanges], slot.number, width)
                   : Columns{0, width};
    };
    uint8_t* pixels = memory_.data() + kHeaderBytes + s * kSlotBytes;
    for (uint32_t b = 0; b < bands;) {
        if (!stale(b)) {
            ++b;
            continue;
        }
        // Joined bands share one column range: if one changed in columns 10 to 20 and the next in
        // 50 to 60, `fill` is asked for 10 to 60 in both. It must be able to supply columns that
        // `differs` did not name.
        Columns run = columns(b);
        uint32_t end = b + 1;
        for (; end < bands && stale(end); ++end) {
            const Columns c = columns(end);
            run = {std::min(run.left, c.left), std::max(run.right, c.right)};
        }
        if (!run.empty())
            source.fill(b * kBandRows, std::min(height, end * kBandRows), run, pixels);
        b = end;
    }
    close_slot(h, s, seq, number, width, height, recent_);
    newest_slot_ = s;
    fresh_ = false;
    copy_to_other_slots(s);
    return number;
}

// Gives the new picture to the slots that are empty or hold another size. Slots of the same size
// are skipped, since the change lists can bring them up to date. `newest` is left alone.
void PictureWriter::copy_to_other_slots(uint32_t s) {
    Header* h = header_of(memory_.data());
    const SlotHeader& from = h->slot[s];
    const size_t bytes = size_t(from.width) * from.height * 4;
    const uint8_t* pixels = memory_.data() + kHeaderBytes + s * kSlotBytes;
    for (uint32_t o = 0; o < kSlots; ++o) {
        SlotHeader& slot = h->slot[o];
        if (o == s || (slot.number != 0 && slot.width == from.width && slot.height == from.height))
            continue;
        // Readers only read the newest slot, but one may still be on its way through an old one.
        const uint64_t seq = open_slot(slot);
        std::memcpy(memory_.data() + kHeaderBytes + o * kSlotBytes, pixels, bytes);
        slot.number = from.number;
        slot.width = from.width;
        slot.height = from.height;
        std::copy_n(&from.recent[0][0], size_t(bands_of(from.height)) * kRecentChanges,
                    &slot.recent[0][0]);
        slot.seq.store(seq + 2, std::memory_order_release);
    }
}

// Brings slots with an older picture of the same size up to the newest, leaving the next publish
// fewer bands to write. Returns true if there was such a slot.
bool PictureWriter::catch_up() {
    if (memory_.empty() || number_ == 0) return false;
    Header* h = header_of(memory_.data());
    const SlotHeader& newest = h->slot[newest_slot_];
    // recent_ describes the picture `number_`, so the copy is made only from a slot that holds
    // exactly that one.
    if (newest.number != number_) return false;
    const uint32_t width = newest.width, height = newest.height, bands = bands_of(height);
    const size_t stride = size_t(width) * 4;
    const uint8_t* from = memory_.data() + kHeaderBytes + newest_slot_ * kSlotBytes;
    bool behind = false;
    for (uint32_t o = 0; o < kSlots; ++o) {
        SlotHeader& slot = h->slot[o];
        if (o == newest_slot_ || slot.number == 0 || slot.number >= newest.number ||
            slot.width != width || slot.height != height)
            continue;
        behind = true;
        // Each band is judged by the number the slot had at the start, so slot.number is replaced
        // only after the bands are copied.
        const uint64_t held = slot.number;
        const uint64_t seq = open_slot(slot);
        uint8_t* to = memory_.data() + kHeaderBytes + o * kSlotBytes;
        for (uint32_t b = 0; b < bands; ++b) {
            if (changed_at(b) <= held) continue;
            const Columns c = columns_since(&recent_[size_t(b) * kRecentChanges], held, width);
            const size_t top = size_t(b) * kBandRows;
            const size_t bottom = std::min<size_t>(top + kBandRows, height);
            // Copies row by row because just part of each row changed: columns 10 to 14 are 16
            // bytes at offset 40 of the row.
            for (size_t r = top; r < bottom && !c.empty(); ++r)
                std::memcpy(to + r * stride + size_t(c.left) * 4,
                            from + r * stride + size_t(c.left) * 4, size_t(c.right - c.left) * 4);
        }
        slot.number = newest.number;
        std::copy_n(&newest.recent[0][0], size_t(bands) * kRecentChanges, &slot.recent[0][0]);
        slot.seq.store(seq + 2, std::memory_order_release);
    }
    return behind;
}

// Makes an anonymous file and maps it. New memory of this kind reads as zeros, which PictureWriter
// takes as slots without a picture. Each failure after the file exists closes it and returns
// nothing.
std::optional<PictureMemory> PictureMemory::create() {
    const size_t size = memory_size();
    int fd = ::memfd_create("vuzeruduze-pictures", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::nullopt;
    // The size has to be set before the seals, which forbid changing it.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // MAP_SHARED lets a process that maps the same descriptor see the writes.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return std::nullopt;
    }
    return PictureMemory(fd, static_cast<uint8_t*>(data), size);
}

// The source is left without descriptor and mapping, so its destructor releases nothing and they
// keep one owner.
PictureMemory::PictureMemory(PictureMemory&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

PictureMemory::~PictureMemory() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<PictureBoard> PictureBoard::create() {
    auto memory = PictureMemory::create();
    if (!memory) return nullptr;
    return std::make_shared<PictureBoard>(std::move(*memory));
}

// The writer takes its span from the member, not from the parameter, so `memory_` must be declared
// before `writer_`.
PictureBoard::PictureBoard(PictureMemory memory)
    : memory_(std::move(memory)), writer_(memory_.bytes()) {}

void PictureBoard::restart() {
    vz::Lock lock(mutex_);
    writer_.restart();
}

bool PictureBoard::catch_up() {
    vz::Lock lock(mutex_);
    return writer_.catch_up();
}

std::optional<uint64_t> PictureBoard::publish(std::span<const uint8_t> bgra, uint32_t width,
                                              uint32_t height) {
    vz::Lock lock(mutex_);
    return writer_.publish(bgra, width, height);
}

std::optional<uint64_t> PictureBoard::publish_rgba(uint32_t width, uint32_t height,
                                                   const PictureWriter::RgbaSource& source) {
    // The source's functions run while the lock is held, so other calls on the board wait for
    // them.
    vz::Lock lock(mutex_);
    return writer_.publish_rgba(width, height, source);
}

}  // namespace vz::desktop
