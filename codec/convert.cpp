#include "codec/convert.hpp"

#include <algorithm>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VZ_HAVE_AVX2_KERNELS 1
#endif

// Plain row kernels (any processor) and AVX2 kernels for the bulk of each row, chosen at run time.
// Both compute exactly the same integers.
#define VZ_KERNEL

namespace vz::codec {
namespace {

using u32u = uint32_t __attribute__((may_alias, aligned(1)));

VZ_KERNEL void luma_row(const uint8_t* __restrict src, uint8_t* __restrict dst, uint32_t width) {
    const auto* p = reinterpret_cast<const u32u*>(src);
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t v = p[x];
        int32_t b = static_cast<int32_t>(v & 0xFF);
        int32_t g = static_cast<int32_t>((v >> 8) & 0xFF);
        int32_t r = static_cast<int32_t>((v >> 16) & 0xFF);
        dst[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
}

// One row of U and V from two BGRA rows; `blocks` = floor(width / 2).
VZ_KERNEL void chroma_row(const uint8_t* __restrict row0, const uint8_t* __restrict row1,
                          uint8_t* __restrict u, uint8_t* __restrict v, uint32_t blocks) {
    const auto* a = reinterpret_cast<const u32u*>(row0);
    const auto* b = reinterpret_cast<const u32u*>(row1);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t p0 = a[2 * i], p1 = a[2 * i + 1], p2 = b[2 * i], p3 = b[2 * i + 1];
        // Blue and red (and green and alpha) summed side by side in 16-bit halves: four bytes
        // add up to at most 1020, so the halves never carry into each other.
        uint32_t br = (p0 & 0xFF00FF) + (p1 & 0xFF00FF) + (p2 & 0xFF00FF) + (p3 & 0xFF00FF);
        uint32_t ga = ((p0 >> 8) & 0xFF00FF) + ((p1 >> 8) & 0xFF00FF) + ((p2 >> 8) & 0xFF00FF) +
                      ((p3 >> 8) & 0xFF00FF);
        int32_t mb = static_cast<int32_t>((br & 0xFFFF) >> 2);
        int32_t mr = static_cast<int32_t>((br >> 16) >> 2);
        int32_t mg = static_cast<int32_t>((ga & 0xFFFF) >> 2);
        u[i] = static_cast<uint8_t>(((-38 * mr - 74 * mg + 112 * mb + 128) >> 8) + 128);
        v[i] = static_cast<uint8_t>(((112 * mr - 94 * mg - 18 * mb + 128) >> 8) + 128);
    }
}

// Chroma terms of one chroma row, one entry per pixel column (each sample serves two columns).
VZ_KERNEL void chroma_terms(const uint8_t* __restrict u, const uint8_t* __restrict v,
                            int32_t* __restrict rt, int32_t* __restrict gt, int32_t* __restrict bt,
                            uint32_t blocks) {
    for (uint32_t i = 0; i < blocks; ++i) {
        int32_t d = static_cast<int32_t>(u[i]) - 128;
        int32_t e = static_cast<int32_t>(v[i]) - 128;
        int32_t r = 409 * e + 128, g = -100 * d - 208 * e + 128, b = 516 * d + 128;
        rt[2 * i] = r;
        rt[2 * i + 1] = r;
        gt[2 * i] = g;
        gt[2 * i + 1] = g;
        bt[2 * i] = b;
        bt[2 * i + 1] = b;
    }
}

VZ_KERNEL void bgra_row(const uint8_t* __restrict y, const int32_t* __restrict rt,
                        const int32_t* __restrict gt, const int32_t* __restrict bt,
                        uint8_t* __restrict dst, uint32_t width) {
    auto* out = reinterpret_cast<u32u*>(dst);
    for (uint32_t x = 0; x < width; ++x) {
        int32_t c = 298 * (static_cast<int32_t>(y[x]) - 16);
        int32_t r = std::clamp((c + rt[x]) >> 8, 0, 255);
        int32_t g = std::clamp((c + gt[x]) >> 8, 0, 255);
        int32_t b = std::clamp((c + bt[x]) >> 8, 0, 255);
        out[x] = static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 |
                 static_cast<uint32_t>(r) << 16 | 0xFF000000u;
    }
}

#if VZ_HAVE_AVX2_KERNELS
#define VZ_AVX2 __attribute__((target("avx2")))

// Luma of eight pixels as int32.
VZ_AVX2 inline __m256i luma8(const uint8_t* p, __m256i zero, __m256i coef, __m256i bias) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), coef);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), coef);
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), bias), 8);
}

