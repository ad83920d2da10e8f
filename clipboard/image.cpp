/*
 * Converts pictures between RGBA pixels in memory and PNG, JPEG, BMP file and clipboard DIB bytes.
 * decode_content and encode pick the codec from the format; the BMP pair only handles the 14-byte
 * file header and leaves the rest to decode_dib and encode_dibv5. The PNG, JPEG and DIB decoders
 * check the size stated in the header before they allocate pixels, and they all produce packed
 * RGBA rows from top to bottom, whatever order the source used. Nothing is shared between calls:
 * library contexts are local and released on each return path, and failures travel back as text in
 * std::expected.
 */
#include "clipboard/image.hpp"

#include <spng.h>
#include <turbojpeg.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vz::clipboard::image {
namespace {

// The little-endian readers do no bounds check, so the caller must have verified that the field
// lies inside the span. Bytes 34 12 read as 0x1234.
uint16_t le16(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> b, size_t off) {
    // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
// The writers emit the low byte first by shifting, so the output is the same on hosts of either
// byte order.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place and never grows the vector, so spans over it stay valid; off + 4
// must not exceed the size.
void set32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string pixel_limit_text(uint64_t w, uint64_t h) {
    return fmt::format("image of {}x{} pixels exceeds the pixel limit of {}", w, h, kMaxPixels);
}

// Takes 64-bit operands so that two 32-bit dimensions multiply without wrapping. A zero dimension
// is refused here too, so callers need no separate check for empty pictures.
bool within_pixel_limit(uint64_t w, uint64_t h) {
    return w != 0 && h != 0 && w * h <= kMaxPixels;
}

// Owns one libspng context so that early returns in the codecs release it. The context can be null
// after construction, which callers must test. Do not copy it: both copies would free the same
// context.
struct SpngCtx {
    spng_ctx* ctx;
    explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
    ~SpngCtx() {
        if (ctx) spng_ctx_free(ctx);
    }
};

// One channel of a bit-field pixel, scaled to 8 bits; `absent` when the mask is 0.
struct Field {
    // Channel value = (pixel & mask) >> shift, with max as the largest value the low run of mask
    // bits can hold. For mask 0x07E0, shift is 5 and max is 63.
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;
    explicit Field(uint32_t m) : mask(m) {
        if (m) {
            shift = std::countr_zero(m);
            max = (m >> shift);
            // Non-contiguous masks count only their low run of bits (all 32 for a full mask).
            const int run = std::countr_one(max);
            max = run >= 32 ? 0xFFFFFFFFu : (1u << run) - 1u;
            if (max == 0) max = 1;
        }
    }
    // Scales to 0..255 with rounding, adding half the divisor first. With a 5-bit channel (max
    // 31), 16 gives (16 * 255 + 15) / 31 = 132 and 31 gives 255. The product is 64-bit because v
    // can use all 32 bits.
    uint8_t get(uint32_t px, uint8_t absent) const {
        if (!mask) return absent;
        uint32_t v = (px & mask) >> shift;
        // A mask with gaps can leave bits above its low run, so the value is clamped; otherwise
        // the result could pass 255 and wrap in the cast.
        if (v > max) v = max;
        return static_cast<uint8_t>(max == 255 ? v : (uint64_t{v} * 255 + max / 2) / max);
    }
};

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const uint8_t> png) {
    SpngCtx c(0);
    if (!c.ctx) return std::unexpected(std::string("cannot create a PNG decoder"));
    // Limits ancillary chunks, which the pixel limit does not cover: 16 MiB for one chunk, 64 MiB
    // for the chunk data the library keeps.
    spng_set_chunk_limits(c.ctx, 16u * 1024 * 1024, 64u * 1024 * 1024);
    if (int e = spng_set_png_buffer(c.ctx, png.data(), png.size()))
        return std::unexpected(spng_strerror(e));
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(c.ctx, &ihdr)) return std::unexpected(spng_strerror(e));
    // Refused from the header alone, before any pixel buffer exists.
    if (!within_pixel_limit(ihdr.width, ihdr.height))
        return std::unexpected(pixel_limit_text(ihdr.width, ihdr.height));
    // Deflate expands its input at most 1032-fold, so a file smaller than that share of the
    // picture's bits cannot hold its data: refused before a buffer is made for it (else a few
    // dozen bytes could claim the whole pixel limit).
    const uint64_t channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                              : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                              : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                                   : 1;
    // Bits are rounded up to whole bytes, so low bit depths count correctly. A 100x100 RGBA
    // picture at 8 bits needs 40000 bytes, and 40000 / 1032 means that a file under 39 bytes is
    // refused. Filter bytes are left out, which keeps the estimate a lower bound.
    const uint64_t data_bytes =
        (uint64_t{ihdr.width} * ihdr.height * channels * ihdr.bit_depth + 7) / 8;
    if (data_bytes > uint64_t{png.size()} * 1032)
        return std::unexpected(fmt::format("PNG data too short for a {}x{} picture", ihdr.width,
                                           ihdr.height));
    // The size is that of the output format, not of the file: four bytes per pixel, even for
    // greyscale or palette pictures.
    size_t size = 0;
    if (int e = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &size))
        return std::unexpected(spng_strerror(e));
    if (size > kMaxDecodeBytes) return std::unexpected(pixel_limit_text(ihdr.width, ihdr.height));
    RgbaImage img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    img.pixels.resize(size);
    // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it, pictures that mark transparency
    // that way would come out opaque.
    if (int e = spng_decode_image(c.ctx, img.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        return std::unexpected(spng_strerror(e));
    return img;
}

std::expected<std::vector<uint8_t>, std::string> encode_png(const RgbaImage& image) {
    // A buffer longer than needed is accepted, and only its first len bytes are encoded.
    uint64_t len = uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < len)
        return std::unexpected(std::string("invalid RGBA buffer dimensions"));
    SpngCtx c(SPNG_CTX_ENCODER);
    if (!c.ctx) return std::unexpected(std::string("cannot create a PNG encoder"));
    // Must be set before encoding starts: the library then collects the output in memory, where
    // spng_get_png_buffer picks it up.
    spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    // Speed over size: a screen-sized picture must cross in well under a second. The Up
    // filter alone keeps most of the gain of filtering on screen content (flat areas, vertical
    // runs) without trying every filter on every row, and its rows decode faster than Sub's.
    spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(c.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int e = spng_set_ihdr(c.ctx, &ihdr)) return std::unexpected(spng_strerror(e));
    // Passes len rather than pixels.size(), because the library expects exactly the size that the
    // header implies. SPNG_ENCODE_FINALIZE writes the closing IEND chunk, without which the buffer
    // could not be fetched.
    if (int e = spng_encode_image(c.ctx, image.pixels.data(), static_cast<size_t>(len),
                                  SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
        return std::unexpected(spng_strerror(e));
    size_t size = 0;
    int err = 0;
    // Ownership of the buffer passes to the caller here, so the context's destructor will not
    // release it; it is copied into the vector and then freed.
    void* buf = spng_get_png_buffer(c.ctx, &size, &err);
    if (!buf) return std::unexpected(spng_strerror(err));
    std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
    std::free(buf);
    return out;
}

std::expected<RgbaImage, std::string> decode_jpeg(std::span<const uint8_t> jpeg) {
    tjhandle h = tjInitDecompress();
    if (!h) return std::unexpected(std::string("cannot create a JPEG decoder"));
    // Destroys the handle on each return. Error texts live in the handle, but they are copied into
    // a std::string before the guard runs.
    std::unique_ptr<void, int (*)(tjhandle)> guard(h, tjDestroy);
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    // Parses the header only, so the dimensions can be checked before memory is claimed.
    if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &ht,
                            &subsamp, &colorspace))
        return std::unexpected(std::string(tjGetErrorStr2(h)));
    if (w <= 0 || ht <= 0 ||
        !within_pixel_limit(static_cast<uint64_t>(w), static_cast<uint64_t>(ht)))
        return std::unexpected(
            pixel_limit_text(static_cast<uint64_t>(w), static_cast<uint64_t>(ht)));
    RgbaImage img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(ht);
    img.pixels.resize(static_cast<size_t>(w) * ht * 4);
    // Pitch 0 means tightly packed rows, matching the w * ht * 4 buffer. JPEG has no alpha, so the
    // library fills that byte with 255.
    if (tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), img.pixels.data(), w,
                      0, ht, TJPF_RGBA, 0))
        return std::unexpected(std::string(tjGetErrorStr2(h)));
    return img;
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const RgbaImage& image) {
    uint64_t len = uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < len)
        return std::unexpected(std::string("invalid RGBA buffer dimensions"));
    tjhandle h = tjInitCompress();
    if (!h) return std::unexpected(std::string("cannot create a JPEG encoder"));
    std::unique_ptr<void, int (*)(tjhandle)> guard(h, tjDestroy);
    // A null buffer with size 0 makes TurboJPEG allocate the output itself, which must then be
    // released with tjFree, even when compression fails.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // RGBX: the fourth byte (alpha) is ignored.
    if (tjCompress2(h, image.pixels.data(), static_cast<int>(image.width), 0,
                    static_cast<int>(image.height), TJPF_RGBX, &buf, &size, TJSAMP_420, 75, 0)) {
        if (buf) tjFree(buf);
        return std::unexpected(std::string(tjGetErrorStr2(h)));
    }
    std::vector<uint8_t> out(buf, buf + size);
    tjFree(buf);
    return out;
}

