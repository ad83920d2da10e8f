/*
 * Renders a CryptoError as text in two forms, a readable message and one that mirrors the
 * variant's name. Both switch on the kind and add the carried detail only for the variants that
 * have one.
 */
#include "crypto/error.hpp"

#include <fmt/format.h>

namespace vz::crypto {

std::string CryptoError::text() const {
    switch (kind_) {
        case Kind::HandshakeFailed:
            return "handshake failed: " + detail_;
        case Kind::EncryptionFailed:
            return "encryption failed: " + detail_;
        case Kind::DecryptionFailed:
            return "decryption failed: " + detail_;
        case Kind::InvalidKeyMaterial:
            return "invalid key material";
        case Kind::IdentityNotFound:
            return "identity not found";
    }
    // Reached only when kind_ holds a value outside the enum. Without a default case, compilers
    // can warn about a kind that was added but not handled.
    return {};
}

std::string CryptoError::debug() const {
    switch (kind_) {
        case Kind::HandshakeFailed:
            // The detail is inserted as it is: quotes inside it are not escaped.
            return fmt::format("HandshakeFailed(\"{}\")", detail_);
        case Kind::EncryptionFailed:
            return fmt::format("EncryptionFailed(\"{}\")", detail_);
        case Kind::DecryptionFailed:
            return fmt::format("DecryptionFailed(\"{}\")", detail_);
        case Kind::InvalidKeyMaterial:
            return "InvalidKeyMaterial";
        case Kind::IdentityNotFound:
            return "IdentityNotFound";
    }
    return {};
}

}  // namespace vz::crypto
