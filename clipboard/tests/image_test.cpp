#include "clipboard/image.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vz::clipboard::image {
namespace {

RgbaImage sample(uint32_t w, uint32_t h) {
    RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    return img;
}

// A PNG of the given colour type and depth from raw rows, written with its own settings.
std::vector<uint8_t> png_of(uint32_t w, uint32_t h, uint8_t color_type, uint8_t depth,
                            const std::vector<uint8_t>& raw, int level = 9,
                            const std::vector<spng_plte_entry>& palette = {}) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_ihdr ihdr{w, h, depth, color_type, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    if (!palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<uint32_t>(palette.size());
        for (size_t i = 0; i < palette.size(); ++i) plte.entries[i] = palette[i];
        spng_set_plte(ctx, &plte);
    }
    EXPECT_EQ(spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
              0);
    size_t size = 0;
    int err = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    std::vector<uint8_t> out(buf, buf + size);
    std::free(buf);
    spng_ctx_free(ctx);
    return out;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Only a signature and a valid IHDR announcing `w` x `h`: a few dozen bytes claiming gigabytes.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.insert(out.end(), {8, 6, 0, 0, 0});
    uint32_t crc = crc32(out.data() + 12, 17);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

TEST(ClipboardPng, EncodingIsDeterministicRgbaAndRoundTrips) {
    auto img = sample(37, 23);
    auto a = encode_png(img);
    auto b = encode_png(img);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)[24], 8);  // IHDR bit depth
    EXPECT_EQ((*a)[25], 6);  // IHDR colour type: RGBA
    auto back = decode_png(*a);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, img);
}

TEST(ClipboardPng, EveryColourTypeDecodesToRgba8) {
    // Grey 8-bit: copied into R, G and B, opaque.
    auto grey = decode_png(png_of(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {10, 200}));
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->pixels, (std::vector<uint8_t>{10, 10, 10, 255, 200, 200, 200, 255}));
    // RGB 16-bit (host-order samples for the encoder): reduced to 8 bits, opaque.
    auto rgb16 = decode_png(
        png_of(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 16, {0x34, 0x12, 0xCD, 0xAB, 0xFF, 0xFF}));
    ASSERT_TRUE(rgb16.has_value());
    EXPECT_EQ(rgb16->pixels, (std::vector<uint8_t>{0x12, 0xAB, 0xFF, 255}));
    // Grey + alpha.
    auto ga = decode_png(png_of(1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {77, 128}));
    ASSERT_TRUE(ga.has_value());
    EXPECT_EQ(ga->pixels, (std::vector<uint8_t>{77, 77, 77, 128}));
    // Palette: expanded.
    auto pal = decode_png(
        png_of(2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {1, 0}, 9, {{1, 2, 3, 0}, {250, 251, 252, 0}}));
    ASSERT_TRUE(pal.has_value()) << pal.error();
    EXPECT_EQ(pal->pixels, (std::vector<uint8_t>{250, 251, 252, 255, 1, 2, 3, 255}));
}

TEST(ClipboardPng, TheMostCompressiblePictureStillDecodes) {
    // All zero: deflate's best case, the one the data-size check must never refuse.
    const uint32_t side = 1024;
    std::vector<uint8_t> zeros(size_t{side} * side * 4, 0);
    auto png = png_of(side, side, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, zeros, 9);
    auto back = decode_png(png);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->pixels, zeros);
}

