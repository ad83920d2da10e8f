/*
 * Checks the BGRA and I420 conversions against slow, plainly written reference functions, byte for
 * byte. Solid pictures with hand-computed values pin the formulas, and random pictures of awkward
 * sizes then compare the kernels with the references, with and without row padding. Further tests
 * take the one-pass result as the truth and demand the same bytes from conversion in parts and
 * from conversion of a changed band. The random generators have fixed seeds, so a failure repeats
 * with the same pixels.
 */
#include "codec/convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vz::codec {
namespace {

// Held in r, g, b order, while the pictures store b, g, r, alpha; solid_bgra does the reordering.
struct Rgb {
    uint8_t r, g, b;
};

// The stride must be at least w * 4, or the last row would be written past the end. Bytes after
// each row keep the pad value, so a conversion that reads them gives a different result.
std::vector<uint8_t> solid_bgra(uint32_t w, uint32_t h, uint32_t stride, Rgb c,
                                uint8_t pad = 0xEE) {
    std::vector<uint8_t> v(static_cast<size_t>(stride) * h, pad);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &v[y * stride + x * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 0x5A;  // alpha is ignored
        }
    return v;
}

// The formulas, written out plainly, as the oracle for the fast kernels.
std::vector<uint8_t> reference_i420(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h,
                                    uint32_t stride) {
    // Halving drops an odd last column or row from the chroma: 3x3 has one sample per chroma
    // plane, 11 bytes in all. A picture one pixel wide or high has no chroma.
    uint32_t cw = w / 2, ch = h / 2;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h + 2 * cw * ch);
    auto px = [&](uint32_t x, uint32_t y, int c) {
        return static_cast<int>(bgra[y * stride + x * 4 + c]);
    };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            out[y * w + x] = static_cast<uint8_t>(
                ((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0) + 128) >> 8) + 16);
    for (uint32_t j = 0; j < ch; ++j)
        for (uint32_t i = 0; i < cw; ++i) {
            // The sums are indexed like the pixel bytes: 0 is blue, 1 green, 2 red.
            int s[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    for (int c = 0; c < 3; ++c) s[c] += px(2 * i + dx, 2 * j + dy, c);
            int b = s[0] >> 2, g = s[1] >> 2, r = s[2] >> 2;
            // The sum can be negative, and the shift rounds down, not towards zero. For red, (-38
            // * 255 + 128) >> 8 is -38 and U is 90; a division by 256 would give -37 and 91.
            out[w * h + j * cw + i] =
                static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            out[w * h + cw * ch + j * cw + i] =
                static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    return out;
}

std::vector<uint8_t> reference_bgra(const std::vector<uint8_t>& yuv, uint32_t w, uint32_t h) {
    uint32_t cw = w / 2, ch = h / 2;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // 128 is neutral chroma, so a picture too small to have chroma samples decodes as
            // grey.
            int Y = yuv[y * w + x], U = 128, V = 128;
            if (cw && ch) {
                // The last column or row of an odd size has no sample of its own and borrows its
                // neighbour's. At width 3 there is one sample per row, and x = 2 gives min(1, 0) =
                // 0.
                uint32_t i = std::min(x >> 1, cw - 1), j = std::min(y >> 1, ch - 1);
                U = yuv[w * h + j * cw + i];
                V = yuv[w * h + cw * ch + j * cw + i];
            }
            // Luma below 16 makes c negative and luma above 235 takes it past white, so the clamp
            // is needed even with neutral chroma: Y = 255 gives 278 before clamping, Y = 0 gives
            // -19.
            int d = U - 128, e = V - 128, c = 298 * (Y - 16);
            uint8_t* p = &out[(y * w + x) * 4];
            p[0] = clamp((c + 516 * d + 128) >> 8);
            p[1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
            p[2] = clamp((c + 409 * e + 128) >> 8);
            p[3] = 255;
        }
    return out;
}

// White shows the rounding: (220 * 255 + 128) >> 8 is 219, plus 16 is 235. The planes of a 4x4
// picture start at 0 for Y, 16 for U and 20 for V.
TEST(BgraToI420, KnownColours) {
    struct Case {
        const char* name;
        Rgb colour;
        uint8_t y, u, v;
    } cases[] = {
        {"white", {255, 255, 255}, 235, 128, 128},
        {"black", {0, 0, 0}, 16, 128, 128},
        {"red", {255, 0, 0}, 82, 90, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bgra = solid_bgra(4, 4, 16, c.colour);
        auto out = bgra_to_i420(bgra, 4, 4, 16);
        ASSERT_EQ(out.size(), 16u + 2 * 4);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out.data()[i], c.y);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out.data()[16 + i], c.u);
            EXPECT_EQ(out.data()[20 + i], c.v);
        }
    }
}

