/*
 * Converts bytes to hexadecimal and Base64 text and back. Both hex encoders share one digit loop,
 * and base64_encode is base64_append on an empty string. base64_append sizes its output first,
 * lets an AVX2 loop take the bulk of longer input where the processor has it, then hands the
 * remaining groups to a table-driven loop and the last one or two bytes to a padding step. One
 * input can pass through all three stages, so they must agree on the alphabet and on how far the
 * pointers have moved. The decoders give nullopt at the first violation, without partial output.
 */
#include "base/encoding.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vz::encoding {
namespace {

// `digits` must hold at least 16 characters. The high nibble comes first, so 0xAF gives "af" with
// the lower-case set.
std::string hex(std::span<const uint8_t> bytes, const char* digits) {
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or -1 outside the alphabet. '=' is also -1, so the decoder has
// to handle padding before it looks here.
constexpr std::array<int8_t, 256> make_reverse() {
    std::array<int8_t, 256> r{};
    for (auto& v : r) v = -1;
    // Stops at 64 because kAlphabet has a 65th element, the terminating NUL, which must stay -1.
    for (int i = 0; i < 64; ++i) r[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::span<const uint8_t> bytes) { return hex(bytes, "0123456789ABCDEF"); }

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        // Must come before the shift: a -1 combined by OR would be stored as 0xFF instead of being
        // refused.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64_encode(std::span<const uint8_t> in) {
    std::string out;
    base64_append(in, out);
    return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// 24 bytes into 32 characters at a time, for as long as 32 bytes can be read; returns how many
// input bytes it used (a multiple of 3). Each 128-bit lane takes 12 bytes: the bytes of every
// 3-byte group are spread over a 32-bit word, the four 6-bit fields are moved into the four bytes
// with two multiplies, and each field becomes its character by adding the offset of its range of
// the alphabet, picked with a shuffle.
__attribute__((target("avx2"))) size_t base64_avx2(const uint8_t* p, size_t n, char* o) {
    // Bytes a, b, c become b, a, c, b, so on this little-endian machine the low 16-bit half reads
    // as a:b and the high half as b:c. Each 6-bit field then lies whole inside one half.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                            2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Written twice because the shuffle looks up within each 128-bit lane separately.
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63,
        'A', 0, 0);
    size_t used = 0;
    // The two loads reach 28 bytes past `used` although only 24 are consumed, so the final bytes
    // are left to the scalar loop.
    for (; used + 32 <= n; used += 24, o += 32) {
        __m256i in = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + used + 12),
                                         reinterpret_cast<const __m128i*>(p + used));
        in = _mm256_shuffle_epi8(in, spread);
        // Keeping the high half of the product acts as a right shift: by 10 for the first field,
        // into byte 0, and by 6 for the third, into byte 2.
        __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                        _mm256_set1_epi32(0x04000040));
        // Here the multiplies shift left: by 4 for the second field, into byte 1, and by 8 for the
        // fourth, into byte 3.
        __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                        _mm256_set1_epi32(0x01000010));
        __m256i fields = _mm256_or_si256(hi, lo);
        // 0-25 -> 13 ('A'), 26-51 -> 0, 52-61 -> 1-10, 62 -> 11, 63 -> 12.
        __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        // The saturating subtraction gives 0 for 0-25 as well as 26-51; this mask tells them
        // apart. Field 5 gets range 13 and 'A' + 5 = 'F'; field 62 gets range 11 and '+'.
        __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), fields);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
    }
    return used;
}

bool use_avx2_base64() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace
#endif

void base64_append(std::span<const uint8_t> in, std::string& text) {
    // Two output characters per 12 input bits, from a table of all 4096 pairs.
    static const auto pairs = [] {
        std::array<std::array<char, 2>, 4096> t{};
        // Entry 66 is "BC": 66 >> 6 is 1 and 66 & 63 is 2.
        for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
        return t;
    }();
    const size_t start = text.size();
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // resize may move the buffer, so the output pointer is taken afterwards.
    text.resize(start + (in.size() + 2) / 3 * 4);
    char* o = text.data() + start;
    const uint8_t* p = in.data();
    size_t n = in.size() / 3;
#if defined(__x86_64__) && defined(__GNUC__)
    // With 40 bytes, n starts at 13; the vector loop uses 24 bytes and writes 32 characters,
    // leaving 5 whole groups and 1 odd byte. Since `used` is a multiple of 3, in.size() % 3 still
    // gives the right tail.
    if (use_avx2_base64() && in.size() >= 32) {
        const size_t used = base64_avx2(p, in.size(), o);
        p += used;
        o += used / 3 * 4;
        n -= used / 3;
    }
#endif
    for (size_t k = 0; k < n; ++k, p += 3, o += 4) {
        // "Man" is 0x4D616E: the upper 12 bits pick "TW" and the lower 12 pick "Fu".
        uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        std::memcpy(o, pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    }
    const size_t rest = in.size() % 3;
    if (rest == 1) {
        uint32_t v = uint32_t(p[0]) << 16;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = o[3] = '=';
    } else if (rest == 2) {
        uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = '=';
    }
}

// Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // Padding only at the very end, in the last one or two places.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                v[j] = 0;
                ++pad;
            } else {
                // Refuses a character after padding within the group, as in "AB=C".
                if (pad) return std::nullopt;
                v[j] = kReverse[static_cast<uint8_t>(c)];
                if (v[j] < 0) return std::nullopt;
            }
        }
        // "TQ==" gives 19, 16, 0, 0, so n is 0x4D0000, and two pads leave just the byte 0x4D.
        // "TR==" would give the same byte, but its 17 has a low bit set, which the check below
        // refuses.
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
        // Non-canonical trailing bits are refused.
        if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15))) return std::nullopt;
    }
    return out;
}

}  // namespace vz::encoding