std::expected<RgbaImage, std::string> decode_dib(std::span<const uint8_t> dib,
                                                 size_t pixel_offset) {
    // 12 bytes is the smallest header known here and enough to read the size field; the second
    // length check follows once that field is known.
    if (dib.size() < 12) return std::unexpected(std::string("bitmap header truncated"));
    const uint32_t hsize = le32(dib, 0);
    if (hsize != 12 && hsize != 40 && hsize != 52 && hsize != 56 && hsize != 108 && hsize != 124)
        return std::unexpected(fmt::format("unsupported bitmap header size {}", hsize));
    if (dib.size() < hsize) return std::unexpected(std::string("bitmap header truncated"));

    int64_t width = 0, height = 0;
    uint16_t planes = 0, bpp = 0;
    uint32_t compression = 0, colors_used = 0;
    // The 12-byte header stores unsigned 16-bit dimensions, so it cannot describe a top-down
    // picture, and it has neither compression nor colour count fields.
    if (hsize == 12) {
        width = le16(dib, 4);
        height = le16(dib, 6);
        planes = le16(dib, 8);
        bpp = le16(dib, 10);
    } else {
        // The casts to int32_t keep the sign: a negative height marks rows stored from top to
        // bottom. Holding the values as int64_t lets even the lowest 32-bit value be negated.
        width = static_cast<int32_t>(le32(dib, 4));
        height = static_cast<int32_t>(le32(dib, 8));
        planes = le16(dib, 12);
        bpp = le16(dib, 14);
        compression = le32(dib, 16);
        colors_used = le32(dib, 32);
    }
    if (planes != 1) return std::unexpected(std::string("bitmap plane count is not 1"));
    if (width <= 0) return std::unexpected(std::string("bitmap width is not positive"));
    if (height == 0) return std::unexpected(std::string("bitmap height is 0"));
    if (width > 65535 || height > 65535 || height < -65535)
        return std::unexpected(std::string("bitmap dimensions too large"));
    const bool top_down = height < 0;
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(top_down ? -height : height);
    if (!within_pixel_limit(w, h)) return std::unexpected(pixel_limit_text(w, h));

    constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;
    const bool rle = compression == kRle8 || compression == kRle4;
    if (compression == kRle8 && bpp != 8)
        return std::unexpected(std::string("RLE8 bitmap is not 8-bit"));
    if (compression == kRle4 && bpp != 4)
        return std::unexpected(std::string("RLE4 bitmap is not 4-bit"));
    if ((compression == kBitfields || compression == kAlphaBitfields) && bpp != 16 && bpp != 32)
        return std::unexpected(std::string("bit-field bitmap is not 16 or 32-bit"));
    if (compression != kRgb && !rle && compression != kBitfields && compression != kAlphaBitfields)
        return std::unexpected(fmt::format("unsupported bitmap compression {}", compression));
    if (top_down && rle) return std::unexpected(std::string("top-down RLE bitmap"));
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return std::unexpected(fmt::format("unsupported bit count {}", bpp));

    // Masks: inside the header from 52 bytes on, else right after a 40-byte header.
    uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    // Grows past the masks when they follow a 40-byte header, so the colour table and the default
    // pixel start are located after them: 40 + 12 = 52 for BI_BITFIELDS.
    size_t after_header = hsize;
    if (compression == kBitfields || compression == kAlphaBitfields) {
        if (hsize >= 52) {
            rmask = le32(dib, 40), gmask = le32(dib, 44), bmask = le32(dib, 48);
            if (hsize >= 56) amask = le32(dib, 52);
        } else {
            size_t n = compression == kAlphaBitfields ? 16 : 12;
            if (dib.size() < hsize + n)
                return std::unexpected(std::string("bitmap masks truncated"));
            rmask = le32(dib, hsize), gmask = le32(dib, hsize + 4), bmask = le32(dib, hsize + 8);
            if (n == 16) amask = le32(dib, hsize + 12);
            after_header += n;
        }
    } else if (bpp == 16) {
        // Uncompressed 16-bit pixels are 5-5-5 with the top bit unused. amask stays 0, so the
        // result is opaque, and masks present in a longer header are not consulted.
        rmask = 0x7C00, gmask = 0x03E0, bmask = 0x001F;
    } else if (bpp == 32) {
        rmask = 0x00FF0000, gmask = 0x0000FF00, bmask = 0x000000FF;  // BI_RGB 32-bit: opaque
    }

    // Colour table.
    const size_t entry = hsize == 12 ? 3 : 4;
    std::vector<std::array<uint8_t, 4>> palette;
    size_t table_entries = 0;
    if (bpp <= 8) {
        // A count of 0 means the full table: 16 entries at 4 bits per pixel, which is 64 bytes
        // with 4-byte entries.
        table_entries = colors_used ? colors_used : (1u << bpp);
        if (table_entries > 256)
            return std::unexpected(std::string("bitmap colour table too large"));
    } else {
        table_entries = colors_used > 256 ? 0 : colors_used;  // an optional table that is skipped
    }
    // Checked before the table is read, and for the optional table too, whose size moves the
    // default pixel start.
    if (dib.size() < after_header + table_entries * entry)
        return std::unexpected(std::string("bitmap colour table truncated"));
    if (bpp <= 8)
        for (size_t i = 0; i < table_entries; ++i) {
            size_t o = after_header + i * entry;
            // Entries are stored blue, green, red; a fourth byte, where there is one, is ignored
            // and alpha is set to 255.
            palette.push_back({dib[o + 2], dib[o + 1], dib[o], 255});
        }
    size_t start = pixel_offset ? pixel_offset : after_header + table_entries * entry;
    if (start > dib.size()) return std::unexpected(std::string("bitmap pixel data missing"));
    std::span<const uint8_t> px = dib.subspan(start);

    // Uncompressed rows must all be present before the pixel buffer is made for them.
    const uint64_t stride = ((w * bpp + 31) / 32) * 4;
    // Stored rows are padded to 4 bytes: 5 pixels at 24 bits give (120 + 31) / 32 * 4 = 16 bytes,
    // one of them padding. The row loop further down relies on this check and does none of its
    // own.
    if (!rle && px.size() < stride * h)
        return std::unexpected(std::string("bitmap pixel data truncated"));
    // Each two-byte RLE code paints at most 255 pixels, so data under 2 bytes per 255 pixels
    // cannot paint the picture: most of it would be left blank by the skip codes (end of line,
    // delta, end of bitmap), which encoders of real pictures do not write. Refused before the
    // buffer is made (else a few bytes could claim the whole pixel limit).
    if (rle && w * h > uint64_t{px.size()} * 128)
        return std::unexpected(fmt::format("RLE data too short for a {}x{} picture", w, h));

    RgbaImage img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.pixels.assign(static_cast<size_t>(w * h * 4), 0);
    // Maps a stored row to a picture row: in a bottom-up bitmap of height 3, stored row 0 becomes
    // row 2. It does no bounds check, so callers must keep x < w and file_row < h.
    auto put = [&](uint64_t x, uint64_t file_row, std::array<uint8_t, 4> c) {
        uint64_t y = top_down ? file_row : h - 1 - file_row;
        std::memcpy(&img.pixels[static_cast<size_t>((y * w + x) * 4)], c.data(), 4);
    };
    // A table may declare fewer colours than the bit depth can index; indexes beyond it become
    // opaque black.
    auto color = [&](size_t index) -> std::array<uint8_t, 4> {
        return index < palette.size() ? palette[index] : std::array<uint8_t, 4>{0, 0, 0, 255};
    };

    if (rle) {
        for (size_t i = 3; i < img.pixels.size(); i += 4)
            img.pixels[i] = 255;  // skipped pixels: opaque black
        uint64_t x = 0, row = 0;
        size_t i = 0;
        // Ends at an end-of-bitmap code or once row passes the last line, whichever comes first.
        // Each pass consumes at least two bytes or fails, so it cannot run forever.
        while (row < h) {
            if (i + 1 >= px.size()) return std::unexpected(std::string("RLE data truncated"));
            uint8_t count = px[i], value = px[i + 1];
            i += 2;
            if (count > 0) {
                // A run that is too long is cut at the right edge and does not continue on the
                // next row.
                for (uint8_t k = 0; k < count && x < w; ++k, ++x) {
                    // RLE4 alternates the two nibbles, high one first: the code 05 A3 paints
                    // indexes A, 3, A, 3, A.
                    size_t index =
                        compression == kRle8 ? value : ((k % 2 == 0) ? value >> 4 : value & 0x0F);
                    put(x, row, color(index));
                }
            } else if (value == 0) {  // end of line
                x = 0;
                ++row;
            } else if (value == 1) {  // end of bitmap
                break;
            } else if (value == 2) {  // delta
                if (i + 1 >= px.size()) return std::unexpected(std::string("RLE data truncated"));
                // Moves the position without painting, so the pixels passed over keep the black
                // they were given above. x or row may land outside the picture; the painting
                // branches and the loop condition deal with that.
                x += px[i];
                row += px[i + 1];
                i += 2;
            } else {  // absolute run of `value` pixels, padded to 16 bits
                // Two RLE4 pixels share a byte, so an odd count rounds up: 5 pixels take 3 bytes,
                // plus one of padding in the step after the loop.
                size_t bytes = compression == kRle8 ? value : (value + 1u) / 2;
                if (i + bytes > px.size())
                    return std::unexpected(std::string("RLE data truncated"));
                for (uint8_t k = 0; k < value; ++k, ++x) {
                    size_t index = compression == kRle8
                                       ? px[i + k]
                                       : ((k % 2 == 0) ? px[i + k / 2] >> 4 : px[i + k / 2] & 0x0F);
                    // Pixels beyond the right edge are still consumed, which keeps i in step with
                    // the data, but they are not painted.
                    if (x < w && row < h) put(x, row, color(index));
                }
                i += bytes + (bytes % 2);
            }
        }
        return img;
    }

    const Field rf(rmask), gf(gmask), bf(bmask), af(amask);
    for (uint64_t row = 0; row < h; ++row) {
        const uint8_t* line = px.data() + row * stride;
        for (uint64_t x = 0; x < w; ++x) {
            switch (bpp) {
                case 1:
                case 2:
                case 4:
                case 8: {
                    // Packed pixels start at the high end of each byte. At 4 bits, x = 3 gives bit
                    // 12: byte 1, shift 8 - 4 - 4 = 0, the low nibble. The supported depths divide
                    // 8, so a pixel never straddles two bytes.
                    uint64_t bit = x * bpp;
                    uint8_t byte = line[bit / 8];
                    size_t index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                    put(x, row, color(index));
                    break;
                }
                case 24: {
                    const uint8_t* p = line + x * 3;
                    put(x, row, {p[2], p[1], p[0], 255});
                    break;
                }
                case 16: {
                    uint32_t v = le16(std::span(line + x * 2, 2), 0);
                    // Without an alpha mask the pixel is opaque, while a missing colour mask reads
                    // as 0.
                    put(x, row, {rf.get(v, 0), gf.get(v, 0), bf.get(v, 0), af.get(v, 255)});
                    break;
                }
                case 32: {
                    uint32_t v = le32(std::span(line + x * 4, 4), 0);
                    put(x, row, {rf.get(v, 0), gf.get(v, 0), bf.get(v, 0), af.get(v, 255)});
                    break;
                }
            }
        }
    }
    return img;
}

