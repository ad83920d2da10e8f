/*
 * Runs both ends of a Noise XX handshake in memory, and one end against a Python process, and
 * compares messages, keys, hashes and error texts. The initiator writes messages 0 and 2 and the
 * responder message 1, each read by the other side before the next is written. After the third
 * message noise_into_transport consumes a side and yields the peer's static key, the handshake
 * hash and one cipher key per direction. The helpers throw on bad test data, which gtest reports
 * as a failure of the running test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/noise.hpp"
#include "tests/support/process.hpp"

using namespace vz::crypto;
using vz::encoding::hex_decode;
using vz::encoding::hex_lower;

namespace {

// Test vectors of an independent implementation, as Debian's golang-github-flynn-noise-dev ships
// them.
const char* kVectors = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

// Throws instead of returning an error, so that calls can be nested inside the expressions of a
// test.
std::vector<uint8_t> hex(const std::string& text) {
    auto b = hex_decode(text);
    if (!b) throw std::runtime_error("bad hex in test data: " + text);
    return *b;
}

Key32 key32(const std::string& text) {
    auto b = hex(text);
    Key32 k{};
    // Has to come before the copy: std::copy follows the length of its source and would run past
    // the fixed array on longer input.
    if (b.size() != 32) throw std::runtime_error("not a 32-byte key: " + text);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

using VectorCase = std::map<std::string, std::string>;

// Reads blocks of name=value lines parted by blank lines and returns, in file order, those whose
// handshake field equals protocol exactly.
std::vector<VectorCase> load_cases(const std::string& protocol) {
    std::ifstream in(kVectors);
    if (!in)
        throw std::runtime_error(std::string("missing ") + kVectors +
                                 " (scripts/bootstrap installs it)");
    std::vector<VectorCase> cases;
    VectorCase current;
    std::string line;
    // Ends a block. The emptiness check lets several blank lines follow each other, and a block
    // without a handshake field compares as an empty name and is dropped.
    auto flush = [&] {
        if (!current.empty() && current["handshake"] == protocol) cases.push_back(current);
        current.clear();
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        // Splits at the first equals sign only, so a value may hold more of them. A line without
        // one is skipped, and a name repeated within a block keeps its last value.
        auto eq = line.find('=');
        if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The last block may end with the file instead of a blank line, so it is flushed here too.
    flush();
    return cases;
}

// One side of a pair of handshakes, driven message by message.
struct Pair {
    NoiseHandshake initiator;
    NoiseHandshake responder;
};

Pair make_handshakes(const Key32& init_static, const Key32& resp_static) {
    // The initiator is created first. The log test relies on this order when it looks at its first
    // two events.
    auto i = NoiseHandshake::create(HandshakeRole::Initiator, init_static);
    auto r = NoiseHandshake::create(HandshakeRole::Responder, resp_static);
    if (!i || !r) throw std::runtime_error("handshake state not built");
    return {std::move(*i), std::move(*r)};
}

// Returns the secret half alone; a test that needs the public key derives it again with
// x25519_public_key.
Key32 random_key() {
    auto params = noise_params();
    auto pair = generate_keypair(*params);
    return pair->secret_key;
}

}  // namespace

// With the ephemeral keys given by the vectors, nothing in the handshake is random, so whole
// messages can be compared with recorded ones.
TEST(Noise, PackagedVectorsMatchByteForByte) {
    auto cases = load_cases(std::string(kNoiseProtocolName));
    // Without the count, a file with no matching case would skip the loop and the test would pass
    // having checked nothing.
    ASSERT_EQ(cases.size(), 4u) << "the package holds four cases of this protocol";
    for (auto& c : cases) {
        SCOPED_TRACE("prologue=" + c["prologue"] + " msg_0_payload=" + c["msg_0_payload"]);
        // Both sides get the same prologue, since it enters the handshake hash and a difference
        // would make the tags fail. The ephemeral key is each side's own.
        NoiseHandshakeOptions io{hex(c["prologue"]), key32(c["gen_init_ephemeral"])};
        NoiseHandshakeOptions ro{hex(c["prologue"]), key32(c["gen_resp_ephemeral"])};
        auto ini = NoiseHandshake::create(HandshakeRole::Initiator, key32(c["init_static"]), io);
        auto res = NoiseHandshake::create(HandshakeRole::Responder, key32(c["resp_static"]), ro);
        ASSERT_TRUE(ini && res);
        for (int n = 0; n < 3; ++n) {
            // Even messages go from initiator to responder, odd ones back: n = 0 and 2 pick ini as
            // the writer, n = 1 picks res.
            auto& writer = n % 2 == 0 ? *ini : *res;
            auto& reader = n % 2 == 0 ? *res : *ini;
            std::string p = "msg_" + std::to_string(n) + "_";
            auto msg = writer.write_message(hex(c[p + "payload"]));
            ASSERT_TRUE(msg) << msg.error().text();
            EXPECT_EQ(hex_lower(*msg), c[p + "ciphertext"]) << "message " << n;
            auto payload = reader.read_message(*msg);
            ASSERT_TRUE(payload) << payload.error().text();
            EXPECT_EQ(hex_lower(*payload), c[p + "payload"]);
        }
        // An outcome names the peer's static key, so the expected values are derived from the
        // secret keys in the vectors and compared crosswise below.
        auto init_pub = x25519_public_key(key32(c["init_static"]));
        auto resp_pub = x25519_public_key(key32(c["resp_static"]));
        // The handshakes are moved from here on; what is needed afterwards has to come from the
        // outcomes.
        auto io_out = noise_into_transport(std::move(*ini));
        auto ro_out = noise_into_transport(std::move(*res));
        ASSERT_TRUE(io_out && ro_out);
        EXPECT_EQ(io_out->remote_static, *resp_pub);
        EXPECT_EQ(ro_out->remote_static, *init_pub);
        EXPECT_EQ(io_out->handshake_hash, ro_out->handshake_hash);
        EXPECT_EQ(io_out->handshake_hash.size(), 32u);
        EXPECT_TRUE(io_out->is_initiator);
        EXPECT_FALSE(ro_out->is_initiator);

        // Split(): message 3 goes out under the first key, message 4 comes back under the second.
        NoiseCipherState c1(io_out->initiator_key), c2(ro_out->responder_key);
        // The vectors count messages from 0, so 3 and 4 are the first two after the handshake.
        // Each is the first under its own key, which is why two fresh cipher states match them.
        EXPECT_EQ(hex_lower(c1.encrypt_with_ad({}, hex(c["msg_3_payload"]))),
                  c["msg_3_ciphertext"]);
        EXPECT_EQ(hex_lower(c2.encrypt_with_ad({}, hex(c["msg_4_payload"]))),
                  c["msg_4_ciphertext"]);
        // Uses the responder's copy of the initiator key, while c1 sealed with the initiator's
        // copy, so opening shows that both sides derived the same key.
        NoiseCipherState r1(ro_out->initiator_key);
        auto opened = r1.decrypt_with_ad({}, hex(c["msg_3_ciphertext"]));
        ASSERT_TRUE(opened);
        EXPECT_EQ(hex_lower(*opened), c["msg_3_payload"]);
    }
}

TEST(Noise, MessageSizesWithEmptyPayloadsAndLogEvents) {
    std::vector<std::string> events;
    // Registered before the handshakes are made, because their creation already logs the first two
    // expected events. Each record is flattened to its message followed by key=value pairs.
    int token = vz::log::add_observer([&](const vz::log::Record& r) {
        if (r.target != "vuzeruduze_crypto::noise") return;
        std::string e = r.message;
        for (auto& f : r.fields) e += " " + f.key + "=" + f.value;
        events.push_back(e);
    });
    // The debug level is set on the parent target and has to reach the records of
    // vuzeruduze_crypto::noise below it.
    vz::log::set_filter(*vz::log::Filter::parse("vuzeruduze_crypto=debug,warn"));
    auto p = make_handshakes(random_key(), random_key());
    auto m1 = noise_write_message(p.initiator);
    ASSERT_TRUE(p.responder.read_message(*m1));
    auto m2 = noise_write_message(p.responder);
    ASSERT_TRUE(p.initiator.read_message(*m2));
    auto m3 = noise_write_message(p.initiator);
    ASSERT_TRUE(p.responder.read_message(*m3));
    // Message 1 is a bare 32-byte ephemeral key. Message 2 adds an encrypted static key (32 + 16
    // tag) and the 16-byte tag of an empty payload: 32 + 48 + 16 = 96. Message 3 has no ephemeral
    // key: 48 + 16 = 64.
    EXPECT_EQ(m1->size(), 32u);
    EXPECT_EQ(m2->size(), 96u);
    EXPECT_EQ(m3->size(), 64u);
    ASSERT_TRUE(noise_into_transport(std::move(p.initiator)));
    // Comes after noise_into_transport, which logs the last expected event. The observer holds a
    // reference to the local events vector and must not outlive it.
    vz::log::remove_observer(token);
    // A lower bound, since further debug events may lie between the two creations and the
    // completion; just the first two and the last are pinned.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "created noise handshake role=Initiator");
    EXPECT_EQ(events[1], "created noise handshake role=Responder");
    EXPECT_EQ(events.back(), "noise handshake complete, entering transport mode");
}

// Most texts are compared by prefix, which fixes the failing stage and leaves the detail after it
// open.
TEST(Noise, RefusalsCarryTheirTexts) {
    // Building: a static key of the wrong length; parameters of a protocol not spoken here.
    auto bad = NoiseHandshake::create(HandshakeRole::Initiator, std::vector<uint8_t>(31));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("handshake failed: build failed: "))
        << bad.error().text();
    // The first four names each differ from the accepted protocol in one part: pattern, curve,
    // cipher, hash. The last is no protocol name at all.
    for (const char* name :
         {"Noise_IK_25519_ChaChaPoly_BLAKE2s", "Noise_XX_448_ChaChaPoly_BLAKE2s",
          "Noise_XX_25519_AESGCM_BLAKE2s", "Noise_XX_25519_ChaChaPoly_SHA256", "garbage"}) {
        auto params = parse_noise_params(name);
        ASSERT_FALSE(params) << name;
        EXPECT_TRUE(params.error().text().starts_with("handshake failed: invalid pattern: "))
            << name;
    }

    // Out of turn, too long, tampered, and incomplete.
    auto p = make_handshakes(random_key(), random_key());
    // The responder's first turn is to read, so a write before message 1 is out of turn.
    auto early = p.responder.write_message({});
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().text().starts_with("handshake failed: write failed: "));
    // This initiator has read nothing yet, so it has no static key of the peer to report.
    auto incomplete = noise_into_transport(std::move(p.initiator));
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().text(), "handshake failed: no remote static key");

    auto q = make_handshakes(random_key(), random_key());
    auto m1 = noise_write_message(q.initiator);
    // One byte above the limit, the smallest length that has to be refused for its size.
    std::vector<uint8_t> huge(kNoiseMaxMessageLength + 1);
    auto too_long = q.responder.read_message(huge);
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().text().starts_with("handshake failed: read failed: "));
    auto too_short = make_handshakes(random_key(), random_key());
    // One byte short of the ephemeral key that message 1 must carry.
    EXPECT_FALSE(too_short.responder.read_message(std::vector<uint8_t>(31)));

    // Every byte of message 2 and message 3 is covered: one flipped bit fails the reader.
    for (int which : {2, 3}) {
        auto sample = make_handshakes(random_key(), random_key());
        auto a = noise_write_message(sample.initiator);
        ASSERT_TRUE(sample.responder.read_message(*a));
        auto b = noise_write_message(sample.responder);
        // The sample handshake serves to learn the length of message 2, which does not depend on
        // the keys. Message 3 with an empty payload is 64 bytes, as the size test shows.
        size_t size = which == 2 ? b->size() : 64;
        // Each byte gets a new pair of handshakes, so that a flip meets a state no earlier failure
        // has touched: 96 runs for message 2 and 64 for message 3.
        for (size_t i = 0; i < size; ++i) {
            // The ephemeral key of message 2 (bytes 0..31) changes the DH; everything else the
            // tags.
            auto t = make_handshakes(random_key(), random_key());
            auto x1 = noise_write_message(t.initiator);
            ASSERT_TRUE(t.responder.read_message(*x1));
            auto x2 = noise_write_message(t.responder);
            if (which == 2) {
                (*x2)[i] ^= 0x01;
                auto r = t.initiator.read_message(*x2);
                ASSERT_FALSE(r) << "message 2, byte " << i;
                EXPECT_TRUE(r.error().text().starts_with("handshake failed: read failed: "));
                // After the failed read the handshake must not be convertible either, or a caller
                // who missed the error would obtain keys.
                EXPECT_FALSE(noise_into_transport(std::move(t.initiator)));
            } else {
                // Message 2 passes unaltered in this branch, so the failure below can come from
                // message 3 alone.
                ASSERT_TRUE(t.initiator.read_message(*x2));
                auto x3 = noise_write_message(t.initiator);
                (*x3)[i] ^= 0x80;
                auto r = t.responder.read_message(*x3);
                ASSERT_FALSE(r) << "message 3, byte " << i;
                EXPECT_TRUE(r.error().text().starts_with("handshake failed: read failed: "));
                auto o = noise_into_transport(std::move(t.responder));
                ASSERT_FALSE(o);
            }
        }
    }
}

// Both runs use the same static keys, so whatever differs between the outcomes comes from the
// ephemeral keys.
TEST(Noise, FreshEphemeralsGiveFreshHashesAndKeys) {
    Key32 a = random_key(), b = random_key();
    std::vector<NoiseOutcome> outcomes;
    for (int run = 0; run < 2; ++run) {
        auto p = make_handshakes(a, b);
        auto m1 = noise_write_message(p.initiator);
        ASSERT_TRUE(p.responder.read_message(*m1));
        auto m2 = noise_write_message(p.responder);
        ASSERT_TRUE(p.initiator.read_message(*m2));
        auto m3 = noise_write_message(p.initiator);
        ASSERT_TRUE(p.responder.read_message(*m3));
        auto o = noise_into_transport(std::move(p.initiator));
        ASSERT_TRUE(o);
        outcomes.push_back(*o);
    }
    // The hash covers the ephemeral public keys and the cipher keys derive from their DH results,
    // so both change from run to run. The peer's static key is b each time and stays.
    EXPECT_NE(outcomes[0].handshake_hash, outcomes[1].handshake_hash);
    EXPECT_NE(outcomes[0].initiator_key, outcomes[1].initiator_key);
    EXPECT_EQ(outcomes[0].remote_static, outcomes[1].remote_static);
}

// ---------------------------------------------------------------------------------------------
// Interoperation with dissononce (python3-dissononce), in both roles.

class DissononcePeer : public ::testing::TestWithParam<HandshakeRole> {};

// The peer is a child process that exchanges lines: handshake messages as bare hex, everything it
// reports as a name, a space and a value. Lines must be read in the order the peer prints them, or
// each later check sees the wrong one.
TEST_P(DissononcePeer, CompletesXxWithUs) {
    const HandshakeRole our_role = GetParam();
    const bool we_initiate = our_role == HandshakeRole::Initiator;
    Key32 ours = random_key(), theirs = random_key();

    vz::testing::Process::Options opts;
    // The role argument is the peer's own, hence the opposite of ours. It also gets its static
    // secret, so that its public key can be checked at the end.
    opts.args = {"/usr/bin/python3", std::string(VZ_SOURCE_DIR) + "/crypto/tests/noise_peer.py",
                 we_initiate ? "responder" : "initiator", hex_lower(theirs)};
    opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = true;
    vz::testing::Process peer(opts);
    // ASSERT macros cannot be used in a lambda that returns a value, so silence is recorded as a
    // non-fatal failure and an empty string goes back to the caller.
    auto line = [&]() -> std::string {
        auto l = peer.read_line(std::chrono::seconds(20));
        if (!l) {
            ADD_FAILURE() << "dissononce peer said nothing; stderr: " << peer.drain_stderr();
            return {};
        }
        return *l;
    };
    // Takes one line and strips the name and the space after it. For an empty payload the line is
    // the name and the space, and the result is empty.
    auto field = [&](const std::string& name) -> std::string {
        std::string l = line();
        if (!l.starts_with(name + " ")) {
            ADD_FAILURE() << "expected " << name << ", got: " << l << "\n" << peer.drain_stderr();
            return {};
        }
        return l.substr(name.size() + 1);
    };

    auto hs = NoiseHandshake::create(our_role, ours);
    ASSERT_TRUE(hs);
    for (int n = 0; n < 3; ++n) {
        // As initiator we write messages 0 and 2, as responder message 1.
        bool we_write = (n % 2 == 0) == we_initiate;
        if (we_write) {
            auto msg = noise_write_message(*hs);
            ASSERT_TRUE(msg);
            ASSERT_TRUE(peer.write_stdin(hex_lower(*msg) + "\n"));
            // The peer reports the payload of each message it reads. This line has to be taken
            // even though it is empty, to keep the next read in step.
            EXPECT_EQ(field("payload"), "") << "we send empty payloads";
        } else {
            // A handshake message comes without a name in front, so it is read with line() and not
            // field().
            std::string l = line();
            ASSERT_FALSE(l.empty());
            auto payload = noise_read_message(*hs, hex(l));
            ASSERT_TRUE(payload) << payload.error().text();
            // The peer numbers its payloads by position in the handshake: 0 and 2 when it
            // initiates, 1 when it responds.
            EXPECT_EQ(std::string(payload->begin(), payload->end()),
                      "dissononce msg " + std::to_string(n));
        }
    }
    auto out = noise_into_transport(std::move(*hs));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(field("hash"), hex_lower(out->handshake_hash));
    // The peer's view of our static key; the next check is our view of theirs.
    EXPECT_EQ(field("rs"), hex_lower(*x25519_public_key(ours)));
    EXPECT_EQ(out->remote_static, *x25519_public_key(theirs));
    EXPECT_EQ(out->is_initiator, we_initiate);

    // Split agrees: each side opens what the other sealed.
    NoiseCipherState send(we_initiate ? out->initiator_key : out->responder_key);
    // The keys belong to directions, not to sides: initiator_key protects what the initiator
    // sends. Receiving therefore takes the other key than sending.
    NoiseCipherState recv(we_initiate ? out->responder_key : out->initiator_key);
    auto opened = recv.decrypt_with_ad({}, hex(field("transport")));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello from dissononce");
    std::string reply = "hello from vuzeruduze";
    auto sealed = send.encrypt_with_ad({}, vz::encoding::as_bytes(reply));
    ASSERT_TRUE(peer.write_stdin(hex_lower(sealed) + "\n"));
    // The peer returns the plaintext it opened as hex, which proves our sealed message readable on
    // its side.
    EXPECT_EQ(field("reply"), hex_lower(vz::encoding::as_bytes(reply)));
    // An exit code of 0 within ten seconds shows that the script ran to its end.
    EXPECT_EQ(peer.wait(std::chrono::seconds(10)), 0) << peer.drain_stderr();
}

INSTANTIATE_TEST_SUITE_P(BothRoles, DissononcePeer,
                         ::testing::Values(HandshakeRole::Initiator, HandshakeRole::Responder),
                         [](const auto& param_info) {
                             // The role becomes the suffix of the test name, which gtest requires
                             // to be unique and made of letters, digits and underscores.
                             return std::string(role_name(param_info.param));
                         });

TEST(Noise, AllZeroEphemeralKeysAreRefused) {
    // A zero public key makes every DH result zero; neither side may go on with it.
    auto p = make_handshakes(random_key(), random_key());
    // Reading message 1 computes no DH result, so the zero key is still taken. The first DH is due
    // when the responder writes message 2, and there it fails.
    ASSERT_TRUE(p.responder.read_message(std::vector<uint8_t>(32, 0)));
    auto m2 = noise_write_message(p.responder);
    ASSERT_FALSE(m2);
    EXPECT_TRUE(m2.error().text().starts_with("handshake failed: write failed: "));

    auto q = make_handshakes(random_key(), random_key());
    auto m1 = noise_write_message(q.initiator);
    ASSERT_TRUE(q.responder.read_message(*m1));
    auto real = noise_write_message(q.responder);
    std::vector<uint8_t> forged = *real;
    // Bytes 0..31 of message 2 are the responder's ephemeral key; the rest stays genuine.
    std::fill(forged.begin(), forged.begin() + 32, 0);
    auto r = q.initiator.read_message(forged);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("handshake failed: read failed: "));
}
