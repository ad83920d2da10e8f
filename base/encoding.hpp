#pragma once
// Hexadecimal and Base64 (standard alphabet, with padding).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::encoding {

std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_upper(std::span<const uint8_t> bytes);
// Accepts upper and lower case; empty on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const uint8_t> bytes);
// Appends the same text to `out`, reusing its capacity.
void base64_append(std::span<const uint8_t> bytes, std::string& out);
// Strict: standard alphabet, padding required, no white space.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vz::encoding
