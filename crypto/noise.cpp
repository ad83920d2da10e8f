/*
 * Runs one side of a three-message Noise XX handshake and turns the finished state into two
 * transport keys. NoiseHandshake::create fills a State; write_message and read_message then
 * alternate, each walking the token list of the current message in kPatterns. Public keys and
 * ciphertexts go into the running hash h, and DH results into the chaining key ck, so the two
 * sides agree only if they process the same bytes in the same order. A failure partway through a
 * message marks the State broken for good. noise_into_transport consumes the handshake at the end.
 */
#include "crypto/noise.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/log.hpp"
#include "crypto/primitives.hpp"

namespace vz::crypto {
namespace {

constexpr std::string_view kNoiseTarget = "vuzeruduze_crypto::noise";
constexpr size_t kDhLen = 32;
constexpr size_t kTagLen = 16;

// E and S carry a public key in the message; EE, ES and SE carry no bytes and mix a DH result into
// the keys.
enum class Token { E, S, EE, ES, SE };

// XX's three message patterns.
constexpr Token kMsg0[] = {Token::E};
// The order matters: EE sets the first key, so the static key of S already travels encrypted, and
// ES can only follow S because the reader needs that static key for it.
constexpr Token kMsg1[] = {Token::E, Token::EE, Token::S, Token::ES};
constexpr Token kMsg2[] = {Token::S, Token::SE};
constexpr std::span<const Token> kPatterns[] = {kMsg0, kMsg1, kMsg2};
// Has to equal the number of entries in kPatterns: next_message indexes that array and reaches
// this value when the handshake is finished.
constexpr int kMessageCount = 3;

}  // namespace

std::string_view role_name(HandshakeRole role) {
    return role == HandshakeRole::Initiator ? "Initiator" : "Responder";
}

CryptoResult<NoiseParams> parse_noise_params(std::string_view name) {
    auto refuse = [&](std::string_view why) {
        return crypto_fail(CryptoError::handshake_failed(fmt::format("invalid pattern: {}", why)));
    };
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = name.find('_', start);
        // On the last part pos is npos, which as a length takes the rest of the name. Empty parts
        // are kept, so a doubled underscore changes the count and the name is refused.
        parts.emplace_back(name.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    // The count is tested first because the checks below index up to parts[4]. "Noise_XX" has two
    // parts and stops here, while a name ending in "SHA256" gets as far as the hash check.
    if (parts.size() != 5 || parts[0] != "Noise") return refuse("not a Noise protocol name");
    if (parts[1] != "XX") return refuse(fmt::format("unsupported handshake pattern {}", parts[1]));
    if (parts[2] != "25519") return refuse(fmt::format("unsupported DH function {}", parts[2]));
    if (parts[3] != "ChaChaPoly") return refuse(fmt::format("unsupported cipher {}", parts[3]));
    if (parts[4] != "BLAKE2s") return refuse(fmt::format("unsupported hash {}", parts[4]));
    return NoiseParams{std::string(name), parts[1], parts[2], parts[3], parts[4]};
}

CryptoResult<NoiseParams> noise_params() {
    return parse_noise_params(kNoiseProtocolName);
}

CryptoResult<NoiseKeyPair> generate_keypair(const NoiseParams& params) {
    if (params.dh != "25519")
        return crypto_fail(
            CryptoError::handshake_failed("keypair generation failed: unsupported DH function"));
    NoiseKeyPair pair;
    if (!prim::random_bytes(pair.secret_key))
        return crypto_fail(CryptoError::handshake_failed(
            fmt::format("keypair generation failed: {}",
                        prim::openssl_error_text("random source unavailable"))));
    auto pub = prim::x25519_public(pair.secret_key);
    if (!pub) {
        // NoiseKeyPair does not wipe itself, so the unused secret is cleared before the error
        // leaves.
        prim::cleanse(pair.secret_key);
        return crypto_fail(CryptoError::handshake_failed(fmt::format(
            "keypair generation failed: {}", prim::openssl_error_text("X25519 failed"))));
    }
    pair.public_key = *pub;
    return pair;
}

std::optional<Key32> x25519_public_key(std::span<const uint8_t> secret_key) {
    return prim::x25519_public(secret_key);
}

// ---------------------------------------------------------------------------------------------

NoiseCipherState::~NoiseCipherState() {
    prim::cleanse(key_);
}

// The first call uses nonce 0, the next 1, and so on. A copy of this object carries the same key
// and counter, so only one of them may go on encrypting: a nonce must not repeat under one key.
std::vector<uint8_t> NoiseCipherState::encrypt_with_ad(std::span<const uint8_t> ad,
                                                       std::span<const uint8_t> plaintext) {
    return prim::chachapoly_encrypt(key_, nonce_++, ad, plaintext);
}

std::optional<std::vector<uint8_t>> NoiseCipherState::decrypt_with_ad(
    std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext) {
    auto r = prim::chachapoly_decrypt(key_, nonce_, ad, ciphertext);
    // Counting only successes keeps the counter level with the sender's, so a damaged message does
    // not spoil the genuine one after it. Messages must be decrypted in the order they were
    // encrypted.
    if (r) ++nonce_;
    return r;
}

NoiseOutcome::~NoiseOutcome() {
    prim::cleanse(initiator_key);
    prim::cleanse(responder_key);
}

// ---------------------------------------------------------------------------------------------

struct NoiseHandshake::State {
    HandshakeRole role;
    int next_message = 0;  // index into kPatterns
    // Set once hashes or keys may have moved on partway through a message. It is not reset, so the
    // caller has to start a new handshake.
    bool broken = false;   // a failed message leaves the state unusable

    // SymmetricState
    Key32 h{};
    Key32 ck{};
    // Empty until the first mix_key. While it is empty, encrypt_and_hash and decrypt_and_hash pass
    // data through in the clear.
    std::optional<Key32> k;
    uint64_t n = 0;

    Key32 s_secret{}, s_public{};
    std::optional<Key32> e_secret, e_public;
    // When set, replaces the random ephemeral secret in write_message, which makes the messages
    // reproducible.
    std::optional<Key32> fixed_e;
    std::optional<Key32> rs, re;

    // Also covers the early exits of create and noise_into_transport, since the State is owned by
    // a unique_ptr there.
    ~State() {
        prim::cleanse(ck);
        if (k) prim::cleanse(*k);
        prim::cleanse(s_secret);
        if (e_secret) prim::cleanse(*e_secret);
        if (fixed_e) prim::cleanse(*fixed_e);
    }

    bool initiator() const { return role == HandshakeRole::Initiator; }
    // Messages 0 and 2 belong to the initiator and message 1 to the responder. The result means
    // nothing once next_message is 3, so callers test is_finished first.
    bool my_turn() const { return (next_message % 2 == 0) == initiator(); }

    // Each call hashes the old h followed by the new data, so h depends on the whole transcript
    // and its order.
    void mix_hash(std::span<const uint8_t> data) { h = prim::blake2s({h, data}); }

    // HKDF(ck, ikm, 2): ck, k = output1, output2; a new key resets the nonce.
    void mix_key(std::span<const uint8_t> ikm) {
        Key32 temp = prim::hmac_blake2s(ck, {ikm});
        static constexpr uint8_t one = 1, two = 2;
        Key32 out1 = prim::hmac_blake2s(temp, {std::span(&one, 1)});
        // The second output covers the first one plus the byte 2, so out1 has to be computed
        // before it and wiped after it.
        Key32 out2 = prim::hmac_blake2s(temp, {out1, std::span(&two, 1)});
        ck = out1;
        k = out2;
        n = 0;
        prim::cleanse(temp);
        prim::cleanse(out1);
        prim::cleanse(out2);
    }

    // The ciphertext is bound to everything before it by using h as associated data. Only then is
    // the output mixed into h, because the reader must decrypt with the same earlier value.
    std::vector<uint8_t> encrypt_and_hash(std::span<const uint8_t> plaintext) {
        std::vector<uint8_t> out;
        if (k)
            out = prim::chachapoly_encrypt(*k, n++, h, plaintext);
        else
            out.assign(plaintext.begin(), plaintext.end());
        mix_hash(out);
        return out;
    }

    std::optional<std::vector<uint8_t>> decrypt_and_hash(std::span<const uint8_t> ciphertext) {
        std::optional<std::vector<uint8_t>> out;
        if (k) {
            out = prim::chachapoly_decrypt(*k, n, h, ciphertext);
            // Leaves before n and h change. The caller still marks the handshake broken, as
            // earlier tokens of the message have already been applied.
            if (!out) return std::nullopt;
            ++n;
        } else {
            out.emplace(ciphertext.begin(), ciphertext.end());
        }
        // Mixes the received bytes, not the decrypted ones, to match what the writer mixed in.
        mix_hash(ciphertext);
        return out;
    }

    // The DH of a token: ee, es or se, seen from this side ("es" is the initiator's ephemeral
    // with the responder's static key, whichever side computes it).
    bool mix_dh(Token t) {
        // For ES on the initiator, the first line gives true and the second false: our ephemeral
        // with rs. On the responder both flip, giving our static with re, which yields the same
        // shared secret. SE is the mirror image, and EE uses both ephemerals.
        const bool our_ephemeral = t == Token::EE || (t == Token::ES) == initiator();
        const bool their_ephemeral = t == Token::EE || (t == Token::SE) == initiator();
        if (our_ephemeral && !e_secret) return false;
        const Key32* secret = our_ephemeral ? &*e_secret : &s_secret;
        const std::optional<Key32>* peer = their_ephemeral ? &re : &rs;
        // The peer's key is there only if its E or S token came earlier, which the order in
        // kPatterns ensures.
        if (!*peer) return false;
        auto shared = prim::x25519(*secret, **peer);
        if (!shared) return false;
        mix_key(*shared);
        prim::cleanse(*shared);
        return true;
    }
};

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
// A moved-from handshake holds a null s_, and the methods dereference it unchecked, so it may only
// be assigned to or destroyed.
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
// Defined here, where State is complete, because destroying the unique_ptr needs the full type.
NoiseHandshake::~NoiseHandshake() = default;

CryptoResult<NoiseHandshake> NoiseHandshake::create(HandshakeRole role,
                                                    std::span<const uint8_t> local_static_secret,
                                                    const NoiseHandshakeOptions& options) {
    auto params = noise_params();
    if (!params) return std::unexpected(params.error());
    auto build_failed = [](std::string_view why) {
        return crypto_fail(CryptoError::handshake_failed(fmt::format("build failed: {}", why)));
    };
    // s_secret is a fixed 32-byte array, so the length must be settled before the copy below.
    if (local_static_secret.size() != kDhLen)
        return build_failed(
            fmt::format("static key must be 32 bytes, got {}", local_static_secret.size()));
    try {
        auto s = std::make_unique<State>();
        s->role = role;
        std::copy(local_static_secret.begin(), local_static_secret.end(), s->s_secret.begin());
        auto pub = prim::x25519_public(s->s_secret);
        if (!pub) return build_failed(prim::openssl_error_text("X25519 failed"));
        s->s_public = *pub;
        s->fixed_e = options.fixed_ephemeral_secret;

        // InitializeSymmetric: a name longer than the hash output is hashed.
        std::string_view name = params->name;
        auto name_bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
        // The protocol name in use has 33 characters, one too many to be padded with zeros, so it
        // takes the hashing branch.
        if (name_bytes.size() <= 32) {
            s->h = {};
            std::copy(name_bytes.begin(), name_bytes.end(), s->h.begin());
        } else {
            s->h = prim::blake2s({name_bytes});
        }
        // Copied before the prologue is mixed in, so the prologue affects h but not the starting
        // value of ck.
        s->ck = s->h;
        // Runs for an empty prologue too. It still replaces h with a new hash, and skipping it
        // would leave the two sides with different values.
        s->mix_hash(options.prologue);  // XX has no pre-messages

        log::debug(kNoiseTarget, "created noise handshake", {{"role", role_name(role)}});
        return NoiseHandshake(std::move(s));
    } catch (const std::exception& e) {
        return build_failed(e.what());
    }
}

HandshakeRole NoiseHandshake::role() const {
    return s_->role;
}
bool NoiseHandshake::is_finished() const {
    return s_->next_message >= kMessageCount;
}
bool NoiseHandshake::is_my_turn() const {
    // The finished test is needed: with next_message at 3, which is odd, my_turn alone would
    // report true for the responder.
    return !is_finished() && s_->my_turn();
}
const Key32& NoiseHandshake::local_static_public() const {
    return s_->s_public;
}
std::span<const uint8_t> NoiseHandshake::handshake_hash() const {
    // A view into the State, not a copy: it changes with the next message and ends with the
    // handshake. Both sides hold the same value after processing the same messages.
    return s_->h;
}

CryptoResult<std::vector<uint8_t>> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
    auto fail = [](std::string_view why) {
        return crypto_fail(CryptoError::handshake_failed(fmt::format("write failed: {}", why)));
    };
    State& s = *s_;
    // These three refusals come before anything is touched, so a call out of turn does no harm and
    // the handshake can go on.
    if (s.broken) return fail("handshake state unusable after an earlier failure");
    if (is_finished()) return fail("handshake already finished");
    if (!s.my_turn()) return fail("not this side's turn to write");
    try {
        std::vector<uint8_t> out;
        for (Token t : kPatterns[s.next_message]) {
            switch (t) {
                case Token::E: {
                    Key32 secret{};
                    if (s.fixed_e) {
                        secret = *s.fixed_e;
                    } else if (!prim::random_bytes(secret)) {
                        s.broken = true;
                        return fail(prim::openssl_error_text("random source unavailable"));
                    }
                    auto pub = prim::x25519_public(secret);
                    if (!pub) {
                        s.broken = true;
                        return fail(prim::openssl_error_text("X25519 failed"));
                    }
                    // Kept for the DH tokens that follow in this message and in later ones; the
                    // local copy is then wiped.
                    s.e_secret = secret;
                    s.e_public = *pub;
                    prim::cleanse(secret);
                    out.insert(out.end(), pub->begin(), pub->end());
                    // The ephemeral key is sent in the clear but still hashed, so a changed byte
                    // makes later decryption fail.
                    s.mix_hash(*pub);
                    break;
                }
                case Token::S: {
                    auto c = s.encrypt_and_hash(s.s_public);
                    out.insert(out.end(), c.begin(), c.end());
                    break;
                }
                default:
                    if (!s.mix_dh(t)) {
                        s.broken = true;
                        return fail("DH failed");
                    }
            }
        }
        // Done even for an empty payload: once a key is set this adds a 16-byte tag that
        // authenticates the transcript so far.
        auto c = s.encrypt_and_hash(payload);
        out.insert(out.end(), c.begin(), c.end());
        // The size is known only after the keys and hash have advanced, so a message that is too
        // long ends the handshake. In the second message 32 + 48 + 16 = 96 bytes are overhead,
        // leaving at most 65,439 for the payload.
        if (out.size() > kNoiseMaxMessageLength) {
            s.broken = true;
            return fail(
                fmt::format("message of {} bytes exceeds {}", out.size(), kNoiseMaxMessageLength));
        }
        // Advanced only after the whole message is built, so a failed one never counts as sent.
        ++s.next_message;
        return out;
    } catch (const std::exception& e) {
        s.broken = true;
        return fail(e.what());
    }
}

CryptoResult<std::vector<uint8_t>> NoiseHandshake::read_message(std::span<const uint8_t> message) {
    auto fail = [](std::string_view why) {
        return crypto_fail(CryptoError::handshake_failed(fmt::format("read failed: {}", why)));
    };
    State& s = *s_;
    if (s.broken) return fail("handshake state unusable after an earlier failure");
    if (is_finished()) return fail("handshake already finished");
    if (s.my_turn()) return fail("not this side's turn to read");
    if (message.size() > kNoiseMaxMessageLength) {
        s.broken = true;
        return fail(
            fmt::format("message of {} bytes exceeds {}", message.size(), kNoiseMaxMessageLength));
    }
    try {
        auto rest = message;
        for (Token t : kPatterns[s.next_message]) {
            switch (t) {
                case Token::E: {
                    if (rest.size() < kDhLen) {
                        s.broken = true;
                        return fail("message too short");
                    }
                    Key32 re{};
                    std::copy_n(rest.begin(), kDhLen, re.begin());
                    s.re = re;
                    s.mix_hash(re);
                    rest = rest.subspan(kDhLen);
                    break;
                }
                case Token::S: {
                    // In both messages that carry S a key is already set, so this is 32 + 16 = 48
                    // bytes. Decryption drops the tag and leaves the 32 bytes that fit rs below.
                    size_t len = kDhLen + (s.k ? kTagLen : 0);
                    if (rest.size() < len) {
                        s.broken = true;
                        return fail("message too short");
                    }
                    auto plain = s.decrypt_and_hash(rest.first(len));
                    if (!plain) {
                        s.broken = true;
                        return fail("decryption of the static key failed");
                    }
                    Key32 rs{};
                    std::copy(plain->begin(), plain->end(), rs.begin());
                    s.rs = rs;
                    rest = rest.subspan(len);
                    break;
                }
                default:
                    if (!s.mix_dh(t)) {
                        s.broken = true;
                        return fail("DH failed");
                    }
            }
        }
        // What remains is the payload, which needs at least its tag once a key is set. In the
        // first message there is no key, and an empty rest is a valid empty payload.
        if (s.k && rest.size() < kTagLen) {
            s.broken = true;
            return fail("message too short");
        }
        auto payload = s.decrypt_and_hash(rest);
        if (!payload) {
            s.broken = true;
            return fail("decryption of the payload failed");
        }
        ++s.next_message;
        return std::move(*payload);
    } catch (const std::exception& e) {
        s.broken = true;
        return fail(e.what());
    }
}

CryptoResult<std::vector<uint8_t>> noise_write_message(NoiseHandshake& handshake) {
    // With empty payloads the three messages are 32, 96 and 64 bytes long.
    return handshake.write_message({});
}

CryptoResult<std::vector<uint8_t>> noise_read_message(NoiseHandshake& handshake,
                                                      std::span<const uint8_t> message) {
    return handshake.read_message(message);
}

CryptoResult<NoiseOutcome> noise_into_transport(NoiseHandshake&& handshake) {
    // Takes the state over, so the caller's handshake is spent even when this fails, and its
    // secrets are wiped on return.
    NoiseHandshake hs = std::move(handshake);
    NoiseHandshake::State& s = *hs.s_;
    if (!s.rs) return crypto_fail(CryptoError::handshake_failed("no remote static key"));
    // Having rs is not enough: it is set while a message is still being read, so the payload after
    // it may have failed, and the initiator has it one message before the end.
    if (s.broken || s.next_message < kMessageCount)
        return crypto_fail(
            CryptoError::handshake_failed("transport mode failed: handshake not finished"));
    NoiseOutcome out;
    try {
        // Split(): HKDF(ck, zero-length input, 2).
        Key32 temp = prim::hmac_blake2s(s.ck, {});
        static constexpr uint8_t one = 1, two = 2;
        out.initiator_key = prim::hmac_blake2s(temp, {std::span(&one, 1)});
        // Chained on the first key, so the order is fixed. Both sides derive the same pair, and
        // is_initiator tells the caller which key is for sending.
        out.responder_key = prim::hmac_blake2s(temp, {out.initiator_key, std::span(&two, 1)});
        prim::cleanse(temp);
    } catch (const std::exception& e) {
        return crypto_fail(
            CryptoError::handshake_failed(fmt::format("transport mode failed: {}", e.what())));
    }
    out.remote_static = *s.rs;
    out.handshake_hash.assign(s.h.begin(), s.h.end());
    out.is_initiator = s.initiator();
    log::debug(kNoiseTarget, "noise handshake complete, entering transport mode");
    return out;
}

}  // namespace vz::crypto
