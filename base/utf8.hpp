#pragma once
// UTF-8 validation and lossy conversion.
#include <string>
#include <string_view>

namespace vz::utf8 {

bool is_valid(std::string_view text);
// Replaces every invalid sequence with U+FFFD.
std::string lossy(std::string_view text);

}  // namespace vz::utf8