// Truncated means of four 2x2 blocks (8 pixels of each row): lane 0 blocks 0 and 1, lane 1
// blocks 2 and 3, each as 16-bit B, G, R, A.
VZ_AVX2 inline __m256i block_means(const uint8_t* a, const uint8_t* b, __m256i zero) {
    __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(va, zero), _mm256_unpacklo_epi8(vb, zero));
    __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(va, zero), _mm256_unpackhi_epi8(vb, zero));
    lo = _mm256_add_epi16(lo, _mm256_bsrli_epi128(lo, 8));
    hi = _mm256_add_epi16(hi, _mm256_bsrli_epi128(hi, 8));
    return _mm256_srli_epi16(_mm256_unpacklo_epi64(lo, hi), 2);
}

// Eight blocks of U (or V) as int32: lane 0 blocks 0, 1, 4, 5; lane 1 blocks 2, 3, 6, 7.
VZ_AVX2 inline __m256i chroma8(__m256i m0, __m256i m1, __m256i c, __m256i round) {
    __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(m0, c), _mm256_madd_epi16(m1, c));
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(s, round), 8), round);
}

// Luma of 32 pixels per step; returns how many pixels it did.
VZ_AVX2 uint32_t luma_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i coef =
        _mm256_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0, 25, 129, 66, 0, 25, 129, 66, 0);
    const __m256i bias = _mm256_set1_epi32(0x1080);  // 128 + (16 << 8)
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const uint8_t* p = src + static_cast<size_t>(x) * 4;
        __m256i w0 =
            _mm256_packs_epi32(luma8(p, zero, coef, bias), luma8(p + 32, zero, coef, bias));
        __m256i w1 =
            _mm256_packs_epi32(luma8(p + 64, zero, coef, bias), luma8(p + 96, zero, coef, bias));
        __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w0, w1), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), bytes);
    }
    return x;
}

// U and V of 16 blocks (32 pixels of two rows) per step; returns how many blocks it did.
VZ_AVX2 uint32_t chroma_row_avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v,
                                 uint32_t blocks) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i cu =
        _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
    const __m256i cv =
        _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
    const __m256i round = _mm256_set1_epi32(128);
    const __m256i words = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                           0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    uint32_t i = 0;
    for (; i + 16 <= blocks; i += 16) {
        const size_t off = static_cast<size_t>(i) * 8;
        __m256i m0 = block_means(row0 + off, row1 + off, zero);
        __m256i m1 = block_means(row0 + off + 32, row1 + off + 32, zero);
        __m256i m2 = block_means(row0 + off + 64, row1 + off + 64, zero);
        __m256i m3 = block_means(row0 + off + 96, row1 + off + 96, zero);
        __m256i uw = _mm256_packs_epi32(chroma8(m0, m1, cu, round), chroma8(m2, m3, cu, round));
        __m256i vw = _mm256_packs_epi32(chroma8(m0, m1, cv, round), chroma8(m2, m3, cv, round));
        // Bytes per lane: U pairs (0,1) (4,5) (8,9) (12,13) then V; lane 1 the pairs in between.
        __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(uw, vw), 0xD8);
        uv = _mm256_shuffle_epi8(uv, words);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), _mm256_extracti128_si256(uv, 1));
    }
    return i;
}

