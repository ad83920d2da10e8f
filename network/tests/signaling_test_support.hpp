#pragma once
// Helpers shared by the rendezvous protocol tests.
#include <gtest/gtest.h>

#include <string_view>

#include "base/encoding.hpp"
#include "network/signaling_codec.hpp"

namespace vz::network::testing {

// The bytes a hex text stands for; a text that is not hex fails the test.
inline Bytes hex(std::string_view text) {
    auto b = encoding::hex_decode(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

}  // namespace vz::network::testing