std::expected<RgbaImage, std::string> decode_bmp_file(std::span<const uint8_t> bmp) {
    if (bmp.size() < 14 || bmp[0] != 'B' || bmp[1] != 'M')
        return std::unexpected(std::string("not a BMP file (no BM signature)"));
    uint32_t off = le32(bmp, 10);
    // The offset counts from the start of the file, so it can neither point into the file header
    // nor past the end.
    if (off < 14 || off > bmp.size())
        return std::unexpected(std::string("BMP pixel offset out of range"));
    // Rebases the offset onto the DIB: 54 in the file becomes 40. An offset of exactly 14 becomes
    // 0, which makes decode_dib work out the start itself.
    return decode_dib(bmp.subspan(14), off - 14);
}

// Relies on the caller for at least w * h * 4 bytes of pixels; encode checks this before it gets
// here. Four-byte pixels keep rows aligned, so no padding is written.
std::vector<uint8_t> encode_dibv5(const RgbaImage& image) {
    const uint32_t w = image.width, h = image.height;
    std::vector<uint8_t> out;
    out.reserve(124 + size_t{w} * h * 4);
    put32(out, 124);
    put32(out, w);
    // A positive height declares bottom-up rows, which the loop at the end must match.
    put32(out, h);
    put16(out, 1);
    put16(out, 32);
    put32(out, 3);  // BI_BITFIELDS
    put32(out, w * 4 * h);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    put32(out, 0xFF000000);
    put32(out, 0x73524742);               // LCS_sRGB
    // Brings the header from 60 to 108 bytes; the four fields after it complete the 124 announced
    // in the first field.
    out.resize(out.size() + 36 + 12, 0);  // endpoints, gamma
    put32(out, 4);                        // LCS_GM_IMAGES
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // Testing before the decrement lets the unsigned counter run from h - 1 down to 0 and stop
    // there without wrapping.
    for (uint32_t row = h; row-- > 0;) {
        const uint8_t* p = image.pixels.data() + size_t{row} * w * 4;
        for (uint32_t x = 0; x < w; ++x, p += 4) {
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
            out.push_back(p[3]);
        }
    }
    return out;
}

