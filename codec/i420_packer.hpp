#pragma once
// Packs a decoder's I420 planes (rows with padding after them) into pooled buffers of packed
// I420, copying into a buffer only the rows that differ from the picture it held, and tells which
// rows differ from the picture packed before.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/buffer.hpp"
#include "capture/types.hpp"

namespace vz::codec {

struct PackedPicture {
    capture::SharedBuffer data;  // i420_size(width, height) bytes: Y, then U, then V
    capture::PictureChanges changes;
};

class I420Packer {
  public:
    // `y`: `height` rows of `width` bytes, `y_stride` apart; `u` and `v`: height / 2 rows of
    // width / 2 bytes, `chroma_stride` apart. The changes count from the picture packed before
    // (none after one of another size).
    PackedPicture pack(const uint8_t* y, size_t y_stride, const uint8_t* u, const uint8_t* v,
                       size_t chroma_stride, uint32_t width, uint32_t height);

    // Brings the pooled buffers back from their consumers up to the picture packed last, copying
    // from it what changed since the picture each holds: for a quiet moment after a large change,
    // so that the next small one is copied as small.
    void catch_up();

  private:
    // The rows of a buffer holding picture `held` (0: none known) that may differ from the
    // picture packed last: [top, bottom), all rows when `held` is too old or unknown.
    capture::RowSpan stale_rows(uint64_t held) const;

    // The rows that changed from one picture to the next, for the last few pictures (by the
    // count of pictures packed, modulo kHistory), as one span each.
    static constexpr size_t kHistory = 8;

    capture::BufferPool pool_;
    capture::HeldPictures held_;
    capture::RowSpan history_[kHistory]{};
    uint64_t count_ = 0;  // pictures packed at this size
    size_t size_ = 0;
    uint32_t width_ = 0, height_ = 0;
    capture::SharedBuffer last_;  // the picture packed last
    uint64_t last_number_ = 0;
    std::vector<uint8_t> row_changed_;  // per row of the picture being packed
};

}  // namespace vz::codec
