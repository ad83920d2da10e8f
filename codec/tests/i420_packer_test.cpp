#include "codec/i420_packer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "codec/convert.hpp"

namespace vz::codec {
namespace {

// A decoder's planes: rows with padding after them.
struct Planes {
    uint32_t w = 0, h = 0;
    size_t y_stride = 0, chroma_stride = 0;
    std::vector<uint8_t> y, u, v;

    Planes(uint32_t width, uint32_t height, std::mt19937& rng)
        : w(width), h(height), y_stride(width + 13), chroma_stride(width / 2 + 7) {
        y.resize(y_stride * h);
        u.resize(chroma_stride * (h / 2));
        v.resize(u.size());
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
    }

    std::vector<uint8_t> packed() const {
        std::vector<uint8_t> out;
        for (uint32_t r = 0; r < h; ++r)
            out.insert(out.end(), y.begin() + r * y_stride, y.begin() + r * y_stride + w);
        for (auto* p : {&u, &v})
            for (uint32_t r = 0; r < h / 2; ++r)
                out.insert(out.end(), p->begin() + r * chroma_stride,
                           p->begin() + r * chroma_stride + w / 2);
        return out;
    }

    // Changes a run of rows of one plane (bytes of its padding too, which count for nothing).
    void change(std::mt19937& rng) {
        const int plane = static_cast<int>(rng() % 4);  // 3: nothing changes but padding
        std::vector<uint8_t>& p = plane == 0 ? y : plane == 1 ? u : v;
        const uint32_t rows = plane == 0 ? h : h / 2, width = plane == 0 ? w : w / 2;
        const size_t stride = plane == 0 ? y_stride : chroma_stride;
        if (rows == 0 || width == 0) return;
        const uint32_t top = static_cast<uint32_t>(rng() % rows);
        const uint32_t bottom = std::min(rows, top + 1 + static_cast<uint32_t>(rng() % 5));
        for (uint32_t r = top; r < bottom; ++r) {
            p[r * stride + width + rng() % (stride - width)] ^= 0x5A;
            if (plane != 3) p[r * stride + rng() % width] ^= 1 + rng() % 255;
        }
    }
};

// Per row of the picture, whether it or the chroma row it takes differs between the two packs.
std::vector<bool> rows_that_differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                   uint32_t w, uint32_t h) {
    const uint32_t cw = w / 2, ch = h / 2;
    auto same = [&](size_t at, size_t n) { return std::equal(&a[at], &a[at] + n, &b[at]); };
    std::vector<bool> out(h);
    for (uint32_t r = 0; r < h; ++r) {
        out[r] = !same(size_t(r) * w, w);
        if (ch == 0 || cw == 0) continue;
        const uint32_t c = std::min(r / 2, ch - 1);
        const size_t u = size_t(w) * h + size_t(c) * cw, v = u + size_t(cw) * ch;
        out[r] = out[r] || !same(u, cw) || !same(v, cw);
    }
    return out;
}

// Also when the buffers let go are brought up to the last picture between pictures.
TEST(I420Packer, PacksEveryPictureWholeAndReportsExactlyTheRowsThatChanged) {
    std::mt19937 rng(7);
    I420Packer packer;
    // The consumer holds on to some pictures and lets them go in any order, at times more than
    // the pool keeps; 31x64 has the size in bytes of 64x31.
    std::deque<capture::SharedBuffer> held;
    const uint32_t sizes[][2] = {{64, 31}, {31, 64}, {48, 20}, {64, 31}, {1, 1}, {64, 31}};
    for (const auto& size : sizes) {
        Planes planes(size[0], size[1], rng);
        std::vector<uint8_t> before;
        uint64_t before_number = 0;
        for (int i = 0; i < 60; ++i) {
            for (int k = static_cast<int>(rng() % 3); k > 0; --k) planes.change(rng);
            const std::vector<uint8_t> want = planes.packed();
            PackedPicture p =
                packer.pack(planes.y.data(), planes.y_stride, planes.u.data(), planes.v.data(),
                            planes.chroma_stride, planes.w, planes.h);
            SCOPED_TRACE(testing::Message() << planes.w << "x" << planes.h << " picture " << i);
            ASSERT_EQ(p.data.size(), i420_size(planes.w, planes.h));
            ASSERT_TRUE(std::equal(want.begin(), want.end(), p.data.data()));

            EXPECT_NE(p.changes.number, 0u);
            EXPECT_NE(p.changes.number, before_number);
            for (size_t k = 0; k < p.changes.rows.size(); ++k) {
                EXPECT_LT(p.changes.rows[k].top, p.changes.rows[k].bottom);
                if (k > 0) {
                    EXPECT_LT(p.changes.rows[k - 1].bottom, p.changes.rows[k].top);
                }
            }
            if (before.empty()) {
                // The first picture of a size counts from none: every row changed.
                EXPECT_EQ(p.changes.since, 0u);
                EXPECT_TRUE(p.changes.changed(p.changes.since, 0, planes.h));
            } else {
                EXPECT_EQ(p.changes.since, before_number);
                const std::vector<bool> differ = rows_that_differ(before, want, planes.w, planes.h);
                for (uint32_t r = 0; r < planes.h; ++r)
                    EXPECT_EQ(p.changes.changed(before_number, r, r + 1), differ[r]) << "row " << r;
                EXPECT_TRUE(p.changes.changed(before_number + 1000, 0, 1));
            }
            before = want;
            before_number = p.changes.number;

            held.push_back(std::move(p.data));
            while (held.size() > 1 + rng() % 6) held.erase(held.begin() + rng() % held.size());
            // Now and then a quiet moment, in which the buffers let go catch up.
            if (rng() % 3 == 0) packer.catch_up();
        }
    }
}

}  // namespace
}  // namespace vz::codec
