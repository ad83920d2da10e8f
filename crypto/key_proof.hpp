#pragma once
// Proof that a peer holds the secret half of an X25519 key pair, answered to a challenge: the
// challenger sends a fresh key pair's public half and a nonce; the prover answers with a BLAKE3
// keyed hash of the challenge, its public key and a context text (what the proof is for), under a
// key derived from the X25519 shared secret of its secret key and the challenge key. Only the two
// holders of the secret halves can compute it; a fresh challenge makes every answer single-use.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/error.hpp"

namespace vz::crypto {

using ProofKey = std::array<uint8_t, 32>;

struct KeyChallenge {
    ProofKey public_key{};  // the challenger's fresh X25519 public key
    ProofKey nonce{};
};

// The challenger's half: a fresh key pair and nonce, with the secret it keeps to check the answer.
struct KeyChallengeSecret {
    KeyChallenge challenge;
    ProofKey secret_key{};
    KeyChallengeSecret() = default;
    KeyChallengeSecret(const KeyChallengeSecret&) = default;
    KeyChallengeSecret& operator=(const KeyChallengeSecret&) = default;
    ~KeyChallengeSecret();
};

// A fresh challenge ("keypair generation failed: ..." when no random bytes can be had).
CryptoResult<KeyChallengeSecret> make_key_challenge();

// The prover's answer: empty when `secret_key` is not 32 bytes or the exchange gives no secret
// (a low-order challenge key).
std::optional<ProofKey> answer_key_challenge(std::span<const uint8_t> secret_key,
                                             std::span<const uint8_t> public_key,
                                             const KeyChallenge& challenge,
                                             std::string_view context);

// Checks an answer against the challenge it answers, in constant time: false for a wrong answer,
// a public key that is not 32 bytes, or one that gives no shared secret (a low-order point).
bool check_key_proof(const KeyChallengeSecret& challenge, std::span<const uint8_t> public_key,
                     std::string_view context, std::span<const uint8_t> proof);

}  // namespace vz::crypto