// BGRA of 16 pixels per step for one or two luma rows that share a chroma row; returns how many
// pixels it did. With `rgba`, red and blue trade places: the same pixels as RGBA.
VZ_AVX2 uint32_t bgra_rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                const uint8_t* v, uint8_t* out0, uint8_t* out1, uint32_t width,
                                bool rgba) {
    const __m256i k16 = _mm256_set1_epi32(16);
    const __m256i k128 = _mm256_set1_epi32(128);
    const __m256i ky = _mm256_set1_epi32(298);  // madd: low word x 298, high word x 0
    const __m256i red = _mm256_set1_epi32(409 << 16), blue = _mm256_set1_epi32(516);
    // What goes to byte 2 of each pixel and what to byte 0.
    const __m256i kr = rgba ? blue : red;
    const __m256i kg = _mm256_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(-208) << 16) | (static_cast<uint32_t>(-100) & 0xFFFF)));
    const __m256i kb = rgba ? red : blue;
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256i alpha = _mm256_set1_epi16(255);
    const __m256i pairs = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                           0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i uu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
        __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
        uu = _mm_unpacklo_epi8(uu, uu);  // each sample serves two columns
        vv = _mm_unpacklo_epi8(vv, vv);
        __m256i rt[2], gt[2], bt[2];
        for (int h = 0; h < 2; ++h) {
            __m256i d =
                _mm256_sub_epi32(_mm256_cvtepu8_epi32(h ? _mm_srli_si128(uu, 8) : uu), k128);
            __m256i e =
                _mm256_sub_epi32(_mm256_cvtepu8_epi32(h ? _mm_srli_si128(vv, 8) : vv), k128);
            __m256i de = _mm256_or_si256(_mm256_and_si256(d, low), _mm256_slli_epi32(e, 16));
            rt[h] = _mm256_add_epi32(_mm256_madd_epi16(de, kr), k128);
            gt[h] = _mm256_add_epi32(_mm256_madd_epi16(de, kg), k128);
            bt[h] = _mm256_add_epi32(_mm256_madd_epi16(de, kb), k128);
        }
        for (int row = 0; row < 2; ++row) {
            const uint8_t* yr = row ? y1 : y0;
            uint8_t* out = row ? out1 : out0;
            if (!yr) break;
            __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + x));
            __m256i c0 = _mm256_madd_epi16(_mm256_sub_epi32(_mm256_cvtepu8_epi32(yy), k16), ky);
            __m256i c1 = _mm256_madd_epi16(
                _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(yy, 8)), k16), ky);
            __m256i r = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(c0, rt[0]), 8),
                                           _mm256_srai_epi32(_mm256_add_epi32(c1, rt[1]), 8));
            __m256i g = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(c0, gt[0]), 8),
                                           _mm256_srai_epi32(_mm256_add_epi32(c1, gt[1]), 8));
            __m256i b = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(c0, bt[0]), 8),
                                           _mm256_srai_epi32(_mm256_add_epi32(c1, bt[1]), 8));
            // Per lane: pixels 0-3 and 8-11 (lane 0) or 4-7 and 12-15 (lane 1), clamped to bytes.
            __m256i bg = _mm256_shuffle_epi8(_mm256_packus_epi16(b, g), pairs);
            __m256i ra = _mm256_shuffle_epi8(_mm256_packus_epi16(r, alpha), pairs);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(x) * 4),
                                _mm256_unpacklo_epi16(bg, ra));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(x) * 4 + 32),
                                _mm256_unpackhi_epi16(bg, ra));
        }
    }
    return x;
}

bool use_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#else
bool use_avx2() {
    return false;
}
uint32_t luma_row_avx2(const uint8_t*, uint8_t*, uint32_t) {
    return 0;
}
uint32_t chroma_row_avx2(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint32_t) {
    return 0;
}
uint32_t bgra_rows_avx2(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*,
                        uint8_t*, uint32_t, bool) {
    return 0;
}
#endif

void luma(const uint8_t* src, uint8_t* dst, uint32_t width) {
    uint32_t done = use_avx2() ? luma_row_avx2(src, dst, width) : 0;
    luma_row(src + static_cast<size_t>(done) * 4, dst + done, width - done);
}

void chroma(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, uint32_t blocks) {
    uint32_t done = use_avx2() ? chroma_row_avx2(row0, row1, u, v, blocks) : 0;
    chroma_row(row0 + static_cast<size_t>(done) * 8, row1 + static_cast<size_t>(done) * 8, u + done,
               v + done, blocks - done);
}

}  // namespace

size_t i420_size(uint32_t width, uint32_t height) {
    return static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
}

