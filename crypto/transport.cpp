/*
 * Seals and opens frames with AES-256-GCM through OpenSSL's EVP interface. A SecureTransport holds
 * the key until split() turns it into an Encryptor and a Decryptor, each with a cipher context
 * that is keyed once and given a new nonce per frame. The nonce joins a direction byte and a
 * counter, so the two peers, sharing one key, do not collide at equal counters. The receiver takes
 * frames in rising counter order only, and both halves advance their state only after a frame has
 * fully succeeded.
 */
#include "crypto/transport.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <algorithm>

#include <climits>

#include "base/log.hpp"
#include "crypto/primitives.hpp"

namespace vz::crypto {
namespace {

constexpr std::string_view kTransportTarget = "vuzeruduze_crypto::transport";
// The one text for every length or authentication failure of the AEAD.
constexpr std::string_view kAeadError = "aead error";
constexpr size_t kGcmNonceLen = 12;
constexpr size_t kGcmTagLen = 16;
constexpr size_t kChunk = size_t{1} << 30;  // EVP lengths are int

// Fetched on first use and kept for the life of the process. A failed fetch is kept as well, as
// null, which make_context checks.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}

}  // namespace

struct AeadContext {
    // Holds a decrypting context when it was made for a Decryptor.
    EVP_CIPHER_CTX* enc = nullptr;
};

void AeadContextFree::operator()(AeadContext* c) const {
    if (!c) return;
    // OpenSSL accepts null here, which covers a context whose allocation failed in make_context.
    EVP_CIPHER_CTX_free(c->enc);
    delete c;
}

// Returns null on failure. The constructors store that without reporting it, and encrypt and
// decrypt then answer with the AEAD error.
static AeadContextPtr make_context(const std::array<uint8_t, 32>& key, bool encrypt) {
    AeadContextPtr ctx(new AeadContext);
    ctx->enc = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = aes256gcm();
    if (!ctx->enc || !cipher) return nullptr;
    // Sets cipher and key but no nonce; that follows per frame, so the key is expanded just once.
    // GCM's default nonce length is the 12 bytes used here.
    int ok = encrypt ? EVP_EncryptInit_ex(ctx->enc, cipher, nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx->enc, cipher, nullptr, key.data(), nullptr);
    if (ok != 1) {
        // Empties the thread's OpenSSL error queue, so that later code does not take these errors
        // for its own.
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

// ---------------------------------------------------------------------------------------------

Encryptor::Encryptor(const std::array<uint8_t, 32>& key, uint64_t counter, uint8_t direction)
    : ctx_(make_context(key, true)), counter_(counter), direction_(direction) {}

CryptoResult<std::vector<uint8_t>> Encryptor::encrypt(std::span<const uint8_t> plaintext) {
    auto aead_fail = [] {
        return crypto_fail(CryptoError::encryption_failed(std::string(kAeadError)));
    };
    if (!ctx_ || plaintext.size() > kAesGcmMaxPlaintext) return aead_fail();
    // Stops before the last value is used, so the increment below cannot wrap to 0 and repeat
    // nonces under the same key.
    if (counter_ == UINT64_MAX)
        return crypto_fail(CryptoError::encryption_failed("nonce counter exhausted"));

    // Nonce, ciphertext and tag are written in place into one buffer. Its zero fill supplies nonce
    // bytes 1 to 3.
    std::vector<uint8_t> out(plaintext.size() + kSealOverhead);
    uint8_t* nonce = out.data();
    nonce[0] = direction_;
    // Big-endian, highest byte first: counter 258 puts 1 into nonce[10] and 2 into nonce[11].
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));

    EVP_CIPHER_CTX* c = ctx_->enc;
    // Null for cipher and key keeps those already in the context and changes the nonce alone.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) {
        ERR_clear_error();
        return aead_fail();
    }
    uint8_t* dst = out.data() + kGcmNonceLen;
    size_t off = 0;
    int len = 0;
    // Feeds at most 1 GiB per call. An empty plaintext skips the loop and still gets a tag.
    while (off < plaintext.size()) {
        size_t take = std::min(kChunk, plaintext.size() - off);
        if (EVP_EncryptUpdate(c, dst + off, &len, plaintext.data() + off, static_cast<int>(take)) !=
            1) {
            ERR_clear_error();
            return aead_fail();
        }
        off += static_cast<size_t>(len);
    }
    // Finishing writes no further bytes in GCM, but it computes the tag, so it has to run before
    // the tag is fetched.
    if (EVP_EncryptFinal_ex(c, dst + off, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kGcmTagLen,
                            out.data() + kGcmNonceLen + plaintext.size()) != 1) {
        ERR_clear_error();
        return aead_fail();
    }
    // Reached only with a complete frame. A failure returns earlier, with the counter unmoved and
    // the buffer dropped.
    ++counter_;
    if (log::enabled(kTransportTarget, log::Level::Trace))
        log::trace(kTransportTarget, "encryptor: encrypted frame", {{"nonce", counter_}});
    return out;
}

