#pragma once
// The error type of the identity, the Noise handshake and the frame cipher.
#include <expected>
#include <string>
#include <utility>

namespace vz::crypto {

class CryptoError {
  public:
    enum class Kind {
        HandshakeFailed,
        EncryptionFailed,
        DecryptionFailed,
        InvalidKeyMaterial,
        IdentityNotFound
    };

    static CryptoError handshake_failed(std::string detail) {
        return {Kind::HandshakeFailed, std::move(detail)};
    }
    static CryptoError encryption_failed(std::string detail) {
        return {Kind::EncryptionFailed, std::move(detail)};
    }
    static CryptoError decryption_failed(std::string detail) {
        return {Kind::DecryptionFailed, std::move(detail)};
    }
    static CryptoError invalid_key_material() { return {Kind::InvalidKeyMaterial, {}}; }
    static CryptoError identity_not_found() { return {Kind::IdentityNotFound, {}}; }

    Kind kind() const { return kind_; }
    // The carried text (empty for the variants that carry none).
    const std::string& detail() const { return detail_; }

    // "handshake failed: ...", "invalid key material", ...
    std::string text() const;
    // The variant's name, followed for the text-carrying ones by the text in quotes and
    // parentheses.
    std::string debug() const;

    bool operator==(const CryptoError&) const = default;

  private:
    CryptoError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <class T = void>
using CryptoResult = std::expected<T, CryptoError>;

inline std::unexpected<CryptoError> crypto_fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

}  // namespace vz::crypto
