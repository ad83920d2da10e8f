#pragma once
// UTF-8 validation, lossy conversion and conversion from Latin-1.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vz::utf8 {

bool is_valid(std::string_view text);
// Replaces every invalid sequence with U+FFFD.
std::string lossy(std::string_view text);
// Each byte is the code point of the same value (ISO 8859-1).
std::string from_latin1(std::span<const uint8_t> bytes);

// The explicit bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069): they make text display in another order than it is written.
bool is_bidi_control(char32_t cp);

// A text that came from outside (a peer's close reason), made fit to show and log: invalid
// sequences become U+FFFD, tab, line breaks (also U+2028 and U+2029) and the other C0 and C1
// controls, DEL and the bidirectional controls become one space each (so nothing moves the cursor,
// starts an escape sequence or reorders what follows), and the result is cut to at most `max_bytes`
// bytes without splitting a character.
std::string plain_text(std::string_view text, size_t max_bytes = 256);

}  // namespace vz::utf8