TEST(ClipboardPng, RefusesOversizedAndBrokenInput) {
    for (auto [w, h] :
         {std::pair<uint32_t, uint32_t>{100'000, 100'000}, {8193, 8192}, {70'000, 1'000}}) {
        auto r = decode_png(png_header_only(w, h));
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find("pixel limit"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(decode_png(png_header_only(1u << 30, 1)).has_value());
    // Within the limit the header passes and the missing image data is what fails.
    auto within = decode_png(png_header_only(64, 64));
    ASSERT_FALSE(within.has_value());
    EXPECT_EQ(within.error().find("pixel limit"), std::string::npos) << within.error();
    // A header within the limit whose file is far too small for the picture's data (deflate
    // expands at most 1032-fold) is refused before the pixel buffer is made.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{8192, 8192}, {3, 16'777'218}}) {
        auto r = decode_png(png_header_only(w, h));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), fmt::format("PNG data too short for a {}x{} picture", w, h));
    }

    const std::vector<uint8_t> jpeg_magic = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'};
    EXPECT_FALSE(decode_png(jpeg_magic).has_value());
    EXPECT_FALSE(decode_png({}).has_value());
    auto good = *encode_png(sample(4, 4));
    good.resize(good.size() / 2);
    EXPECT_FALSE(decode_png(good).has_value());
}

TEST(ClipboardDib, V5BlockLayout) {
    // 2 x 2: top row red, green; bottom row blue, half-transparent white.
    RgbaImage img{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}};
    auto dib = encode_dibv5(img);
    ASSERT_EQ(dib.size(), 140u);
    auto u32 = [&](size_t o) {
        return dib[o] | dib[o + 1] << 8 | dib[o + 2] << 16 | uint32_t{dib[o + 3]} << 24;
    };
    EXPECT_EQ(u32(0), 124u);
    EXPECT_EQ(u32(4), 2u);
    EXPECT_EQ(u32(8), 2u);
    EXPECT_EQ(dib[12], 1);
    EXPECT_EQ(dib[14], 32);
    EXPECT_EQ(u32(16), 3u);
    EXPECT_EQ(u32(20), 16u);
    EXPECT_EQ(u32(40), 0x00FF0000u);
    EXPECT_EQ(u32(44), 0x0000FF00u);
    EXPECT_EQ(u32(48), 0x000000FFu);
    EXPECT_EQ(u32(52), 0xFF000000u);
    EXPECT_EQ(u32(56), 0x73524742u);
    EXPECT_EQ(u32(108), 4u);
    // First pixel: the bottom-left one (blue) as B, G, R, A.
    EXPECT_EQ(std::vector<uint8_t>(dib.begin() + 124, dib.begin() + 128),
              (std::vector<uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(dib.begin() + 128, dib.begin() + 132),
              (std::vector<uint8_t>{255, 255, 255, 128}));

    auto back = decode_clipboard_dibv5(dib);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, img);
}

