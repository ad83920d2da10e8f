/*
 * Builds GnuTLS credentials and priorities for both ends of a QUIC connection, and creates or
 * describes X.509 certificates. The two create functions return a shared object that owns its
 * GnuTLS handles until destruction. A server can be fed straight from make_self_signed, whose
 * certificate and key come out as the DER bytes ServerCrypto::create parses. GnuTLS calls return 0
 * on success, so steps are chained on rv and the first failure skips the rest of its group and
 * becomes the error text. Small RAII holders release temporary handles on each return path.
 */
#include "network/quic/tls.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>

namespace vz::network::quic {

namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Owns a buffer that GnuTLS allocated for an export or print call. Don't copy a Datum: both copies
// would free the same memory. Use bytes() to take the contents out before it goes out of scope.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
    std::vector<uint8_t> bytes() const { return {d.data, d.data + d.size}; }
};

struct Crt {
    gnutls_x509_crt_t p = nullptr;
    ~Crt() {
        if (p) gnutls_x509_crt_deinit(p);
    }
};

struct Key {
    gnutls_x509_privkey_t p = nullptr;
    ~Key() {
        if (p) gnutls_x509_privkey_deinit(p);
    }
};

}  // namespace

std::expected<std::shared_ptr<ClientCrypto>, std::string> ClientCrypto::create(
    std::vector<std::string> alpn) {
    // The constructor is private, so make_shared cannot reach it. Both handles start as null,
    // which lets the destructor clean up correctly when a later step returns early.
    std::shared_ptr<ClientCrypto> c(new ClientCrypto());
    c->alpn_ = std::move(alpn);
    int rv = gnutls_certificate_allocate_credentials(&c->cred_);
    if (rv != 0) return std::unexpected(gnutls_text(rv));
    // Every server certificate is accepted: peers prove who they are after the handshake.
    gnutls_certificate_set_verify_function(c->cred_, [](gnutls_session_t) { return 0; });
    rv = gnutls_priority_init2(&c->prio_, kTlsPriority, nullptr, 0);
    if (rv != 0) return std::unexpected(gnutls_text(rv));
    return c;
}