std::vector<uint8_t> encode_bmp_file(const RgbaImage& image) {
    std::vector<uint8_t> dib = encode_dibv5(image);
    std::vector<uint8_t> out;
    out.reserve(14 + dib.size());
    out.push_back('B');
    out.push_back('M');
    put32(out, static_cast<uint32_t>(14 + dib.size()));
    put32(out, 0);
    // Pixels start right after both headers, at byte 138, as the masks sit inside the V5 header
    // and there is no colour table.
    put32(out, 14 + 124);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

// Takes the block by value because the header may be patched before decoding.
std::expected<RgbaImage, ClipboardAccessError> decode_clipboard_dibv5(std::vector<uint8_t> bytes) {
    if (bytes.size() < 124)
        return std::unexpected(
            ClipboardAccessError::unknown("When reading the DIBV5 data, it contained fewer bytes "
                                          "than the BITMAPV5HEADER size. This is invalid."));
    std::span<const uint8_t> b(bytes);
    // decode_dib treats uncompressed 32-bit pixels as opaque and ignores header masks. Changing
    // the compression field to 3 (BI_BITFIELDS) makes it read them, so a stored alpha of 0x80
    // survives instead of becoming 255.
    if (le16(b, 14) == 32 && le32(b, 16) == 0 && le32(b, 52) == 0xFF000000u) {
        set32(bytes, 16, 3);
        // With bit fields in force, zero colour masks would turn each pixel black, so the usual
        // B,G,R,A layout is filled in.
        if (le32(b, 40) == 0 && le32(b, 44) == 0 && le32(b, 48) == 0) {
            set32(bytes, 40, 0x00FF0000);
            set32(bytes, 44, 0x0000FF00);
            set32(bytes, 48, 0x000000FF);
        }
    }
    auto img = decode_dib(bytes);
    if (!img) return std::unexpected(ClipboardAccessError::conversion_failure());
    // The function returns an expected with another error type, so the picture is moved out
    // explicitly rather than copied.
    return std::move(*img);
}

std::expected<RgbaImage, std::string> decode_content(const ImageContent& content) {
    switch (content.format) {
        case ClipboardImageFormat::Png:
            return decode_png(content.data);
        case ClipboardImageFormat::Jpeg:
            return decode_jpeg(content.data);
        case ClipboardImageFormat::Bmp:
            break;
    }
    return decode_bmp_file(content.data);
}

std::expected<std::vector<uint8_t>, std::string> encode(const RgbaImage& image,
                                                        ClipboardImageFormat format) {
    switch (format) {
        case ClipboardImageFormat::Png:
            return encode_png(image);
        case ClipboardImageFormat::Jpeg:
            return encode_jpeg(image);
        case ClipboardImageFormat::Bmp:
            break;
    }
    // encode_png and encode_jpeg check the buffer length themselves; the BMP writer does not, so
    // it is done here.
    uint64_t len = uint64_t{image.width} * image.height * 4;
    if (image.pixels.size() < len)
        return std::unexpected(std::string("invalid RGBA buffer dimensions"));
    return encode_bmp_file(image);
}

}  // namespace vz::clipboard::image