// A 40-byte-header DIB (BITMAPINFOHEADER) with the given fields, followed by `tail`.
std::vector<uint8_t> info_dib(int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                              const std::vector<uint8_t>& tail, uint32_t colors_used = 0) {
    std::vector<uint8_t> d(40 + tail.size(), 0);
    std::copy(tail.begin(), tail.end(), d.begin() + 40);
    auto set = [&](size_t o, uint32_t v) {
        for (int i = 0; i < 4; ++i) d[o + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    set(0, 40);
    set(4, static_cast<uint32_t>(w));
    set(8, static_cast<uint32_t>(h));
    d[12] = 1;
    d[14] = static_cast<uint8_t>(bpp);
    set(16, compression);
    set(32, colors_used);
    return d;
}

TEST(ClipboardDib, DecodesTheCommonLayouts) {
    struct Case {
        const char* name;
        std::vector<uint8_t> dib;
        std::vector<uint8_t> rgba;  // top row first
    };
    const Case cases[] = {
        // 24-bit bottom-up, rows padded to 4 bytes: bottom row (blue), top row (red).
        {"24-bit",
         info_dib(1, 2, 24, 0, {255, 0, 0, 0, 0, 0, 255, 0}),
         {255, 0, 0, 255, 0, 0, 255, 255}},
        // Top-down (negative height).
        {"top-down",
         info_dib(1, -2, 24, 0, {255, 0, 0, 0, 0, 0, 255, 0}),
         {0, 0, 255, 255, 255, 0, 0, 255}},
        // 32-bit BI_RGB: the fourth byte is not alpha.
        {"32-bit BI_RGB", info_dib(1, 1, 32, 0, {1, 2, 3, 4}), {3, 2, 1, 255}},
        // 32-bit bit fields with masks after the header, including alpha via BI_ALPHABITFIELDS.
        {"32-bit alpha bitfields",
         info_dib(1, 1, 32, 6,
                  {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 1, 2, 3, 4}),
         {3, 2, 1, 4}},
        // A 32-bit wide red mask (half intensity) and no other channel.
        {"32-bit full-width mask",
         info_dib(1, 1, 32, 6,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}),
         {128, 0, 0, 255}},
        // 16-bit 5-5-5 default: 0x7C00 is full red.
        {"16-bit 555", info_dib(1, 1, 16, 0, {0x00, 0x7C, 0, 0}), {255, 0, 0, 255}},
        // 8-bit palette with two colours.
        {"8-bit palette",
         info_dib(2, 1, 8, 0, {10, 20, 30, 0, 40, 50, 60, 0, 1, 0, 0, 0}, 2),
         {60, 50, 40, 255, 30, 20, 10, 255}},
        // 1-bit: bits from the most significant.
        {"1-bit",
         info_dib(2, 1, 1, 0, {0, 0, 0, 0, 255, 255, 255, 0, 0x80, 0, 0, 0}),
         {255, 255, 255, 255, 0, 0, 0, 255}},
        // RLE8: a run of 2 of index 1, end of bitmap.
        {"RLE8",
         info_dib(2, 1, 8, 1, {0, 0, 0, 0, 9, 8, 7, 0, 2, 1, 0, 1}, 2),
         {7, 8, 9, 255, 7, 8, 9, 255}},
    };
    for (const auto& c : cases) {
        auto img = decode_dib(c.dib);
        ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error();
        EXPECT_EQ(img->pixels, c.rgba) << c.name;
    }
}

TEST(ClipboardDib, RefusesWhatItCannotDecode) {
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"JPEG compression", info_dib(1, 1, 24, 4, {0, 0, 0, 0})},
        {"PNG compression", info_dib(1, 1, 24, 5, {0, 0, 0, 0})},
        {"negative width", info_dib(-1, 1, 24, 0, {0, 0, 0, 0})},
        {"too wide", info_dib(65536, 1, 24, 0, {})},
        {"over the pixel limit", info_dib(65535, 65535, 32, 0, {})},
        {"truncated pixels", info_dib(4, 4, 24, 0, {0, 0, 0})},
        {"top-down RLE", info_dib(1, -1, 8, 1, {0, 0, 0, 0, 0, 1})},
        {"bad header size",
         [] {
             auto d = info_dib(1, 1, 24, 0, {0, 0, 0, 0});
             d[0] = 41;
             return d;
         }()},
    };
    for (const auto& [name, dib] : cases) EXPECT_FALSE(decode_dib(dib).has_value()) << name;
}