namespace {

// Rows [first, last) of a picture (first even) into its I420 planes.
// Columns [left, right) of the rows: `left` even, `right` even or the width.
void bgra_rows_to_i420(const uint8_t* bgra, uint32_t width, uint32_t first, uint32_t last,
                       uint32_t stride, uint8_t* yp, uint8_t* up, uint8_t* vp, uint32_t left,
                       uint32_t right) {
    const uint32_t cw = width / 2;
    const uint32_t n = right - left, c0 = left / 2, cn = right / 2 - c0;
    // Row pairs, so the two rows are still in cache when their chroma row is made.
    for (uint32_t y = first; y < last; ++y) {
        const uint8_t* row = bgra + static_cast<size_t>(y) * stride + size_t(left) * 4;
        luma(row, yp + static_cast<size_t>(y) * width + left, n);
        if ((y & 1) == 1) {
            const uint32_t j = y / 2;
            chroma(row - stride, row, up + static_cast<size_t>(j) * cw + c0,
                   vp + static_cast<size_t>(j) * cw + c0, cn);
        }
    }
}
void bgra_rows_to_i420(const uint8_t* bgra, uint32_t width, uint32_t first, uint32_t last,
                       uint32_t stride, uint8_t* yp, uint8_t* up, uint8_t* vp) {
    bgra_rows_to_i420(bgra, width, first, last, stride, yp, up, vp, 0, width);
}

// Parts of a picture this tall are converted at once, one per worker.
size_t parts_for(const RowWorkers* workers, uint32_t height) {
    if (!workers || height < 64) return 1;
    return std::min<size_t>(workers->width(), height / 16);
}

}  // namespace

void bgra_to_i420_into(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride,
                       uint8_t* i420, RowWorkers* workers) {
    const uint32_t cw = width / 2, ch = height / 2;
    uint8_t* yp = i420;
    uint8_t* up = yp + static_cast<size_t>(width) * height;
    uint8_t* vp = up + static_cast<size_t>(cw) * ch;
    const size_t parts = parts_for(workers, height);
    if (parts <= 1) return bgra_rows_to_i420(bgra, width, 0, height, stride, yp, up, vp);
    workers->run(parts, [&](size_t k) {
        auto [first, last] = row_part(height, k, parts);
        bgra_rows_to_i420(bgra, width, first, last, stride, yp, up, vp);
    });
}

void bgra_band_to_i420_into(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride,
                            uint32_t first, uint32_t last, uint8_t* i420, RowWorkers* workers,
                            uint32_t left, uint32_t right) {
    // Whole row pairs and column pairs, so every chroma sample of the band is made from its four
    // pixels.
    first = std::min(first, height) & ~1u;
    last = std::min(height, last + (last & 1u));
    left = std::min(left, width) & ~1u;
    right = std::min(right, width);
    right = std::min(width, right + (right & 1u));
    if (last <= first || right <= left) return;
    const uint32_t cw = width / 2, ch = height / 2;
    uint8_t* yp = i420;
    uint8_t* up = yp + static_cast<size_t>(width) * height;
    uint8_t* vp = up + static_cast<size_t>(cw) * ch;
    const uint32_t rows = last - first;
    // A narrow band is not worth waking the workers for.
    const size_t parts =
        uint64_t(rows) * (right - left) < 256 * 1024 ? 1 : parts_for(workers, rows);
    if (parts <= 1)
        return bgra_rows_to_i420(bgra, width, first, last, stride, yp, up, vp, left, right);
    workers->run(parts, [&](size_t k) {
        auto [a, b] = row_part(rows, k, parts);
        bgra_rows_to_i420(bgra, width, first + a, first + b, stride, yp, up, vp, left, right);
    });
}

void i420_to_bgra_into(const uint8_t* i420, uint32_t width, uint32_t height, uint8_t* bgra) {
    const uint32_t cw = width / 2, ch = height / 2;
    const uint8_t* yp = i420;
    const uint8_t* up = yp + static_cast<size_t>(width) * height;
    const uint8_t* vp = up + static_cast<size_t>(cw) * ch;
    i420_planes_to_bgra_into(yp, width, up, vp, cw, width, height, bgra);
}

