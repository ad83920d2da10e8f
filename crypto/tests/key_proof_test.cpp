// A key proof is accepted only from the holder of the secret key, for the challenge and the
// context it was made for.
#include <gtest/gtest.h>

#include "crypto/key_proof.hpp"
#include "crypto/noise.hpp"

namespace vz::crypto {
namespace {

TEST(KeyProof, OnlyTheSecretsHolderAnswersAndEachAnswerFitsOneChallenge) {
    auto params = noise_params();
    ASSERT_TRUE(params.has_value());
    auto identity = generate_keypair(*params);
    auto other = generate_keypair(*params);
    ASSERT_TRUE(identity && other);
    auto challenge = make_key_challenge();
    auto second = make_key_challenge();
    ASSERT_TRUE(challenge && second);
    EXPECT_NE(challenge->challenge.nonce, second->challenge.nonce);

    auto proof =
        answer_key_challenge(identity->secret_key, identity->public_key, challenge->challenge, "a");
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE(check_key_proof(*challenge, identity->public_key, "a", *proof));

    // Another secret key, another context, another challenge, a key or an answer altered: refused.
    auto stranger =
        answer_key_challenge(other->secret_key, identity->public_key, challenge->challenge, "a");
    ASSERT_TRUE(stranger.has_value());
    EXPECT_FALSE(check_key_proof(*challenge, identity->public_key, "a", *stranger));
    EXPECT_FALSE(check_key_proof(*challenge, identity->public_key, "b", *proof));
    EXPECT_FALSE(check_key_proof(*second, identity->public_key, "a", *proof));
    EXPECT_FALSE(check_key_proof(*challenge, other->public_key, "a", *proof));
    auto altered = *proof;
    altered[31] ^= 1;
    EXPECT_FALSE(check_key_proof(*challenge, identity->public_key, "a", altered));
    EXPECT_FALSE(check_key_proof(*challenge, identity->public_key, "a",
                                 std::span<const uint8_t>(proof->data(), 31)));

    // A low-order public key gives no shared secret: nothing proves it.
    const Key32 zero{};
    EXPECT_FALSE(check_key_proof(*challenge, zero, "a", *proof));
    KeyChallenge low_order{zero, challenge->challenge.nonce};
    EXPECT_FALSE(answer_key_challenge(identity->secret_key, identity->public_key, low_order, "a"));
}

}  // namespace
}  // namespace vz::crypto
