#include "codec/convert.hpp"

#include <algorithm>
#include <vector>

// The row kernels are plain loops over 32-bit lanes that the compiler vectorises; each is built
// for AVX2 and for the baseline, and the loader picks the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define VZ_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VZ_KERNEL
#endif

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
VZ_KERNEL void chroma_row(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint8_t* __restrict u,
                          uint8_t* __restrict v, uint32_t blocks) {
    const auto* a = reinterpret_cast<const u32u*>(row0);
    const auto* b = reinterpret_cast<const u32u*>(row1);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t p0 = a[2 * i], p1 = a[2 * i + 1], p2 = b[2 * i], p3 = b[2 * i + 1];
        // Blue and red (and green and alpha) summed side by side in 16-bit halves: four bytes
        // add up to at most 1020, so the halves never carry into each other.
        uint32_t br = (p0 & 0xFF00FF) + (p1 & 0xFF00FF) + (p2 & 0xFF00FF) + (p3 & 0xFF00FF);
        uint32_t ga = ((p0 >> 8) & 0xFF00FF) + ((p1 >> 8) & 0xFF00FF) + ((p2 >> 8) & 0xFF00FF) + ((p3 >> 8) & 0xFF00FF);
        int32_t mb = static_cast<int32_t>((br & 0xFFFF) >> 2);
        int32_t mr = static_cast<int32_t>((br >> 16) >> 2);
        int32_t mg = static_cast<int32_t>((ga & 0xFFFF) >> 2);
        u[i] = static_cast<uint8_t>(((-38 * mr - 74 * mg + 112 * mb + 128) >> 8) + 128);
        v[i] = static_cast<uint8_t>(((112 * mr - 94 * mg - 18 * mb + 128) >> 8) + 128);
    }
}

// Chroma terms of one chroma row, one entry per pixel column (each sample serves two columns).
VZ_KERNEL void chroma_terms(const uint8_t* __restrict u, const uint8_t* __restrict v, int32_t* __restrict rt,
                            int32_t* __restrict gt, int32_t* __restrict bt, uint32_t blocks) {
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

VZ_KERNEL void bgra_row(const uint8_t* __restrict y, const int32_t* __restrict rt, const int32_t* __restrict gt,
                        const int32_t* __restrict bt, uint8_t* __restrict dst, uint32_t width) {
    auto* out = reinterpret_cast<u32u*>(dst);
    for (uint32_t x = 0; x < width; ++x) {
        int32_t c = 298 * (static_cast<int32_t>(y[x]) - 16);
        int32_t r = std::clamp((c + rt[x]) >> 8, 0, 255);
        int32_t g = std::clamp((c + gt[x]) >> 8, 0, 255);
        int32_t b = std::clamp((c + bt[x]) >> 8, 0, 255);
        out[x] = static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 |
                 0xFF000000u;
    }
}

}  // namespace

size_t i420_size(uint32_t width, uint32_t height) {
    return static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
}

void bgra_to_i420_into(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride, uint8_t* i420) {
    const uint32_t cw = width / 2, ch = height / 2;
    uint8_t* yp = i420;
    uint8_t* up = yp + static_cast<size_t>(width) * height;
    uint8_t* vp = up + static_cast<size_t>(cw) * ch;
    // Row pairs, so the two rows are still in cache when their chroma row is made.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bgra + static_cast<size_t>(y) * stride;
        luma_row(row, yp + static_cast<size_t>(y) * width, width);
        if ((y & 1) == 1) {
            const uint32_t j = y / 2;
            chroma_row(row - stride, row, up + static_cast<size_t>(j) * cw, vp + static_cast<size_t>(j) * cw, cw);
        }
    }
}

void i420_to_bgra_into(const uint8_t* i420, uint32_t width, uint32_t height, uint8_t* bgra) {
    const uint32_t cw = width / 2, ch = height / 2;
    const uint8_t* yp = i420;
    const uint8_t* up = yp + static_cast<size_t>(width) * height;
    const uint8_t* vp = up + static_cast<size_t>(cw) * ch;
    thread_local std::vector<int32_t> terms;
    terms.resize(static_cast<size_t>(width) * 3);
    int32_t* rt = terms.data();
    int32_t* gt = rt + width;
    int32_t* bt = gt + width;
    if (cw == 0 || ch == 0) {
        // No chroma sample at all: neutral chroma.
        std::fill(rt, rt + width, 128);
        std::fill(gt, gt + width, 128);
        std::fill(bt, bt + width, 128);
    }
    uint32_t loaded = UINT32_MAX;
    for (uint32_t y = 0; y < height; ++y) {
        if (cw != 0 && ch != 0) {
            const uint32_t j = std::min(y >> 1, ch - 1);
            if (j != loaded) {
                chroma_terms(up + static_cast<size_t>(j) * cw, vp + static_cast<size_t>(j) * cw, rt, gt, bt, cw);
                if (width & 1) {
                    rt[width - 1] = rt[width - 2];
                    gt[width - 1] = gt[width - 2];
                    bt[width - 1] = bt[width - 2];
                }
                loaded = j;
            }
        }
        bgra_row(yp + static_cast<size_t>(y) * width, rt, gt, bt, bgra + static_cast<size_t>(y) * width * 4, width);
    }
}

SharedBuffer bgra_to_i420(std::span<const uint8_t> data, uint32_t width, uint32_t height, uint32_t stride) {
    if (width == 0 || height == 0) return {};
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    if (stride < row_bytes || data.size() < static_cast<size_t>(height - 1) * stride + row_bytes) return {};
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