TEST(ClipboardDib, MissingRowsAreRefusedBeforeThePixelBuffer) {
    // A header within the pixel limit with no pixel data at all: refused as truncated, without
    // first making the buffer for 8192 x 8192 pixels.
    auto r = decode_dib(info_dib(8192, 8192, 32, 0, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "bitmap pixel data truncated");
}

TEST(ClipboardDib, RleDataTooShortForThePictureIsRefusedBeforeThePixelBuffer) {
    // A few bytes (just "end of bitmap") claiming 8192 x 8192 pixels.
    for (uint32_t compression : {1u, 2u}) {
        auto r = decode_dib(info_dib(8192, 8192, compression == 1 ? 8 : 4, compression,
                                     {0, 0, 0, 0, 0, 1}, 1));
        ASSERT_FALSE(r.has_value()) << compression;
        EXPECT_EQ(r.error(), "RLE data too short for a 8192x8192 picture") << compression;
    }
    // The densest real encoding, a one-colour picture in runs of 255 with an end of line after
    // each row and an end of bitmap, still decodes.
    for (uint32_t compression : {1u, 2u}) {
        const int32_t w = 255 * 40, h = 30;
        std::vector<uint8_t> tail = {0, 0, 0, 0, 9, 8, 7, 0};  // palette: black, (7, 8, 9)
        for (int32_t row = 0; row < h; ++row) {
            for (int run = 0; run < 40; ++run) {
                tail.push_back(255);
                tail.push_back(compression == 1 ? 0x01 : 0x11);
            }
            if (row + 1 < h) tail.insert(tail.end(), {0, 0});
        }
        tail.insert(tail.end(), {0, 1});
        auto img = decode_dib(info_dib(w, h, compression == 1 ? 8 : 4, compression, tail, 2));
        ASSERT_TRUE(img.has_value()) << compression << ": " << img.error();
        EXPECT_EQ(img->width, static_cast<uint32_t>(w));
        EXPECT_EQ(img->height, static_cast<uint32_t>(h));
        bool all = true;
        for (size_t i = 0; i < img->pixels.size(); i += 4)
            all = all && img->pixels[i] == 7 && img->pixels[i + 1] == 8 &&
                  img->pixels[i + 2] == 9 && img->pixels[i + 3] == 255;
        EXPECT_TRUE(all) << compression;
    }
}

TEST(ClipboardDib, ClipboardBlockLengthAndAlphaFixUp) {
    auto short_block = decode_clipboard_dibv5(std::vector<uint8_t>(123, 0));
    ASSERT_FALSE(short_block.has_value());
    EXPECT_EQ(short_block.error().text(),
              "Unknown error while interacting with the clipboard: When reading the DIBV5 data, it "
              "contained fewer "
              "bytes than the BITMAPV5HEADER size. This is invalid.");
    // 124 bytes go on to decoding (and fail there as a conversion failure).
    auto header_only = decode_clipboard_dibv5(std::vector<uint8_t>(124, 0));
    ASSERT_FALSE(header_only.has_value());
    EXPECT_EQ(header_only.error().kind, ClipboardAccessError::Kind::ConversionFailure);

    // A 32-bit BI_RGB V5 block: with the 0xFF000000 alpha mask the fourth byte is alpha;
    // without it the picture is opaque.
    RgbaImage img{1, 1, {10, 20, 30, 40}};
    auto dib = encode_dibv5(img);
    std::memset(dib.data() + 16, 0, 4);   // BI_RGB
    std::memset(dib.data() + 40, 0, 12);  // no colour masks
    auto with_alpha = decode_clipboard_dibv5(dib);
    ASSERT_TRUE(with_alpha.has_value());
    EXPECT_EQ(with_alpha->pixels, (std::vector<uint8_t>{10, 20, 30, 40}));
    std::memset(dib.data() + 52, 0, 4);  // no alpha mask
    auto opaque = decode_clipboard_dibv5(dib);
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(opaque->pixels, (std::vector<uint8_t>{10, 20, 30, 255}));
}

TEST(ClipboardImageFormats, BmpAndJpegRoundTrip) {
    auto img = sample(5, 3);
    auto bmp = encode(img, ClipboardImageFormat::Bmp);
    ASSERT_TRUE(bmp.has_value());
    EXPECT_EQ((*bmp)[0], 'B');
    auto back = decode_content({*bmp, ClipboardImageFormat::Bmp});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, img);
    EXPECT_FALSE(decode_bmp_file(std::vector<uint8_t>(bmp->begin() + 2, bmp->end())).has_value());

    RgbaImage flat{16, 16, {}};
    for (int i = 0; i < 256; ++i) flat.pixels.insert(flat.pixels.end(), {200, 100, 50, 7});
    auto jpeg = encode(flat, ClipboardImageFormat::Jpeg);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto decoded = decode_content({*jpeg, ClipboardImageFormat::Jpeg});
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_NEAR(decoded->pixels[0], 200, 3);
    EXPECT_NEAR(decoded->pixels[1], 100, 3);
    EXPECT_EQ(decoded->pixels[3], 255);  // alpha dropped
}

}  // namespace
}  // namespace vz::clipboard::image