namespace {

// I420 planes into BGRA, or with `rgba` into RGBA: the same pixels, red and blue in each other's
// place.
void i420_planes_to_packed(const uint8_t* yp, size_t y_stride, const uint8_t* up, const uint8_t* vp,
                           size_t uv_stride, uint32_t width, uint32_t height, uint8_t* bgra,
                           RowWorkers* workers, bool rgba, size_t out_stride) {
    const size_t parts = parts_for(workers, height);
    if (parts > 1) {
        // Each part starts at an even row, with its own chroma rows, and is at least two rows
        // high, so it converts as a picture of its own.
        workers->run(parts, [&](size_t k) {
            auto [first, last] = row_part(height, k, parts);
            const size_t c = first / 2;
            i420_planes_to_packed(yp + first * y_stride, y_stride, up + c * uv_stride,
                                  vp + c * uv_stride, uv_stride, width, last - first,
                                  bgra + size_t(first) * out_stride, nullptr, rgba, out_stride);
        });
        return;
    }
    const uint32_t cw = width / 2, ch = height / 2;
    thread_local std::vector<int32_t> terms;
    terms.resize(static_cast<size_t>(width) * 3);
    int32_t* rt = terms.data();
    int32_t* gt = rt + width;
    int32_t* bt = gt + width;
    const bool has_chroma = cw != 0 && ch != 0;
    if (!has_chroma) {
        // No chroma sample at all: neutral chroma.
        std::fill(rt, rt + width, 128);
        std::fill(gt, gt + width, 128);
        std::fill(bt, bt + width, 128);
    }
    const size_t row_bytes = out_stride;
    for (uint32_t y = 0; y < height; y += 2) {
        const bool pair = y + 1 < height;
        const uint8_t* y0 = yp + static_cast<size_t>(y) * y_stride;
        const uint8_t* y1 = pair ? y0 + y_stride : nullptr;
        uint8_t* out0 = bgra + static_cast<size_t>(y) * row_bytes;
        uint8_t* out1 = pair ? out0 + row_bytes : nullptr;
        uint32_t done = 0;
        if (has_chroma) {
            // The last row of an odd height takes the chroma row above it.
            const uint32_t j = std::min(y >> 1, ch - 1);
            const uint8_t* u = up + static_cast<size_t>(j) * uv_stride;
            const uint8_t* v = vp + static_cast<size_t>(j) * uv_stride;
            if (use_avx2()) done = bgra_rows_avx2(y0, y1, u, v, out0, out1, width, rgba);
            const uint32_t rest = width - done;  // even, unless the width is odd
            chroma_terms(u + done / 2, v + done / 2, rt, gt, bt, rest / 2);
            if (rest & 1) {
                // The last column of an odd width takes the last chroma sample of the row.
                int32_t d = static_cast<int32_t>(u[cw - 1]) - 128,
                        e = static_cast<int32_t>(v[cw - 1]) - 128;
                rt[rest - 1] = 409 * e + 128;
                gt[rest - 1] = -100 * d - 208 * e + 128;
                bt[rest - 1] = 516 * d + 128;
            }
        }
        const uint32_t rest = width - done;
        // The term of byte 2 of each pixel and that of byte 0.
        const int32_t* t2 = rgba ? bt : rt;
        const int32_t* t0 = rgba ? rt : bt;
        bgra_row(y0 + done, t2, gt, t0, out0 + static_cast<size_t>(done) * 4, rest);
        if (pair) bgra_row(y1 + done, t2, gt, t0, out1 + static_cast<size_t>(done) * 4, rest);
    }
}

}  // namespace

void i420_planes_to_bgra_into(const uint8_t* yp, size_t y_stride, const uint8_t* up,
                              const uint8_t* vp, size_t uv_stride, uint32_t width, uint32_t height,
                              uint8_t* bgra, RowWorkers* workers) {
    i420_planes_to_packed(yp, y_stride, up, vp, uv_stride, width, height, bgra, workers, false,
                          size_t(width) * 4);
}

void i420_planes_to_rgba_into(const uint8_t* yp, size_t y_stride, const uint8_t* up,
                              const uint8_t* vp, size_t uv_stride, uint32_t width, uint32_t height,
                              uint8_t* rgba, RowWorkers* workers, size_t rgba_stride) {
    i420_planes_to_packed(yp, y_stride, up, vp, uv_stride, width, height, rgba, workers, true,
                          rgba_stride != 0 ? rgba_stride : size_t(width) * 4);
}

SharedBuffer bgra_to_i420(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                          uint32_t stride) {
    if (width == 0 || height == 0) return {};
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    if (stride < row_bytes || data.size() < static_cast<size_t>(height - 1) * stride + row_bytes)
        return {};
    SharedBuffer::Builder out(i420_size(width, height));
    bgra_to_i420_into(data.data(), width, height, stride, out.data());
    return std::move(out).freeze();
}

SharedBuffer i420_to_bgra(std::span<const uint8_t> data, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return {};
    if (data.size() < i420_size(width, height)) return {};
    SharedBuffer::Builder out(static_cast<size_t>(width) * height * 4);
    i420_to_bgra_into(data.data(), width, height, out.data());
    return std::move(out).freeze();
}

}  // namespace vz::codec