ClientCrypto::~ClientCrypto() {
    if (prio_) gnutls_priority_deinit(prio_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<std::shared_ptr<ServerCrypto>, std::string> ServerCrypto::create(
    std::vector<uint8_t> cert_der, const std::vector<uint8_t>& key_der,
    std::vector<std::string> alpn, bool alpn_mandatory) {
    Key key;
    int rv = gnutls_x509_privkey_init(&key.p);
    if (rv != 0) return std::unexpected("invalid key: " + gnutls_text(rv));
    gnutls_datum_t kd{const_cast<unsigned char*>(key_der.data()),
                      static_cast<unsigned>(key_der.size())};
    // The null password and the plain flag mean the key is expected unencrypted.
    rv = gnutls_x509_privkey_import2(key.p, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv != 0) return std::unexpected("invalid key: " + gnutls_text(rv));

    Crt crt;
    rv = gnutls_x509_crt_init(&crt.p);
    gnutls_datum_t cd{cert_der.data(), static_cast<unsigned>(cert_der.size())};
    if (rv == 0) rv = gnutls_x509_crt_import(crt.p, &cd, GNUTLS_X509_FMT_DER);
    if (rv != 0) return std::unexpected("TLS config failed: " + gnutls_text(rv));

    std::shared_ptr<ServerCrypto> s(new ServerCrypto());
    s->alpn_ = std::move(alpn);
    s->alpn_mandatory_ = alpn_mandatory;
    rv = gnutls_certificate_allocate_credentials(&s->cred_);
    // GnuTLS keeps what it needs from the pair, so crt and key may be released when this function
    // returns.
    if (rv == 0) rv = gnutls_certificate_set_x509_key(s->cred_, &crt.p, 1, key.p);
    if (rv == 0) rv = gnutls_priority_init2(&s->prio_, kTlsPriority, nullptr, 0);
    if (rv != 0) return std::unexpected("TLS config failed: " + gnutls_text(rv));
    // Moved last because cd points into this buffer while the certificate is being parsed.
    s->cert_der_ = std::move(cert_der);
    return s;
}

ServerCrypto::~ServerCrypto() {
    if (prio_) gnutls_priority_deinit(prio_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Fills in the certificate fields first, then generates the key, attaches it and signs. The
// signature covers the fields, so any new field or extension must be set before the signing call.
// The DNS name goes into both the subject alternative name and the common name.
std::expected<SelfSigned, std::string> make_self_signed(const std::string& dns_name,
                                                        unsigned valid_days) {
    Crt crt;
    int rv = gnutls_x509_crt_init(&crt.p);
    if (rv == 0) rv = gnutls_x509_crt_set_version(crt.p, 3);
    if (rv == 0)
        rv = gnutls_x509_crt_set_subject_alt_name(crt.p, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                                  static_cast<unsigned>(dns_name.size()),
                                                  GNUTLS_FSAN_SET);
    if (rv == 0)
        rv = gnutls_x509_crt_set_dn_by_oid(crt.p, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(),
                                           static_cast<unsigned>(dns_name.size()));
    // DER integers are signed, so a set top bit would make the serial negative. Clearing it turns
    // a first byte of 0x9c into 0x1c and leaves 127 random bits.
    uint8_t serial[16];
    if (rv == 0) rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive number
    if (rv == 0) rv = gnutls_x509_crt_set_serial(crt.p, serial, sizeof serial);
    if (rv != 0) return std::unexpected("cert params failed: " + gnutls_text(rv));

    // Valid from now until the same time of day 3650 days later (the clock is read twice).
    std::time_t not_before = std::time(nullptr);
    rv = gnutls_x509_crt_set_activation_time(crt.p, not_before);
    // The cast makes the multiplication run in time_t instead of unsigned, where a 32-bit product
    // would wrap beyond 49710 days. With valid_days = 3650 the span is 315360000 seconds.
    std::time_t not_after = std::time(nullptr) + static_cast<std::time_t>(valid_days) * 86400;
    if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt.p, not_after);
    // Marks an end-entity certificate: 0 means it is not a CA, and -1 leaves out the path length
    // limit.
    if (rv == 0) rv = gnutls_x509_crt_set_basic_constraints(crt.p, 0, -1);
    if (rv == 0) rv = gnutls_x509_crt_set_key_usage(crt.p, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rv == 0) rv = gnutls_x509_crt_set_key_purpose_oid(crt.p, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (rv != 0) return std::unexpected("cert params failed: " + gnutls_text(rv));

    Key key;
    rv = gnutls_x509_privkey_init(&key.p);
    if (rv == 0)
        rv = gnutls_x509_privkey_generate(key.p, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rv != 0) return std::unexpected("key generation failed: " + gnutls_text(rv));

    rv = gnutls_x509_crt_set_key(crt.p, key.p);
    // The certificate is its own issuer here, so its subject name also becomes the issuer name.
    // The public key must already be set by the line above.
    if (rv == 0) rv = gnutls_x509_crt_sign2(crt.p, crt.p, key.p, GNUTLS_DIG_SHA256, 0);
    Datum cert;
    if (rv == 0) rv = gnutls_x509_crt_export2(crt.p, GNUTLS_X509_FMT_DER, &cert.d);
    if (rv != 0) return std::unexpected("cert generation failed: " + gnutls_text(rv));

    Datum pk;
    rv = gnutls_x509_privkey_export2_pkcs8(key.p, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                           &pk.d);
    if (rv != 0) return std::unexpected("invalid key: " + gnutls_text(rv));
    return SelfSigned{cert.bytes(), pk.bytes()};
}

// Failures come back as parenthesised text rather than as an error, so the result can go directly
// into a message.
std::string describe_certificate(const std::vector<uint8_t>& der) {
    Crt crt;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    int rv = gnutls_x509_crt_init(&crt.p);
    if (rv == 0) rv = gnutls_x509_crt_import(crt.p, &d, GNUTLS_X509_FMT_DER);
    Datum out;
    if (rv == 0) rv = gnutls_x509_crt_print(crt.p, GNUTLS_CRT_PRINT_ONELINE, &out.d);
    if (rv != 0) return fmt::format("(unreadable certificate: {})", gnutls_text(rv));
    return std::string(reinterpret_cast<const char*>(out.d.data), out.d.size);
}

}  // namespace vz::network::quic
