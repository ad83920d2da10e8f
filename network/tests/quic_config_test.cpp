/*
 * Checks the settings, credentials and error texts that the network library builds before any
 * connection exists, so no test here opens a socket. Transport settings are derived from a
 * NetworkConfig and compared with exact numbers, including the values at the edges of their
 * ranges. The client and server configurations are built twice to show that building can be
 * repeated, and the server's certificate is then read back through GnuTLS rather than through the
 * library's own code. Errors are compared by their rendered text, so a change of wording fails
 * these tests.
 */
#include "network/config.hpp"
#include "network/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

namespace vz::network {
namespace {

TEST(NetworkErrorText, EveryVariantRendersItsText) {
    struct Case {
        NetworkError error;
        const char* text;
    } cases[] = {
        {NetworkError::connection_failed("bind failed: x"), "connection failed: bind failed: x"},
        {NetworkError::stream_error("read payload failed: y"), "stream error: read payload failed: y"},
        {NetworkError::nat_traversal_failed(), "NAT traversal failed"},
        {NetworkError::stun_error("z"), "STUN error: z"},
        {NetworkError::relay_error("unexpected reply"), "relay error: unexpected reply"},
        {NetworkError::timeout(), "timeout"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(TransportConfig, DefaultsGiveTheProductValues) {
    NetworkConfig defaults;
    EXPECT_EQ(defaults.bind_addr.address().to_string(), "0.0.0.0");
    EXPECT_EQ(defaults.bind_addr.port(), 0);
    auto t = build_transport_config(defaults);
    ASSERT_TRUE(t.has_value());
    const auto& s = t->settings;
    EXPECT_EQ(s.idle_timeout_ms, 90000u);
    EXPECT_EQ(s.keep_alive_ms, 15000u);
    EXPECT_EQ(s.max_bidi_streams, 16u);
    EXPECT_EQ(s.max_uni_streams, 32u);
    EXPECT_EQ(s.stream_receive_window, 1250000u);
    // 2^62 - 1 is the largest value a QUIC variable-length integer can carry, so in practice only
    // the per-stream window limits what a peer may send.
    EXPECT_EQ(s.connection_receive_window, (uint64_t{1} << 62) - 1);
    EXPECT_EQ(s.send_window, 10000000u);
    EXPECT_EQ(s.initial_rtt_ms, 333u);
    EXPECT_EQ(s.max_udp_payload, 1452u);
    EXPECT_TRUE(s.pmtud);
    EXPECT_TRUE(s.gso);
}

TEST(TransportConfig, StreamLimitsUseTheLow32Bits) {
    NetworkConfig c;
    // The upper half is dropped instead of clamped: 2^32 + 5 keeps 5, and 7 * 2^32 + 9 keeps 9. A
    // limit of exactly 2^32 would therefore become 0.
    c.max_concurrent_bidi_streams = (uint64_t{1} << 32) + 5;
    c.max_concurrent_uni_streams = (uint64_t{7} << 32) + 9;
    auto t = build_transport_config(c);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->settings.max_bidi_streams, 5u);
    EXPECT_EQ(t->settings.max_uni_streams, 9u);
}

TEST(TransportConfig, IdleTimeoutMustBeBelowTwoToThe62) {
    NetworkConfig c;
    // 2^62 is 4611686018427387904, one more than a QUIC variable-length integer can hold. The
    // refused value appears in the error text.
    c.idle_timeout_ms = uint64_t{1} << 62;
    auto bad = build_transport_config(c);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), NetworkError::Kind::ConnectionFailed);
    EXPECT_TRUE(bad.error().text().starts_with(
        "connection failed: invalid idle timeout 4611686018427387904ms: "))
        << bad.error().text();
    // One less is the largest encodable value and must still be accepted, which pins the limit
    // from both sides.
    c.idle_timeout_ms = (uint64_t{1} << 62) - 1;
    EXPECT_TRUE(build_transport_config(c).has_value());
}

TEST(ClientConfig, BuildsRepeatedlyWithTheFixedProtocol) {
    auto a = build_client_config();
    auto b = build_client_config();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->crypto->alpn(), std::vector<std::string>{"vuzeruduze"});
    EXPECT_EQ(a->verifier->name(), "SkipServerVerification");
    EXPECT_EQ(a->quic_version, 1u);
    EXPECT_EQ(SkipServerVerification::kSchemes[1], 0x0403);
    // Installing transport settings replaces the engine's defaults.
    auto t = build_transport_config(NetworkConfig{});
    a->install(*t);
    EXPECT_EQ(a->transport.max_bidi_streams, 16u);
}

// Owns one GnuTLS certificate handle from construction to destruction. It must not be copied,
// because both copies would release the same handle.
struct ParsedCert {
    gnutls_x509_crt_t crt = nullptr;
    explicit ParsedCert(const std::vector<uint8_t>& der) {
        gnutls_x509_crt_init(&crt);
        // The datum only borrows the bytes of der. The cast is needed because its pointer field is
        // not const, although the import just reads them.
        gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
    }
    ~ParsedCert() { gnutls_x509_crt_deinit(crt); }
    std::vector<uint8_t> public_key() const {
        gnutls_pubkey_t pk;
        gnutls_pubkey_init(&pk);
        gnutls_pubkey_import_x509(pk, crt, 0);
        gnutls_datum_t out{};
        // GnuTLS allocates the output buffer here, so it is copied into the vector and then
        // released with gnutls_free.
        gnutls_pubkey_export2(pk, GNUTLS_X509_FMT_DER, &out);
        std::vector<uint8_t> r(out.data, out.data + out.size);
        gnutls_free(out.data);
        gnutls_pubkey_deinit(pk);
        return r;
    }
};

TEST(ServerConfig, FreshSelfSignedP256CertificateForTheOneName) {
    // The two clock readings bracket both builds, so the activation time can be checked without
    // knowing the exact second.
    std::time_t before = std::time(nullptr);
    auto a = build_server_config();
    auto b = build_server_config();
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->crypto->alpn(), std::vector<std::string>{"vuzeruduze"});
    EXPECT_TRUE(a->crypto->alpn_mandatory());

