#pragma once
// Picture codecs of the clipboard: PNG (libspng), device-independent bitmaps, BMP files, JPEG.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard.hpp"

namespace vz::clipboard::image {

// Largest picture the clipboard handles, from a peer or from the local clipboard: checked
// against the header before anything is decoded (8192 x 8192, 256 MiB of RGBA).
inline constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;
// Allocation limit for decoding received pictures.
inline constexpr uint64_t kMaxDecodeBytes = 512ull * 1024 * 1024;

// The error texts are the codec's own descriptions.
std::expected<RgbaImage, std::string> decode_png(std::span<const uint8_t> png);
// Deterministic: 8-bit RGBA, colour type 6, no interlace, fastest deflate, Up row filter.
std::expected<std::vector<uint8_t>, std::string> encode_png(const RgbaImage& image);

std::expected<RgbaImage, std::string> decode_jpeg(std::span<const uint8_t> jpeg);
// Alpha dropped, quality 75.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const RgbaImage& image);

// A packed DIB (bitmap header, masks or colour table, pixels). `pixel_offset`, when not 0,
// is where the pixels start (BMP files say so in their file header).
std::expected<RgbaImage, std::string> decode_dib(std::span<const uint8_t> dib,
                                                 size_t pixel_offset = 0);
// A BMP file: "BM", the 14-byte file header, then a DIB.
std::expected<RgbaImage, std::string> decode_bmp_file(std::span<const uint8_t> bmp);
std::vector<uint8_t> encode_bmp_file(const RgbaImage& image);

// The clipboard's CF_DIBV5 block: BITMAPV5HEADER (124 bytes, BI_BITFIELDS, sRGB) and bottom-up
// B,G,R,A rows.
std::vector<uint8_t> encode_dibv5(const RgbaImage& image);
// A CF_DIBV5 block as read from the clipboard: at least a BITMAPV5HEADER, the alpha fix-up of
// 32-bit BI_RGB bitmaps that declare an alpha mask, then decoding (failure: ConversionFailure).
std::expected<RgbaImage, ClipboardAccessError> decode_clipboard_dibv5(std::vector<uint8_t> bytes);

// Decodes content received from the peer into RGBA (by its format; Bmp and unknown: BMP file).
std::expected<RgbaImage, std::string> decode_content(const ImageContent& content);
std::expected<std::vector<uint8_t>, std::string> encode(const RgbaImage& image,
                                                        ClipboardImageFormat format);

}  // namespace vz::clipboard::image
