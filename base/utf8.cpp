/*
 * Walks UTF-8 one sequence at a time to validate text, repair it or make it fit to show, and turns
 * Latin-1 into UTF-8. The loops over UTF-8 text all advance by what valid_len returns, so they
 * agree on what is valid. Where it returns 0, the validator stops, while the repairing loops put
 * in one U+FFFD, move on a single byte and try again.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace vz::utf8 {
namespace {

// Length of the valid sequence at s[i], or 0 when it is not valid UTF-8.
size_t valid_len(std::string_view s, size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 negative and break the range
    // checks below.
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // Leads C0 and C1 could only spell values below 0x80, which fit in one byte, so the range
    // starts at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // This check comes before the loop so that a sequence cut off by the end of the text is not
    // read past it.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Refuses values written with more bytes than they need, such as E0 80 80 for zero, and values
    // past the end of Unicode. Two-byte forms need no check because of their lead range.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogates are halves of UTF-16 pairs and not characters, so ED A0 80 (U+D800) is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

// The code point of one valid sequence.
char32_t code_point(std::string_view seq) {
    const auto lead = static_cast<uint8_t>(seq[0]);
    if (seq.size() == 1) return lead;
    // The shift yields the payload mask of the lead byte: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four. The sequence must already have passed valid_len, as nothing is checked here.
    char32_t cp = lead & (0x7F >> seq.size());
    for (size_t k = 1; k < seq.size(); ++k) cp = cp << 6 | (static_cast<uint8_t>(seq[k]) & 0x3F);
    return cp;
}

}  // namespace

bool is_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = valid_len(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = valid_len(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Going on by one byte keeps a good character after a broken sequence: E2 82 41 gives
            // two marks and then A.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string plain_text(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes));
    // Adds a piece whole or not at all, so the limit never splits a character.
    auto append = [&](std::string_view piece) {
        if (out.size() + piece.size() > max_bytes) return false;
        out.append(piece);
        return true;
    };
    for (size_t i = 0; i < text.size();) {
        const size_t n = valid_len(text, i);
        std::string_view piece = "\xEF\xBF\xBD";
        if (n > 0) {
            const char32_t cp = code_point(text.substr(i, n));
            const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 ||
                                 cp == 0x2029 || is_bidi_control(cp);
            piece = control ? std::string_view(" ") : text.substr(i, n);
        }
        // Stops at the first piece that does not fit instead of trying shorter ones after it, so
        // the result has no gaps: "abc" and a three-byte character with a limit of 4 give "abc".
        if (!append(piece)) break;
        // The step follows the length read, not the length written: a two-byte control becomes one
        // space but still moves on by two.
        i += n > 0 ? n : 1;
    }
    return out;
}

std::string from_latin1(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Values from 0x80 to 0xFF need two bytes, the top two bits going into the lead: E9
            // becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace vz::utf8
