/*
 * Wraps OpenSSL's hashing, key agreement, authenticated encryption and random source behind spans,
 * fixed arrays and optionals. Each operation builds its own context and frees it on return or
 * throw, so calls share nothing but two algorithm handles fetched on first use. HMAC is built from
 * the hash here, and both cipher directions derive their nonce from a counter through one helper.
 * The hash and cipher functions throw when OpenSSL itself fails, while input that can be refused,
 * such as a bad key length or a wrong tag, comes back as an empty optional.
 */
#include "crypto/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace vz::crypto::prim {
namespace {

// One deleter with an overload per OpenSSL handle type; the pointer type held by the unique_ptr
// picks the matching free function. A new handle type needs its own overload before it can be
// owned this way.
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

// The fetch runs once, on the first call, and the handle is kept for the life of the process. A
// failed fetch is remembered too: the static stays null and later calls throw again without
// retrying.
const EVP_MD* blake2s_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!md) throw std::runtime_error("OpenSSL offers no BLAKE2S-256");
    return md;
}

// Cached like the hash above, so both cipher directions share one fetched handle.
const EVP_CIPHER* chachapoly_cipher() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) throw std::runtime_error("OpenSSL offers no ChaCha20-Poly1305");
    return c;
}

// Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11, lowest byte first. For n = 0x0102,
// iv[4] is 0x02, iv[5] is 0x01 and the rest are zero. Shifting makes the result independent of the
// machine's byte order.
std::array<uint8_t, 12> noise_nonce(uint64_t n) {
    std::array<uint8_t, 12> iv{};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return iv;
}

// The input block size of BLAKE2s, which sets the HMAC pad width; it is not the 32-byte digest
// size.
constexpr size_t kBlockLen = 64;

}  // namespace

std::string openssl_error_text(const char* fallback) {
    // ERR_get_error takes the earliest queued entry, and the clear drops the others so that they
    // cannot be blamed on a later call. The fallback is returned when the queue was empty.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool random_bytes(std::span<uint8_t> out) {
    if (out.empty()) return true;
    // Uses the generator OpenSSL keeps for private values, since the bytes may become keys. On
    // false the buffer must not be used.
    return RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Parts are hashed back to back with no separators or lengths, so {"ab", "c"} and {"a", "bc"} give
// the same digest. A caller that needs the boundaries to count must encode them itself.
Bytes32 blake2s(std::initializer_list<std::span<const uint8_t>> parts) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    Bytes32 out{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1)
        throw std::runtime_error("BLAKE2s init failed");
    for (auto p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1)
            throw std::runtime_error("BLAKE2s update failed");
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("BLAKE2s final failed");
    return out;
}

Bytes32 hmac_blake2s(std::span<const uint8_t> key,
                     std::initializer_list<std::span<const uint8_t>> parts) {
    // RFC 2104 over BLAKE2s (block length 64), as the Noise framework defines HMAC-HASH.
    std::array<uint8_t, kBlockLen> block{};
    // A key longer than a block is replaced by its digest: 65 bytes become 32 digest bytes and 32
    // zeros. A key of 64 bytes or fewer is copied as it is and zero-padded.
    if (key.size() > kBlockLen) {
        Bytes32 hk = blake2s({key});
        std::copy(hk.begin(), hk.end(), block.begin());
        cleanse(hk);
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<uint8_t, kBlockLen> ipad, opad;
    for (size_t i = 0; i < kBlockLen; ++i) {
        ipad[i] = block[i] ^ 0x36;
        opad[i] = block[i] ^ 0x5c;
    }
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    Bytes32 inner{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) != 1)
        throw std::runtime_error("HMAC-BLAKE2s failed");
    for (auto p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1)
            throw std::runtime_error("HMAC-BLAKE2s failed");
    if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1)
        throw std::runtime_error("HMAC-BLAKE2s failed");
    // The outer hash covers 96 bytes, the 64-byte opad block and then the 32-byte inner digest.
    Bytes32 out = blake2s({opad, inner});
    cleanse(block);
    // The pads need wiping as much as the key block does, because XOR with the constant gives the
    // key back.
    cleanse(ipad);
    cleanse(opad);
    cleanse(inner);
    return out;
}

// OpenSSL computes the public key while importing the raw secret, so reading it back is enough.
std::optional<Bytes32> x25519_public(std::span<const uint8_t> secret) {
    if (secret.size() != 32) return std::nullopt;
    Owned<EVP_PKEY> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!key) return std::nullopt;
    Bytes32 pub{};
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        return std::nullopt;
    return pub;
}

std::optional<Bytes32> x25519(std::span<const uint8_t> secret,
                              std::span<const uint8_t> peer_public) {
    if (secret.size() != 32 || peer_public.size() != 32) return std::nullopt;
    Owned<EVP_PKEY> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    Owned<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                                     peer_public.size()));
    if (!key || !peer) return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Bytes32 shared{};
    size_t len = shared.size();
    // The derive call itself can fail for a well-formed peer key, so its result is checked and not
    // only the lengths.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        // A refused peer key is an expected outcome; its errors must not linger and show up in a
        // later openssl_error_text.
        ERR_clear_error();
        return std::nullopt;
    }
    return shared;
}

std::vector<uint8_t> chachapoly_encrypt(const Bytes32& key, uint64_t nonce,
                                        std::span<const uint8_t> ad,
                                        std::span<const uint8_t> plaintext) {
    // The caller must not use the same nonce twice with one key, since that breaks both secrecy
    // and authentication. Nothing here keeps track of it.
    auto iv = noise_nonce(nonce);
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // Room for the tag is reserved up front: 5 bytes of plaintext give 21 bytes of output.
    std::vector<uint8_t> out(plaintext.size() + 16);
    int len = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), chachapoly_cipher(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 init failed");
    // A null output pointer tells OpenSSL that these bytes are associated data. They have to go in
    // before any plaintext.
    if (!ad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 failed");
    size_t done = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1)
            throw std::runtime_error("ChaCha20-Poly1305 failed");
        done = static_cast<size_t>(len);
    }
    // The tag exists only after the final step, so the order of these two calls matters.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) !=
            1)
        throw std::runtime_error("ChaCha20-Poly1305 failed");
    return out;
}

std::optional<std::vector<uint8_t>> chachapoly_decrypt(const Bytes32& key, uint64_t nonce,
                                                       std::span<const uint8_t> ad,
                                                       std::span<const uint8_t> ciphertext) {
    // Exactly 16 bytes is valid and means an empty plaintext; 20 bytes hold 4 of ciphertext and
    // the tag.
    if (ciphertext.size() < 16) return std::nullopt;
    size_t n = ciphertext.size() - 16;
    auto iv = noise_nonce(nonce);
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> out(n);
    int len = 0;
    std::array<uint8_t, 16> tag;
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end(), tag.begin());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), chachapoly_cipher(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 init failed");
    if (!ad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return std::nullopt;
    size_t done = 0;
    if (n > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                              static_cast<int>(n)) != 1)
            return std::nullopt;
        done = static_cast<size_t>(len);
    }
    // The expected tag must be set before the final step, which is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &len) != 1) {
        ERR_clear_error();
        // The plaintext was already written before the tag was checked, so unauthenticated output
        // is wiped and not returned.
        cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

void cleanse(void* data, size_t size) {
    // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
    if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace vz::crypto::prim
