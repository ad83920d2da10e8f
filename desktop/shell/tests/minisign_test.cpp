/*
 * Checks the minisign parser and verifier against signatures made on the spot, then the update
 * settings compiled into the program. The signature tests parse a key once and pass it to
 * verify_minisign with data and signature text, varying one input at a time so that each refusal
 * has a single cause. The remaining tests need no server: they look at the built-in key and
 * endpoint, and at which endpoints count as a configured service.
 */
#include "desktop/shell/minisign.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "desktop/shell/app_context.hpp"
#include "desktop/shell/tests/minisign_signer.hpp"
#include "desktop/shell/updater.hpp"

namespace vz::shell {
namespace {

using testing::TestSigner;

TEST(Minisign, AcceptsBothSignatureKindsInEveryKeyForm) {
    TestSigner signer;
    const std::string data = "the new program\n";
    for (const std::string& key_text : {signer.public_key_setting(), signer.public_key_file()}) {
        auto key = parse_minisign_public_key(key_text);
        ASSERT_TRUE(key) << key.error();
        for (bool prehashed : {true, false}) {
            auto sig = signer.sign(data, prehashed);
            auto ok = verify_minisign(*key, data, sig);
            ASSERT_TRUE(ok) << ok.error();
            // Success hands back the trusted comment, here the signer's default text.
            EXPECT_EQ(*ok, "timestamp:0\tfile:update.bin");
            // The signature file may also travel as Base64 (as in an update description).
            EXPECT_TRUE(verify_minisign(*key, data, testing::b64(sig)));
        }
    }
}

TEST(Minisign, RefusesAlteredDataCommentsAndForeignKeys) {
    TestSigner signer, other;
    auto key = parse_minisign_public_key(signer.public_key_setting());
    ASSERT_TRUE(key);
    const std::string data(100000, 'x');
    auto sig = signer.sign(data);

    std::string altered = data;
    altered[500] = 'y';
    auto r = verify_minisign(*key, altered, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "signature verification failed");

    std::string comment_changed = sig;
    // The replacement has the same length and leaves the data signature intact, so only the
    // signature over the comment can fail. That is why the message differs from the one for
    // altered data.
    comment_changed.replace(comment_changed.find("timestamp:0"), 11, "timestamp:9");
    r = verify_minisign(*key, data, comment_changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "signature verification failed: trusted comment altered");

    // The other signer has its own random key id, so the mismatch is reported as a foreign key and
    // not as a failed verification.
    r = verify_minisign(*key, data, other.sign(data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "signature made with another key");

    // Empty text, text without the expected lines, a second line that decodes to just 3 bytes, and
    // a long run that is valid Base64 but no signature. Each must come back as an error.
    for (std::string junk : {std::string(), std::string("garbage"),
                             std::string("untrusted comment: x\nAAAA\n"), std::string(5000, 'A')})
        EXPECT_FALSE(verify_minisign(*key, data, junk));
    EXPECT_FALSE(parse_minisign_public_key("not a key"));
}

TEST(Minisign, BuiltInUpdateKeyIsAMinisignKeyOf152Characters) {
    // 152 Base64 characters hold 112 to 114 bytes. The exact size catches a setting that was cut
    // short or gained a stray newline.
    EXPECT_EQ(default_update_pubkey().size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key(default_update_pubkey()));
    auto endpoint = default_update_endpoint();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_NE(endpoint.find("/api/update/{{target}}/{{current_version}}"), std::string::npos);
}

TEST(Updater, OnlyARealServiceIsAskedForUpdates) {
    // The host's last label decides: "invalid" there is refused in any letter case, with a
    // trailing dot, or behind user info and a port. As the first label, in invalid.example.org, it
    // is an ordinary name.
    const std::pair<std::string, bool> cases[] = {
        {default_update_endpoint(), false},  // the build's placeholder
        {"", false},
        {"updates.example.org/x", false},
        {"https://updates.vuzeruduze.invalid/api/update/{{target}}/{{current_version}}", false},
        {"https://INVALID./x", false},
        {"https://user@host.Invalid:8443/x", false},
        {"https:///x", false},
        {"https://updates.example.org/api/update/{{target}}/{{current_version}}", true},
        {"https://127.0.0.1:8443/x", true},
        {"https://[::1]:8443/x", true},
        {"https://invalid.example.org/x", true},
    };
    for (const auto& [endpoint, configured] : cases) {
        UpdaterConfig config;
        config.endpoint = endpoint;
        EXPECT_EQ(update_service_configured(config), configured) << endpoint;
    }
    UpdaterConfig placeholder;
    placeholder.endpoint = default_update_endpoint();
    // The exact message shows that the check stops at the setting instead of reporting a failed
    // connection.
    auto r = check_for_update(placeholder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update check failed: no update service is configured");
}

}  // namespace
}  // namespace vz::shell
