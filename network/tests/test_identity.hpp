#pragma once
// Device identities for the rendezvous tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/identity.hpp"
#include "crypto/noise.hpp"

namespace vz::network::test {

// A device identity whose secret key is 32 bytes of `fill` (a valid X25519 secret key): the same
// fill always gives the same key pair.
inline crypto::DeviceIdentity test_identity(std::uint8_t fill) {
    std::vector<std::uint8_t> secret(32, fill);
    auto pub = crypto::x25519_public_key(secret);
    EXPECT_TRUE(pub.has_value());
    std::vector<std::uint8_t> public_key;
    if (pub) public_key.assign(pub->begin(), pub->end());
    return crypto::DeviceIdentity(std::move(secret), std::move(public_key));
}

}  // namespace vz::network::test
