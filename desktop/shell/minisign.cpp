/*
 * Parses minisign public keys and signature files into raw bytes and checks them with libsodium.
 * Both entry points first unwrap an optional Base64 layer around the whole file, split it into
 * lines, then decode the binary line and read it at fixed offsets after a length check.
 * Verification goes from the data's signature to the global one, so the trusted comment is
 * returned only when both hold. Each failure comes back as a text in the expected's error.
 */
#include "desktop/shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace vz::shell {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' '))
        s.remove_prefix(1);
    return s;
}

// The views point into `text`, which must outlive them. Blank lines inside are kept, so positions
// stay meaningful, while a final newline adds no extra line: "a\n" gives just "a".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A text that is not itself a minisign file is taken as the Base64 of one.
std::expected<std::string, std::string> unwrap(std::string_view text) {
    text = trim(text);
    // A bare key line is 56 characters (42 bytes in Base64), so up to 60 the text is passed on
    // undecoded for the caller to judge.
    if (text.starts_with("untrusted comment:") || text.size() <= 60) return std::string(text);
    return base64_decode(text);
}

bool ensure_sodium() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure; the
    // static keeps the first answer.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() > (64u << 20)) return std::unexpected("base64 text too long");
    // Room for the largest result: 56 characters give 45 bytes here, of which 42 are used and the
    // rest cut off below.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // With no ignore set and no end pointer, a stray space or newline fails the whole decode,
    // which is why callers trim their lines first.
    if (!ensure_sodium() ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected("invalid base64 text");
    out.resize(len);
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto file = unwrap(text);
    if (!file) return std::unexpected("invalid public key: " + file.error());
    auto lines = lines_of(*file);
    std::string_view key_line;
    // The last line that is neither blank nor a comment wins; with none, the empty key line fails
    // the length check.
    for (auto l : lines)
        if (!l.empty() && !l.starts_with("untrusted comment:")) key_line = trim(l);
    auto raw = base64_decode(key_line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("invalid public key: not a minisign Ed25519 key");
    MinisignPublicKey key;
    // The 42 bytes are a 2-byte algorithm tag, the 8-byte key id and the 32-byte key.
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        std::string_view data,
                                                        std::string_view signature) {
    if (!ensure_sodium()) return std::unexpected("signature check unavailable");
    auto file = unwrap(signature);
    if (!file) return std::unexpected("invalid signature: " + file.error());
    auto lines = lines_of(*file);
    // untrusted comment, signature line, trusted comment, global signature
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return std::unexpected("invalid signature: not a minisign signature");
    auto sig = base64_decode(trim(lines[1]));
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!sig || sig->size() != 74) return std::unexpected("invalid signature: bad signature line");
    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        prehashed = true;
    else
        return std::unexpected("invalid signature: unknown algorithm");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected("signature made with another key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int bad;
    if (prehashed) {
        // The digest must have the full 64-byte length, since the signature is over exactly those
        // bytes.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes,
                                          reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.key.data());
    }
    if (bad) return std::unexpected("signature verification failed");
    std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected("invalid signature: bad global signature");
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so a comment can't be moved to another signature. The comment isn't trimmed, as
    // trailing spaces are signed too.
    std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), 64);
    signed_comment += trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected("signature verification failed: trusted comment altered");
    return std::string(trusted);
}

}  // namespace vz::shell
