/*
 * Checks the clipboard message byte by byte against its protocol-buffers form, then its mapping to
 * and from clipboard content. Round trips run make_update, encode_update, decode_update and
 * content_from_update in that order. Hand-written byte lists cover what the encoder does not
 * produce: unknown fields and broken input.
 */
#include "clipboard/update.hpp"

#include <gtest/gtest.h>

namespace vz::clipboard {
namespace {

TEST(ClipboardUpdate, WireForm) {
    // A key byte is the field number times 8 plus the wire type, so field 3 as bytes is 0x1A. 300
    // takes two bytes: its low seven bits are 0x2C, plus 0x80 for "more follows" gives 0xAC, then
    // 300 >> 7 = 2.
    ClipboardUpdate u{300, kUpdateText, {'h', 'i'}, 2};
    EXPECT_EQ(encode_update(u), (std::vector<uint8_t>{0x08, 0xAC, 0x02, 0x10, 0x01, 0x1A, 0x02, 'h',
                                                      'i', 0x20, 0x02}));
    // An empty text: only the time stamp and the format.
    ClipboardUpdate empty{5, kUpdateText, {}, 0};
    EXPECT_EQ(encode_update(empty), (std::vector<uint8_t>{0x08, 0x05, 0x10, 0x01}));
    auto back = decode_update(encode_update(empty));
    ASSERT_TRUE(back.has_value());
    auto content = content_from_update(*back);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(std::get<TextContent>(*content).text, "");
}

TEST(ClipboardUpdate, ContentMapping) {
    auto text = make_update(TextContent{"Grüße"});
    EXPECT_EQ(text.format, kUpdateText);
    EXPECT_EQ(text.data_size, text.data.size());
    // The bound is 1.6 billion seconds in microseconds; a stamp in milliseconds or seconds would
    // fall far below it.
    EXPECT_GT(text.timestamp_us, 1'600'000'000'000'000u);
    // Three bytes are no real picture, which is fine because nothing on this path decodes them.
    auto image = make_update(ImageContent{{1, 2, 3}, ClipboardImageFormat::Bmp});
    EXPECT_EQ(image.format, kUpdateImage);

    auto decoded = decode_update(encode_update(image));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, image);
    auto as_content = content_from_update(*decoded);
    ASSERT_TRUE(as_content.has_value());
    // Bmp went in and Png comes out, because the message has no field for the picture format.
    EXPECT_EQ(std::get<ImageContent>(*as_content),
              (ImageContent{{1, 2, 3}, ClipboardImageFormat::Png}));

    for (uint32_t f : {0u, 2u, 4u, 99u})
        EXPECT_FALSE(content_from_update({0, f, {1}, 1}).has_value()) << f;

    // Invalid UTF-8 is replaced; a disagreeing data_size is ignored.
    auto bad = content_from_update({0, kUpdateText, {'a', 0xFF, 'b'}, 1000});
    ASSERT_TRUE(bad.has_value());
    // 0xFF cannot occur in UTF-8 and becomes the three bytes of U+FFFD. The literal is split
    // because b is a hex digit and would be read as part of the \xBD escape.
    EXPECT_EQ(std::get<TextContent>(*bad).text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(ClipboardUpdate, DecoderSkipsUnknownFieldsAndRefusesBrokenOnes) {
    // Unknown varint field 9, fixed32 field 10, bytes field 11, then format 3.
    std::vector<uint8_t> extra = {0x48, 0x01, 0x55, 1, 2, 3, 4, 0x5A, 0x01, 0x00, 0x10, 0x03};
    auto ok = decode_update(extra);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->format, 3u);

    const std::vector<std::vector<uint8_t>> broken = {
        {0x08},                                // truncated varint
        {0x1A, 0x05, 'a'},                     // data runs past the end
        {0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},  // huge length
        {0x18, 0x01},                          // data as a varint
        {0x0B},                                // wire type 3 (groups)
        {0x00, 0x01},                          // field number 0
        {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
         0x01},  // varint too long
    };
    for (const auto& b : broken) EXPECT_FALSE(decode_update(b).has_value()) << b.size();
}

}  // namespace
}  // namespace vz::clipboard
