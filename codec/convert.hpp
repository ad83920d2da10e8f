#pragma once
// BGRA <-> packed I420 colour conversion (BT.601 limited range, integer arithmetic).
//
// Packed I420 of a w x h picture: the Y plane (h rows of w bytes), then U, then V (each
// floor(h/2) rows of floor(w/2) bytes), without gaps. An odd last column or row has no chroma
// sample of its own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/types.hpp"
#include "codec/workers.hpp"

namespace vz::codec {

// w * h + 2 * floor(w/2) * floor(h/2).
size_t i420_size(uint32_t width, uint32_t height);

// BGRA rows `stride` bytes apart (alpha ignored) into a new packed I420 buffer. `data` must hold
// (height - 1) * stride + 4 * width bytes; an input that is too short (or a stride below
// 4 * width) gives an empty buffer, as does a width or height of 0.
SharedBuffer bgra_to_i420(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                          uint32_t stride);

// Packed I420 into a new BGRA buffer of width * height * 4 bytes with alpha 255. `data` must hold
// i420_size(width, height) bytes; a shorter input gives an empty buffer. The last column of an
// odd width and the last row of an odd height take the chroma of their left / upper neighbour;
// a picture one pixel wide or high has no chroma at all and comes out grey-neutral.
SharedBuffer i420_to_bgra(std::span<const uint8_t> data, uint32_t width, uint32_t height);

// The same conversions into caller-owned memory (sizes as above, unchecked). With `workers`, a
// tall picture is converted in parts at once; the result is the same.
void bgra_to_i420_into(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride,
                       uint8_t* i420, RowWorkers* workers = nullptr);
// Converts only the columns [left, right) of the rows [first, last) (widened to whole row and
// column pairs) of a picture into an I420 buffer of the whole picture, leaving the rest as it was.
void bgra_band_to_i420_into(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride,
                            uint32_t first, uint32_t last, uint8_t* i420,
                            RowWorkers* workers = nullptr, uint32_t left = 0,
                            uint32_t right = UINT32_MAX);
void i420_to_bgra_into(const uint8_t* i420, uint32_t width, uint32_t height, uint8_t* bgra);
// The same from three separate planes whose rows lie `y_stride` and `uv_stride` bytes apart (a
// decoder's padded picture), without packing them first.
void i420_planes_to_bgra_into(const uint8_t* y, size_t y_stride, const uint8_t* u, const uint8_t* v,
                              size_t uv_stride, uint32_t width, uint32_t height, uint8_t* bgra,
                              RowWorkers* workers = nullptr);
// The same pixels as RGBA (red in byte 0, blue in byte 2): what a consumer of RGBA rows gets
// without a second pass over the picture. Its rows `rgba_stride` bytes apart (0: width × 4), so
// that a part of a picture's columns lands in its place in the whole.
void i420_planes_to_rgba_into(const uint8_t* y, size_t y_stride, const uint8_t* u, const uint8_t* v,
                              size_t uv_stride, uint32_t width, uint32_t height, uint8_t* rgba,
                              RowWorkers* workers = nullptr, size_t rgba_stride = 0);

}  // namespace vz::codec
