// An input-stream message from the viewer. An event that decodes encodes to bytes that decode
// and encode to the same bytes (compared as bytes, so that a NaN coordinate compares too).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/input_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto event = vz::core::decode_input_event(std::span<const uint8_t>(data, size));
    if (!event) return 0;
    auto bytes = vz::core::encode_input_event(*event);
    auto again = vz::core::decode_input_event(bytes);
    if (!again || vz::core::encode_input_event(*again) != bytes) std::abort();
    return 0;
}