    ParsedCert ca(a->certificate_der()), cb(b->certificate_der());
    EXPECT_NE(a->certificate_der(), b->certificate_der());
    // Comparing the keys as well matters: two certificates could differ in other fields while
    // sharing one key.
    EXPECT_NE(ca.public_key(), cb.public_key());

    // Exactly one subject alternative name: DNS "vuzeruduze".
    char name[64];
    size_t len = sizeof name;
    unsigned type = 0;
    ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name2(ca.crt, 0, name, &len, &type, nullptr),
              GNUTLS_SAN_DNSNAME);
    EXPECT_EQ(std::string(name, len), "vuzeruduze");
    // The call uses len as buffer capacity on input and name length on output, so it must be reset
    // before the next query. A negative result for index 1 shows that there is no second name.
    len = sizeof name;
    EXPECT_LT(gnutls_x509_crt_get_subject_alt_name2(ca.crt, 1, name, &len, &type, nullptr), 0);

    // ECDSA P-256, signed with ecdsa-with-SHA256 by itself.
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(ca.crt, &bits), GNUTLS_PK_ECDSA);
    gnutls_ecc_curve_t curve{};
    EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(ca.crt, &curve, nullptr, nullptr), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(ca.crt), GNUTLS_SIGN_ECDSA_SHA256);
    unsigned verify = 0;
    // The certificate serves as its own issuer list. The return value only tells that the check
    // ran; the verdict is in verify, where 0 means no failure bit is set.
    EXPECT_EQ(gnutls_x509_crt_verify(ca.crt, &ca.crt, 1, 0, &verify), 0);
    EXPECT_EQ(verify, 0u);

    // Valid from its creation for 3650 days, same time of day.
    std::time_t nb = gnutls_x509_crt_get_activation_time(ca.crt);
    std::time_t na = gnutls_x509_crt_get_expiration_time(ca.crt);
    EXPECT_GE(nb, before);
    EXPECT_LE(nb, after);
    EXPECT_GE(na - nb, 3650 * 86400);
    EXPECT_LE(na - nb, 3650 * 86400 + 1);
}

TEST(ServerConfig, RefusesAKeyThatIsNoKey) {
    // A genuine certificate leaves the three junk bytes as the only bad input, so the error must
    // come from the key.
    auto cert = quic::make_self_signed("vuzeruduze", 1);
    ASSERT_TRUE(cert.has_value());
    std::vector<uint8_t> junk = {1, 2, 3};
    auto s = quic::ServerCrypto::create(cert->cert_der, junk, {"vuzeruduze"}, true);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().starts_with("invalid key: ")) << s.error();
}

}  // namespace
}  // namespace vz::network
