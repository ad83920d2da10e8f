#pragma once
// TLS 1.3 credentials for the QUIC engine (GnuTLS): the client side trusts any certificate (peers
// authenticate each other later, over the connection); the server side serves one certificate.
#include "network/quic/engine.hpp"

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vz::network::quic {

// Cipher suites and groups offered on every QUIC connection (TLS 1.3 only).
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:%DISABLE_TLS13_COMPAT_MODE";

class ClientCrypto {
public:
    // Credentials without a trust store: the server's certificate is never checked.
    static std::expected<std::shared_ptr<ClientCrypto>, std::string> create(
        std::vector<std::string> alpn);
    ~ClientCrypto();
    ClientCrypto(const ClientCrypto&) = delete;
    ClientCrypto& operator=(const ClientCrypto&) = delete;

    gnutls_certificate_credentials_t credentials() const { return cred_; }
    gnutls_priority_t priority() const { return prio_; }
    const std::vector<std::string>& alpn() const { return alpn_; }

private:
    ClientCrypto() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t prio_ = nullptr;
    std::vector<std::string> alpn_;
};

class ServerCrypto {
public:
    // `cert_der` and `key_der` (PKCS #8, PKCS #1 or SEC 1) form the single-certificate chain.
    // Errors carry the step's text ("invalid key: ...", "TLS config failed: ...").
    static std::expected<std::shared_ptr<ServerCrypto>, std::string> create(
        std::vector<uint8_t> cert_der, const std::vector<uint8_t>& key_der,
        std::vector<std::string> alpn, bool alpn_mandatory);
    ~ServerCrypto();
    ServerCrypto(const ServerCrypto&) = delete;
    ServerCrypto& operator=(const ServerCrypto&) = delete;

    gnutls_certificate_credentials_t credentials() const { return cred_; }
    gnutls_priority_t priority() const { return prio_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    bool alpn_mandatory() const { return alpn_mandatory_; }
    const std::vector<uint8_t>& certificate_der() const { return cert_der_; }

private:
    ServerCrypto() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t prio_ = nullptr;
    std::vector<std::string> alpn_;
    bool alpn_mandatory_ = true;
    std::vector<uint8_t> cert_der_;
};

// A fresh self-signed ECDSA P-256 certificate (ecdsa-with-SHA256) for one DNS name.
struct SelfSigned {
    std::vector<uint8_t> cert_der;
    std::vector<uint8_t> key_pkcs8_der;
};
// Errors carry the step's text: "cert params failed: ", "key generation failed: ",
// "cert generation failed: ".
std::expected<SelfSigned, std::string> make_self_signed(const std::string& dns_name,
                                                        unsigned valid_days);

// One-line description of a DER certificate (subject, issuer, validity, key, SAN).
std::string describe_certificate(const std::vector<uint8_t>& der);

}  // namespace vz::network::quic
