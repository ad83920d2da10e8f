/*
 * Makes challenges, answers them and checks the answers. Prover and challenger each reach the same
 * X25519 shared secret from their own secret key and the other's public key, then pass it through
 * proof_from_shared, so a proof matches when both used the same keys, nonce and context. Nothing
 * is remembered between calls: the caller keeps the KeyChallengeSecret until the answer arrives
 * and hands out just its challenge member.
 */
#include "crypto/key_proof.hpp"

#include <openssl/crypto.h>

#include "crypto/blake3.hpp"
#include "crypto/noise.hpp"
#include "crypto/primitives.hpp"

namespace vz::crypto {
namespace {

// Hashed ahead of the shared secret when the key is derived, so both sides need the identical text
// or no proof verifies.
constexpr std::string_view kKeyLabel = "vuzeruduze key proof v1";

// The answer both sides compute from their shared secret.
ProofKey proof_from_shared(const prim::Bytes32& shared, std::span<const uint8_t> public_key,
                           const KeyChallenge& challenge, std::string_view context) {
    ProofKey key{};
    {
        Blake3Hasher derive;
        derive.update(kKeyLabel);
        derive.update(shared);
        key = derive.finalize();
    }
    // Every part but the last has a fixed length, so no two inputs read alike.
    Blake3Hasher mac(key);
    mac.update(challenge.nonce);
    mac.update(challenge.public_key);
    mac.update(public_key);
    mac.update(context);
    prim::cleanse(key);
    return mac.finalize();
}

}  // namespace

KeyChallengeSecret::~KeyChallengeSecret() {
    prim::cleanse(secret_key);
}

CryptoResult<KeyChallengeSecret> make_key_challenge() {
    auto params = noise_params();
    if (!params) return std::unexpected(params.error());
    auto pair = generate_keypair(*params);
    if (!pair) return std::unexpected(pair.error());
    KeyChallengeSecret out;
    out.secret_key = pair->secret_key;
    out.challenge.public_key = pair->public_key;
    // NoiseKeyPair has no wiping destructor, unlike KeyChallengeSecret, so this copy is wiped by
    // hand once out holds the key.
    prim::cleanse(pair->secret_key);
    if (!prim::random_bytes(out.challenge.nonce))
        return std::unexpected(CryptoError::handshake_failed(
            "keypair generation failed: " + prim::openssl_error_text("no random bytes")));
    return out;
}

std::optional<ProofKey> answer_key_challenge(std::span<const uint8_t> secret_key,
                                             std::span<const uint8_t> public_key,
                                             const KeyChallenge& challenge,
                                             std::string_view context) {
    // The two keys are not compared: if they do not belong together a proof is still made, but the
    // challenger derives a different shared secret and rejects it.
    if (public_key.size() != 32) return std::nullopt;
    auto shared = prim::x25519(secret_key, challenge.public_key);
    if (!shared) return std::nullopt;
    auto proof = proof_from_shared(*shared, public_key, challenge, context);
    prim::cleanse(*shared);
    return proof;
}

bool check_key_proof(const KeyChallengeSecret& challenge, std::span<const uint8_t> public_key,
                     std::string_view context, std::span<const uint8_t> proof) {
    // The comparison below reads 32 bytes from both buffers, so a proof of another length has to
    // be refused first.
    if (public_key.size() != 32 || proof.size() != 32) return false;
    auto shared = prim::x25519(challenge.secret_key, public_key);
    if (!shared) return false;
    auto expected = proof_from_shared(*shared, public_key, challenge.challenge, context);
    prim::cleanse(*shared);
    return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

}  // namespace vz::crypto
