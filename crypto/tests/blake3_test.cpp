/*
 * Checks BLAKE3 against a JSON file of published vectors, covering one-shot, keyed and incremental
 * hashing with extended output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "crypto/blake3.hpp"

// The official test vectors, as shipped by Debian's golang-lukechampine-blake3-dev.
static const char* kVectors = "/usr/share/gocode/src/lukechampine.com/blake3/testdata/vectors.json";

TEST(Blake3, OfficialVectors) {
    std::ifstream in(kVectors);
    // A missing vector file fails the test and does not skip it.
    ASSERT_TRUE(in) << "missing " << kVectors << " (scripts/bootstrap installs it)";
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = vz::json::parse_strict(ss.str());
    ASSERT_TRUE(doc.has_value());
    std::string key_text = (*doc)["key"].get<std::string>();
    // The key is plain text used byte for byte, not hex.
    std::array<uint8_t, 32> key{};
    std::copy(key_text.begin(), key_text.end(), key.begin());
    int count = 0;
    for (const auto& c : (*doc)["cases"]) {
        size_t len = c["input_len"].get<size_t>();
        std::vector<uint8_t> input(len);
        // The vectors give just a length; the input is the repeating pattern 0 to 250, so byte 251
        // is 0 again.
        for (size_t i = 0; i < len; ++i) input[i] = static_cast<uint8_t>(i % 251);
        std::string hash = c["hash"].get<std::string>();
        std::string keyed = c["keyed_hash"].get<std::string>();
        // The expected text is longer than the default digest; its first 64 hex digits are the 32
        // bytes compared here.
        EXPECT_EQ(vz::encoding::hex_lower(vz::crypto::blake3(input)), hash.substr(0, 64)) << len;
        EXPECT_EQ(vz::encoding::hex_lower(vz::crypto::blake3_keyed(key, input)), keyed.substr(0, 64))
            << len;
        vz::crypto::Blake3Hasher h;
        // Splitting in two checks that buffering between updates does not change the result. For
        // length 1 the first part is empty.
        h.update(std::span(input).first(len / 2));
        h.update(std::span(input).subspan(len / 2));
        std::vector<uint8_t> xof(hash.size() / 2);
        h.finalize(xof);
        EXPECT_EQ(vz::encoding::hex_lower(xof), hash) << len;
        ++count;
    }
    // Guards against an empty or cut-down case list, which would otherwise pass without testing
    // anything.
    EXPECT_GE(count, 20);
}
