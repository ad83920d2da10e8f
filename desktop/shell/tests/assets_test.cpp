/*
 * Checks that embedded frontend files are found by exact key and unpacked on reading, and that the
 * content security policy names the hash of the script as it is served. The listing gives the
 * stored bytes while a lookup gives the plain ones, and the first test weighs one against the
 * other. The last test passes in a small table of its own to see what becomes of bytes that cannot
 * be unpacked.
 */
#include "desktop/shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vz::shell {
namespace {

std::string policy_hash(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 32 digest bytes become 44 base64 characters, and EVP_EncodeBlock adds a terminating NUL,
    // so 45 of the 64 bytes are used.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(FrontendAssets, ServesTheBuiltPagesByExactKey) {
    FrontendAssets assets;
    auto index = assets.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(index->find("/assets/index-"), std::string::npos);
    // The leading slash is part of the key, and dot segments are not resolved.
    EXPECT_FALSE(assets.get("index.html"));
    EXPECT_FALSE(assets.get("/favicon.ico"));
    EXPECT_FALSE(assets.get("/../index.html"));

    auto list = assets.list();
    ASSERT_GE(list.size(), 3u);
    // The policy test below takes the front entry as the script, so it depends on this order.
    EXPECT_TRUE(list.front().first.ends_with(".js"));
    EXPECT_TRUE(list.back().first == "/index.html");
    size_t plain = 0, stored = 0;
    for (auto& [key, bytes] : list) {
        auto file = assets.get(key);
        ASSERT_TRUE(file) << key;
        plain += file->size();
        stored += bytes.size();
    }
    EXPECT_LT(stored * 2, plain);  // stored compressed
}

TEST(FrontendAssets, PolicyCarriesTheHashOfThePlainScript) {
    FrontendAssets assets;
    auto list = assets.list();
    std::string script_key(list.front().first);
    auto script = assets.get(script_key);
    ASSERT_TRUE(script);
    auto hashes = assets.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], policy_hash(*script));
    // The hashes do not depend on the path asked for, even one that names no page.
    EXPECT_EQ(assets.script_hashes("/anything"), hashes);
    EXPECT_EQ(assets.policy_for("/index.html"),
              "default-src 'self'; script-src 'self' " + hashes[0] +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src "
                  "'self' ws: wss: http: https:; media-src 'self' blob:");
}

TEST(FrontendAssets, DamagedStoredBytesAreAbsent) {
    static const unsigned char junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const AssetEntry entries[] = {{"/x.js", {junk, sizeof junk}, 100}};
    static const AssetTable table{entries, {}, {}};
    FrontendAssets assets(table);
    EXPECT_FALSE(assets.get("/x.js"));
    EXPECT_TRUE(assets.script_hashes("/x.js").empty());
}

}  // namespace
}  // namespace vz::shell