TEST(BgraToI420, ChromaMeanIsTruncated) {
    // Red values 1, 1, 1, 0: the mean is 0, so the block converts as black.
    std::vector<uint8_t> bgra(16, 0);
    // Bytes 2, 6 and 10 are the red of the first three pixels; the sum of 3 shifted right by 2 is
    // 0.
    bgra[2] = bgra[6] = bgra[10] = 1;
    auto out = bgra_to_i420(bgra, 2, 2, 8);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out.data()[4], 128);  // U of black
    EXPECT_EQ(out.data()[5], 128);  // V of black
}

TEST(BgraToI420, OddSizeUsesLastColumnAndRowForLumaOnly) {
    // 3x3: the third column and row are white, the rest black; chroma sees only black.
    std::vector<uint8_t> bgra(3 * 12, 0);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 3; ++x)
            if (x == 2 || y == 2) std::fill_n(&bgra[y * 12 + x * 4], 3, 255);
    auto out = bgra_to_i420(bgra, 3, 3, 12);
    ASSERT_EQ(out.size(), 11u);
    // Nine luma bytes come first: 0 is the black corner, 2 the white end of the top row and 8 the
    // white bottom corner. U and V follow with one byte each.
    EXPECT_EQ(out.data()[0], 16);
    EXPECT_EQ(out.data()[2], 235);
    EXPECT_EQ(out.data()[8], 235);
    EXPECT_EQ(out.data()[9], 128);
    EXPECT_EQ(out.data()[10], 128);
}

TEST(BgraToI420, StridePaddingIsIgnored) {
    auto tight = solid_bgra(6, 4, 24, {10, 200, 30});
    // Each row carries 16 padding bytes of 0xFF here, which must not show in the packed output.
    auto padded = solid_bgra(6, 4, 40, {10, 200, 30}, 0xFF);
    auto a = bgra_to_i420(tight, 6, 4, 24);
    auto b = bgra_to_i420(padded, 6, 4, 40);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.size(), b.data()));
}

TEST(Conversions, EmptyAndShortInputs) {
    // 64 bytes are enough for a 4x4 BGRA picture, so the sizes below fail by their own numbers:
    // 4x5 at stride 16 needs 80.
    std::vector<uint8_t> some(64, 0);
    EXPECT_TRUE(bgra_to_i420(some, 0, 5, 0).empty());
    EXPECT_TRUE(bgra_to_i420(some, 5, 0, 20).empty());
    EXPECT_TRUE(i420_to_bgra(some, 0, 3).empty());
    EXPECT_TRUE(i420_to_bgra(some, 3, 0).empty());
    // Too short for the picture, or a stride below a row: refused instead of read past the end.
    EXPECT_TRUE(bgra_to_i420(some, 4, 5, 16).empty());
    // The buffer is large enough here, but a row of 4 pixels takes 16 bytes, more than the stride
    // of 8.
    EXPECT_TRUE(bgra_to_i420(some, 4, 2, 8).empty());
    // 8x8 needs 64 luma bytes and twice 16 of chroma, 96 in all.
    EXPECT_TRUE(i420_to_bgra(some, 8, 8).empty());
}

