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

}  // namespace vz::utf8
