/*
 * Builds a throwaway Ed25519 key pair and writes keys and signatures as minisign text, so tests
 * can produce valid input as well as input that is wrong in one chosen way. The constructor fills
 * the key pair and a random key id; the other methods only read them, so one signer can sign many
 * times. The id goes into both the public key and each signature, which lets a reader tell a
 * foreign key from damaged data.
 */
#pragma once
// Makes minisign keys and signatures for tests (libsodium), in the formats the updater reads.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace vz::shell::testing {

inline std::string b64(std::string_view bytes) {
    // The length libsodium reports includes a terminating NUL: 3 input bytes give 4 characters
    // plus 1, and the resize below trims 5 back to 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

struct TestSigner {
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};
    std::array<unsigned char, 8> id{};

    TestSigner() {
        // Must come before the key and random calls. A repeated call returns 1, so several signers
        // in one test are fine.
        if (sodium_init() < 0) return;
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    // The public-key file's text.
    std::string public_key_file() const {
        // 2 + 8 + 32 = 42 bytes, which become 56 Base64 characters without padding.
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id.data()), 8);
        raw.append(reinterpret_cast<const char*>(pk.data()), 32);
        return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
    }
    // The build setting's form: Base64 of the file.
    std::string public_key_setting() const { return b64(public_key_file()); }

    // A signature file's text; `prehashed` signs the BLAKE2b-512 digest ("ED").
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted = "timestamp:0\tfile:update.bin") const {
        unsigned char sig[64];
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, 64, sk.data());
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), sk.data());
        }
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(id.data()), 8);
        line.append(reinterpret_cast<const char*>(sig), 64);
        // The second signature covers the 64 signature bytes followed by the trusted comment, so
        // changing the comment breaks it while the first signature still matches the data.
        std::string global_input(reinterpret_cast<const char*>(sig), 64);
        global_input += trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr,
                             reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk.data());
        return "untrusted comment: signature from minisign secret key\n" + b64(line) +
               "\ntrusted comment: " + trusted + "\n" +
               b64(std::string_view(reinterpret_cast<const char*>(global), 64)) + "\n";
    }
};

}  // namespace vz::shell::testing