TEST(I420ToBgra, KnownValues) {
    struct Case {
        uint8_t y;
        uint8_t b, g, r;
    } cases[] = {{235, 255, 255, 255}, {16, 0, 0, 0}, {255, 255, 255, 255}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.y));
        // Four equal lumas and one neutral sample each of U and V, so the output depends on luma
        // alone.
        std::vector<uint8_t> yuv = {c.y, c.y, c.y, c.y, 128, 128};
        auto out = i420_to_bgra(yuv, 2, 2);
        ASSERT_EQ(out.size(), 16u);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(out.data()[p * 4 + 0], c.b);
            EXPECT_EQ(out.data()[p * 4 + 1], c.g);
            EXPECT_EQ(out.data()[p * 4 + 2], c.r);
            EXPECT_EQ(out.data()[p * 4 + 3], 255);
        }
    }
}

// BGRA bytes as RGBA (or back).
std::vector<uint8_t> swap_red_blue(std::vector<uint8_t> pixels) {
    // The pixels are taken by value, so the caller's picture stays as it was and can be compared
    // again.
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

// Random pictures of many sizes (odd ones and ones wider than a vector) against the plain formulas.
TEST(Conversions, MatchFormulasOnRandomPictures) {
    std::mt19937 rng(7);
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},   {1, 7},  {7, 1},    {2, 2},    {3, 3},
                                                   {5, 4},   {17, 3}, {47, 5},   {1921, 9}, {4, 5},
                                                   {33, 17}, {64, 2}, {129, 65}, {640, 3}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        // The padding varies with the width: none at 33, 4 bytes at 640, 8 at 47. It is filled
        // with random bytes too, so reading it would show.
        const uint32_t stride = w * 4 + (w % 3) * 4;
        std::vector<uint8_t> bgra(static_cast<size_t>(stride) * h);
        for (auto& b : bgra) b = static_cast<uint8_t>(rng());
        auto yuv = bgra_to_i420(bgra, w, h, stride);
        auto want = reference_i420(bgra, w, h, stride);
        ASSERT_EQ(yuv.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), yuv.data()));

        // These planes are random instead of converted from a picture, so they hold combinations
        // that no BGRA input yields and drive the clamping at both ends.
        std::vector<uint8_t> planes(i420_size(w, h));
        for (auto& b : planes) b = static_cast<uint8_t>(rng());
        auto back = i420_to_bgra(planes, w, h);
        auto want_back = reference_bgra(planes, w, h);
        ASSERT_EQ(back.size(), want_back.size());
        EXPECT_TRUE(std::equal(want_back.begin(), want_back.end(), back.data()));

        // The same planes with padded rows, as a decoder hands them out.
        const uint32_t cw = w / 2, ch = h / 2;
        // Luma and chroma get different padding, so mixing up the two strides would be noticed.
        const size_t ys = w + 13, cs = cw + 7;
        // The extra byte keeps the chroma vectors from being empty when the height is 1 and ch is
        // 0, so data() points at real storage.
        std::vector<uint8_t> py(ys * h, 0xEE), pu(cs * ch + 1, 0xEE), pv(cs * ch + 1, 0xEE);
        for (uint32_t r = 0; r < h; ++r)
            std::copy_n(planes.data() + size_t(r) * w, w, py.data() + r * ys);
        for (uint32_t r = 0; r < ch; ++r) {
            // U starts after the w * h luma bytes, and V another cw * ch bytes further on.
            std::copy_n(planes.data() + size_t(w) * h + size_t(r) * cw, cw, pu.data() + r * cs);
            std::copy_n(planes.data() + size_t(w) * h + size_t(cw) * ch + size_t(r) * cw, cw,
                        pv.data() + r * cs);
        }
        std::vector<uint8_t> padded_back(size_t(w) * h * 4);
        i420_planes_to_bgra_into(py.data(), ys, pu.data(), pv.data(), cs, w, h, padded_back.data());
        EXPECT_TRUE(std::equal(want_back.begin(), want_back.end(), padded_back.begin()));
        // As RGBA: the same pixels with red and blue in each other's place.
        std::vector<uint8_t> rgba(size_t(w) * h * 4);
        i420_planes_to_rgba_into(py.data(), ys, pu.data(), pv.data(), cs, w, h, rgba.data());
        EXPECT_EQ(rgba, swap_red_blue(want_back));
    }
}

