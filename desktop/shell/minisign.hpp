#pragma once
// Verification of minisign signatures (Ed25519, plain or over the BLAKE2b-512 prehash).
#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace vz::shell {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Accepts the key as the public-key file's text, its key line alone, or the Base64 of the file
// (the form of the build setting).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Verifies `data` against a signature file's text (or the Base64 of that text): the signature
// over the data and the global signature over the trusted comment must both hold, under a key
// whose id matches. Returns the trusted comment.
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        std::string_view data,
                                                        std::string_view signature);

// Base64 (standard alphabet, padding required). Empty on malformed input.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vz::shell