// ---------------------------------------------------------------------------------------------

Decryptor::Decryptor(const std::array<uint8_t, 32>& key, uint64_t counter, uint8_t peer_direction)
    : ctx_(make_context(key, false)), counter_(counter), peer_direction_(peer_direction) {}

// Checks run from cheap to costly: length, direction and counter, then authentication. Nothing is
// stored until the tag has been verified.
CryptoResult<std::vector<uint8_t>> Decryptor::decrypt(std::span<const uint8_t> message) {
    auto aead_fail = [] {
        return crypto_fail(CryptoError::decryption_failed(std::string(kAeadError)));
    };
    if (message.size() < kSealOverhead)
        return crypto_fail(CryptoError::decryption_failed("message too short"));

    // Only the peer's direction, and only counters above the last one accepted.
    uint64_t nonce_counter = 0;
    // Reads the counter back from bytes 4 to 11; the length check above makes these indexes valid.
    for (int i = 0; i < 8; ++i) nonce_counter = (nonce_counter << 8) | message[4 + i];
    if (message[0] != peer_direction_ || (last_accepted_ && nonce_counter <= *last_accepted_))
        return crypto_fail(CryptoError::decryption_failed("replayed or misdirected frame"));

    // Cannot underflow after the length check; a frame of exactly the overhead gives 0, an empty
    // plaintext.
    size_t n = message.size() - kSealOverhead;
    if (!ctx_ || n > kAesGcmMaxPlaintext) return aead_fail();
    EVP_CIPHER_CTX* c = ctx_->enc;
    // The nonce is taken from the first 12 bytes of the message itself.
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, message.data()) != 1) {
        ERR_clear_error();
        return aead_fail();
    }
    std::vector<uint8_t> out(n);
    const uint8_t* src = message.data() + kGcmNonceLen;
    size_t off = 0;
    int len = 0;
    // What this loop writes to out is not yet authenticated and must not leave the function before
    // the final call succeeds.
    while (off < n) {
        size_t take = std::min(kChunk, n - off);
        if (EVP_DecryptUpdate(c, out.data() + off, &len, src + off, static_cast<int>(take)) != 1) {
            ERR_clear_error();
            return aead_fail();
        }
        off += static_cast<size_t>(len);
    }
    // The control call takes a non-const pointer, so the tag is copied out of the read-only
    // message.
    std::array<uint8_t, kGcmTagLen> tag;
    std::copy_n(src + n, kGcmTagLen, tag.begin());
    // The tag has to be set before the final call, which compares it with the computed one.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c, out.data() + off, &len) != 1) {
        ERR_clear_error();
        // Wipes the unauthenticated plaintext before its memory is released.
        prim::cleanse(out.data(), out.size());
        return aead_fail();
    }
    // Comes after authentication, so a forged frame gets the AEAD error and only a genuine one
    // reports exhaustion.
    if (counter_ == UINT64_MAX) {
        prim::cleanse(out.data(), out.size());
        return crypto_fail(CryptoError::decryption_failed("nonce counter exhausted"));
    }
    ++counter_;
    // Takes the counter from the frame, which may skip values, while counter_ counts accepted
    // frames. Set any earlier, a forged high counter would shut out the genuine frames after it.
    last_accepted_ = nonce_counter;
    if (log::enabled(kTransportTarget, log::Level::Trace))
        log::trace(kTransportTarget, "decryptor: decrypted frame", {{"nonce", counter_}});
    return out;
}

// ---------------------------------------------------------------------------------------------

SecureTransport::SecureTransport(const std::array<uint8_t, 32>& key, bool is_initiator)
    : key_(key), direction_(is_initiator ? 0 : 1) {}

SecureTransport::~SecureTransport() {
    prim::cleanse(key_);
}
SecureTransport::SecureTransport(SecureTransport&&) noexcept = default;
SecureTransport& SecureTransport::operator=(SecureTransport&&) noexcept = default;

// Callable on an rvalue only, as the key is gone afterwards. Each half sends or expects the
// direction it needs: direction_ ^ 1 turns 0 into 1 and 1 into 0.
std::pair<Encryptor, Decryptor> SecureTransport::split() && {
    std::pair<Encryptor, Decryptor> halves{
        Encryptor(key_, send_counter_, direction_),
        Decryptor(key_, recv_counter_, static_cast<uint8_t>(direction_ ^ 1))};
    // Both halves have keyed their contexts by now, so the key can be wiped without waiting for
    // the destructor.
    prim::cleanse(key_);
    return halves;
}

}  // namespace vz::crypto