TEST(Conversions, RoundTripStaysClose) {
    // By the formulas this colour becomes Y 123, U 91, V 175 and comes back as red 200, green 101,
    // blue 50. In a solid picture the chroma averaging loses nothing, so what remains is rounding.
    auto bgra = solid_bgra(16, 16, 64, {200, 100, 50});
    auto yuv = bgra_to_i420(bgra, 16, 16, 64);
    auto back = i420_to_bgra(yuv.span(), 16, 16);
    ASSERT_EQ(back.size(), 16u * 16 * 4);
    EXPECT_NEAR(back.data()[0], 50, 3);
    EXPECT_NEAR(back.data()[1], 100, 3);
    EXPECT_NEAR(back.data()[2], 200, 3);
}

// Converting in parts at once gives the bytes of the one-pass conversion, for even and odd sizes
// and part edges that fall anywhere.
TEST(Conversions, PartsGiveTheOnePassResult) {
    RowWorkers workers(3);
    std::mt19937 rng(42);
    const std::pair<uint32_t, uint32_t> sizes[] = {
        {1920, 1080}, {1921, 1081}, {100, 65}, {64, 63}, {33, 200}};
    for (auto [w, h] : sizes) {
        const uint32_t stride = w * 4 + 8;  // padded rows
        std::vector<uint8_t> bgra(size_t(stride) * h);
        for (auto& b : bgra) b = static_cast<uint8_t>(rng());
        // Both start zeroed, so rows that a part failed to write would be left as zeros and differ
        // from the one-pass result.
        std::vector<uint8_t> one(i420_size(w, h)), parts(i420_size(w, h));
        bgra_to_i420_into(bgra.data(), w, h, stride, one.data());
        bgra_to_i420_into(bgra.data(), w, h, stride, parts.data(), &workers);
        EXPECT_EQ(one, parts) << w << "x" << h;

        const uint32_t cw = w / 2, ch = h / 2;
        const size_t y_stride = w + 32, uv_stride = cw + 16;
        std::vector<uint8_t> y(y_stride * h), u(uv_stride * ch), v(uv_stride * ch);
        // The whole planes are filled, row padding included, so a part that starts at a wrong
        // offset picks up different bytes.
        for (auto* plane : {&y, &u, &v})
            for (auto& b : *plane) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> a(size_t(w) * h * 4), b(size_t(w) * h * 4);
        i420_planes_to_bgra_into(y.data(), y_stride, u.data(), v.data(), uv_stride, w, h, a.data());
        i420_planes_to_bgra_into(y.data(), y_stride, u.data(), v.data(), uv_stride, w, h, b.data(),
                                 &workers);
        EXPECT_EQ(a, b) << w << "x" << h;
        // b still holds the BGRA result and is overwritten in full; a pixel left over from it
        // would keep its red and blue unswapped.
        i420_planes_to_rgba_into(y.data(), y_stride, u.data(), v.data(), uv_stride, w, h, b.data(),
                                 &workers);
        EXPECT_EQ(swap_red_blue(a), b) << w << "x" << h << " as RGBA";
    }
}

