#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/utf8.hpp"

using namespace vz::encoding;

TEST(Encoding, Base64RoundTripsAndVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : vectors) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), enc);
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec);
        EXPECT_EQ(std::string(dec->begin(), dec->end()), plain);
    }
    for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v\n", "Zm*v", "Zh=="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Encoding, Base64AppendKeepsWhatIsAlreadyThere) {
    std::string text = "head:";
    base64_append(as_bytes(std::string("foob")), text);
    EXPECT_EQ(text, "head:Zm9vYg==");
    text.assign("x");
    base64_append(as_bytes(std::string("fooba")), text);
    EXPECT_EQ(text, "xZm9vYmE=");
    base64_append(as_bytes(std::string()), text);
    EXPECT_EQ(text, "xZm9vYmE=");
}

// Every byte value in each of the three positions of a group, and each tail length, against a
// bit-by-bit reference.
TEST(Encoding, Base64MatchesABitwiseReferenceForEveryByteAndLength) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto reference = [&](const std::vector<uint8_t>& in) {
        std::string out;
        size_t bits = 0, n = 0;
        for (uint8_t b : in) {
            bits = (bits << 8) | b;
            n += 8;
            while (n >= 6) out += alphabet[(bits >> (n -= 6)) & 63];
        }
        if (n) out += alphabet[(bits << (6 - n)) & 63];
        while (out.size() % 4) out += '=';
        return out;
    };
    // Three runs of 0..255 with one filler byte after each: a run starts two places further
    // along a group than the one before, so each value meets each place once.
    std::vector<uint8_t> data;
    for (int run = 0; run < 3; ++run) {
        for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
        data.push_back(0x5A);
    }
    // Lengths about the 24-byte steps of the vectorised path and what it leaves to the plain one.
    for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{31},
                       size_t{32}, size_t{33}, size_t{55}, size_t{56}, size_t{57}, size_t{769},
                       size_t{770}, data.size()}) {
        std::vector<uint8_t> in(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
        auto enc = base64_encode(in);
        EXPECT_EQ(enc, reference(in)) << len;
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec) << len;
        EXPECT_EQ(*dec, in) << len;
    }
}

TEST(Encoding, Hex) {
    const uint8_t bytes[] = {0x00, 0xab, 0xFF, 0x10};
    EXPECT_EQ(hex_lower(bytes), "00abff10");
    EXPECT_EQ(hex_upper(bytes), "00ABFF10");
    EXPECT_EQ(*hex_decode("00ABff10"), std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
}

TEST(Utf8, ValidationAndLossy) {
    EXPECT_TRUE(vz::utf8::is_valid("plain ascii"));
    EXPECT_TRUE(vz::utf8::is_valid("\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_FALSE(vz::utf8::is_valid("\xC3"));
    EXPECT_FALSE(vz::utf8::is_valid("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(vz::utf8::is_valid("\xC0\xAF"));      // overlong
    EXPECT_EQ(vz::utf8::lossy("a\xFF"
                              "b"),
              "a\xEF\xBF\xBD"
              "b");
}

// Text from outside (a peer's close reason) as it may be shown and logged.
TEST(Utf8, PlainText) {
    using vz::utf8::plain_text;
    const std::pair<std::string, std::string> cases[] = {
        {"viewer closed the window", "viewer closed the window"},
        {"", ""},
        {"line\nbreak\r\ttab", "line break  tab"},
        {"\x1b[31mred\x1b[0m", " [31mred [0m"},  // no terminal escape survives
        {std::string("nul\0byte", 8), "nul byte"},
        {"del\x7f", "del "},
        {"c1\xc2\x85\xc2\x9b", "c1  "},                            // NEL, CSI
        {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},            // invalid UTF-8
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"abc\u202edcba", "abc dcba"},                             // right-to-left override
        {"\u2066\u2069\u200e\u200f\u061c\u202a", "      "},
        {"p\u2028q\u2029", "p q "},
        {"\u00e7a va \u20ac", "\u00e7a va \u20ac"},  // plain text stays
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(plain_text(given), shown) << given;
        EXPECT_TRUE(vz::utf8::is_valid(plain_text(given))) << given;
    }
    // Cut to the limit without splitting a character.
    EXPECT_EQ(plain_text(std::string(300, 'a')).size(), 256u);
    EXPECT_EQ(plain_text("ab\xe2\x82\xac", 4), "ab");
    EXPECT_EQ(plain_text("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
    EXPECT_EQ(plain_text("a\xff", 3), "a");
}

TEST(Utf8, FromLatin1) {
    const uint8_t bytes[] = {'A', 0x7F, 0x80, 0xE9, 0xFF};
    EXPECT_EQ(vz::utf8::from_latin1(bytes), "A\x7F\xC2\x80\xC3\xA9\xC3\xBF");
    EXPECT_EQ(vz::utf8::from_latin1({}), "");
}
