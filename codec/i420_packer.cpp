#include "codec/i420_packer.hpp"

#include <algorithm>
#include <cstring>

#include "codec/convert.hpp"

namespace vz::codec {

capture::RowSpan I420Packer::stale_rows(uint64_t held) const {
    // Those changed since the picture it holds, when that is one of the last few; else all.
    if (last_.empty() || held == 0 || held >= count_ || count_ - held > kHistory)
        return {0, height_};
    capture::RowSpan rows{height_, 0};
    for (uint64_t n = held + 1; n <= count_; ++n) {
        const capture::RowSpan& s = history_[n % kHistory];
        if (s.bottom <= s.top) continue;
        rows.top = std::min(rows.top, s.top);
        rows.bottom = std::max(rows.bottom, s.bottom);
    }
    return rows;
}

void I420Packer::catch_up() {
    if (last_.empty() || count_ == 0) return;
    const uint32_t w = width_, h = height_, cw = w / 2, ch = h / 2;
    pool_.for_each_free([&](uint8_t* buffer) {
        const uint64_t held = held_.picture_of(pool_, buffer);
        if (held == count_) return;
        const capture::RowSpan rows = stale_rows(held);
        if (rows.bottom > rows.top) {
            const uint8_t* from = last_.data();
            std::memcpy(buffer + size_t(rows.top) * w, from + size_t(rows.top) * w,
                        size_t(rows.bottom - rows.top) * w);
            // The chroma rows those rows take (the last row of an odd height takes the one above).
            const uint32_t first = std::min(rows.top / 2, ch), end = std::min((rows.bottom + 1) / 2, ch);
            for (int plane = 0; plane < 2 && end > first; ++plane) {
                const size_t at = size_t(w) * h + size_t(plane) * cw * ch + size_t(first) * cw;
                std::memcpy(buffer + at, from + at, size_t(end - first) * cw);
            }
        }
        held_.hold(pool_, buffer, count_);
    });
}

PackedPicture I420Packer::pack(const uint8_t* y, size_t y_stride, const uint8_t* u,
                               const uint8_t* v, size_t chroma_stride, uint32_t width,
                               uint32_t height) {
    const uint32_t w = width, h = height, cw = w / 2, ch = h / 2;
    const size_t size = i420_size(w, h);
    if (size != size_ || w != width_ || h != height_) {
        // Buffers of another size are new ones, whatever their addresses.
        held_.clear();
        last_ = {};
        count_ = 0;
        size_ = size;
        width_ = w;
        height_ = h;
    }
    capture::SharedBuffer::Builder out = pool_.take(size);
    const bool compared = !last_.empty();
    // The rows of `out` that may differ from the picture packed last.
    const auto [stale_top, stale_bottom] = stale_rows(held_.picture_of(pool_, out.data()));
    auto stale = [&](uint32_t top, uint32_t bottom) {
        return top < stale_bottom && stale_top < bottom;
    };

    // Each row is compared with the picture packed last and copied where it differs or the
    // buffer's row is stale, in one pass over it.
    row_changed_.assign(h, compared ? 0 : 1);
    uint8_t* to = out.data();
    const uint8_t* was = compared ? last_.data() : nullptr;
    for (uint32_t r = 0; r < h; ++r, to += w) {
        const uint8_t* from = y + r * y_stride;
        const bool differs = !compared || std::memcmp(from, was + size_t(r) * w, w) != 0;
        if (differs) row_changed_[r] = 1;
        if (differs || stale(r, r + 1)) std::memcpy(to, from, w);
    }
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* source = plane == 0 ? u : v;
        const size_t at = size_t(w) * h + size_t(plane) * cw * ch;
        for (uint32_t c = 0; c < ch; ++c) {
            const uint8_t* from = source + c * chroma_stride;
            uint8_t* row = out.data() + at + size_t(c) * cw;
            // The rows that take chroma row c (the last row of an odd height takes the one
            // above it).
            const uint32_t top = 2 * c, bottom = c + 1 == ch ? h : 2 * c + 2;
            const bool differs = !compared || std::memcmp(from, was + at + size_t(c) * cw, cw) != 0;
            if (differs)
                for (uint32_t r = top; r < bottom; ++r) row_changed_[r] = 1;
            if (differs || stale(top, bottom)) std::memcpy(row, from, cw);
        }
    }

    PackedPicture p;
    p.changes.number = capture::PictureChanges::next_number();
    capture::RowSpan all{h, 0};
    for (uint32_t r = 0; r < h;) {
        if (!row_changed_[r]) {
            ++r;
            continue;
        }
        uint32_t end = r + 1;
        while (end < h && row_changed_[end]) ++end;
        if (compared) p.changes.rows.push_back({r, end});
        all.top = std::min(all.top, r);
        all.bottom = end;
        r = end;
    }
    if (compared) p.changes.since = last_number_;
    const uint64_t picture = ++count_;
    history_[picture % kHistory] = all.bottom > all.top ? all : capture::RowSpan{};
    held_.hold(pool_, out.data(), picture);
    p.data = std::move(out).freeze();
    last_ = p.data;
    last_number_ = p.changes.number;
    return p;
}

}  // namespace vz::codec