// The workers are sized once, at the first picture of 720p or more, and kept for every picture
// after it, small or large; before it there are none.
TEST(Conversions, PictureWorkersAreSizedAtTheFirstLargePicture) {
    // Being static, the counter can be used by the lambda without a capture. It is set to 0
    // separately because the initialiser runs once per process, while the test may be repeated in
    // it.
    static int asked = 0;
    asked = 0;
    auto three = [](uint32_t, uint32_t) -> unsigned { return ++asked, 3u; };
    PictureWorkers workers(three);
    // One row short of 720p: no workers come back, and the callback is not even asked for a count.
    EXPECT_EQ(workers.get(1280, 719), nullptr);
    EXPECT_EQ(asked, 0);
    RowWorkers* made = workers.get(1280, 720);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->width(), 3u);
    // The same pointer shows that the workers were kept and not rebuilt for another size.
    EXPECT_EQ(workers.get(640, 480), made);
    EXPECT_EQ(workers.get(3840, 2160), made);
    EXPECT_EQ(asked, 1);

    // An answer of 1 yields no workers at all, on the first large picture and on the next, so
    // callers must accept a null pointer. The conversions take null as one pass.
    PictureWorkers alone([](uint32_t, uint32_t) -> unsigned { return 1u; });
    EXPECT_EQ(alone.get(1920, 1080), nullptr);
    EXPECT_EQ(alone.get(1920, 1080), nullptr);
}

// Converting only the rows that changed over the I420 of the picture before gives the I420 of the
// whole new picture, for bands of every parity, at the edges and in parts at once.
TEST(Conversions, ABandOverThePictureBeforeGivesTheWholeConversion) {
    RowWorkers workers(3);
    std::mt19937 rng(7);
    constexpr uint32_t all = UINT32_MAX;
    struct Case {
        uint32_t w, h, first, last, left = 0, right = all;
    };
    // Rows and columns are half-open ranges. Odd edges cut through 2x2 chroma blocks: a band from
    // row 3 shares its first chroma row with row 2, which did not change but must still enter the
    // mean. Row 64 and column 100 of the 101x65 picture have luma only.
    const Case cases[] = {
        {1920, 1080, 412, 668},   {1920, 1080, 0, 1},        {1920, 1080, 1079, 1080},
        {1920, 1080, 0, 1080},    {101, 65, 3, 8},           {101, 65, 63, 65},
        {64, 63, 61, 63},         {64, 63, 10, 11},          {1920, 1080, 412, 668, 811, 1111},
        {1920, 1080, 5, 6, 0, 1}, {101, 65, 3, 8, 3, 50},    {101, 65, 63, 65, 90, 101},
        {64, 63, 10, 11, 63, 64}, {101, 65, 0, 65, 100, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " rows " << c.first << " to "
                                        << c.last << ", columns " << c.left << " to " << c.right);
        const uint32_t stride = c.w * 4 + 8;
        std::vector<uint8_t> before(size_t(stride) * c.h);
        for (auto& b : before) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> after = before;
        // The new bytes stay inside the band, so everything outside it is equal in both pictures;
        // that is the condition under which converting the band alone can be enough. The right
        // edge is cut to the width before it is scaled to bytes.
        for (uint32_t y = c.first; y < c.last; ++y)
            for (uint32_t x = c.left * 4; x < std::min(c.w, c.right) * 4; ++x)
                after[size_t(y) * stride + x] = static_cast<uint8_t>(rng());
        std::vector<uint8_t> whole(i420_size(c.w, c.h));
        bgra_to_i420_into(after.data(), c.w, c.h, stride, whole.data());
        // The cast gives both list elements one type, without which the loop's list could not be
        // deduced.
        for (RowWorkers* with : {static_cast<RowWorkers*>(nullptr), &workers}) {
            std::vector<uint8_t> band(i420_size(c.w, c.h));
            // The band is written over the finished I420 of the earlier picture, and a fresh one
            // is made for each pass so that the second cannot profit from the first.
            bgra_to_i420_into(before.data(), c.w, c.h, stride, band.data());
            bgra_band_to_i420_into(after.data(), c.w, c.h, stride, c.first, c.last, band.data(),
                                   with, c.left, c.right);
            EXPECT_EQ(band, whole) << (with ? "in parts" : "in one pass");
        }
    }
}

}  // namespace
}  // namespace vz::codec
