/*
 * Seals frames with one peer's Encryptor and opens them with the other peer's Decryptor, then
 * compares bytes, counters, error texts and log events. Both peers start from the same key and
 * opposite roles, and the role decides the direction byte that each frame carries. A frame is a
 * 12-byte nonce (direction, three zero bytes, 64-bit big-endian counter), the ciphertext and a
 * 16-byte tag. The refusal tests also check the counter afterwards, since a rejected frame must
 * leave the receiver's state as it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/transport.hpp"

using namespace vz::crypto;
using vz::encoding::hex_lower;

namespace {

// Consecutive bytes from start upwards: 9 gives 9, 10, up to 40. Tests that need unrelated keys
// pass different starts.
std::array<uint8_t, 32> test_key(uint8_t start = 0) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
    return k;
}

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Both peers of one channel: the viewer's halves and the host's halves.
struct Channel {
    // Frames from viewer_tx are meant for host_rx, and those from host_tx for viewer_rx.
    Encryptor viewer_tx, host_tx;
    Decryptor viewer_rx, host_rx;
};

// The flag makes the viewer the initiator, direction 0, and the host the responder, direction 1.
// split() can be called on an rvalue only, which the temporaries are.
Channel channel(const std::array<uint8_t, 32>& key) {
    auto [vt, vr] = SecureTransport(key, true).split();
    auto [ht, hr] = SecureTransport(key, false).split();
    // The members stand in the order tx, tx, rx, rx, not peer by peer.
    return {std::move(vt), std::move(ht), std::move(vr), std::move(hr)};
}

}  // namespace

TEST(FrameCipher, SealedLayoutAgainstAnIndependentAesGcm) {
    // Expected values from python3-cryptography's AESGCM with the key 00 01 .. 1f.
    auto c = channel(test_key());
    // The first frame has direction 0 and counter 0, so its nonce is all zeros. The 5 bytes of
    // text and the 16-byte tag follow, 42 hex digits.
    auto first = c.viewer_tx.encrypt(bytes("hello"));
    ASSERT_TRUE(first);
    EXPECT_EQ(hex_lower(*first),
              "000000000000000000000000"
              "66d9d9b2da0e0c4679f3a82524f5e0499271e16f30");

    // The responder's eighth message: direction 1, counter 7, empty plaintext.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(c.host_tx.encrypt({}));
    auto eighth = c.host_tx.encrypt({});
    ASSERT_TRUE(eighth);
    EXPECT_EQ(hex_lower(*eighth),
              "010000000000000000000007"
              "27c4e4ce8cc503a7304ddec2196dd102");
    // counter() is the value the next frame will carry: the eighth frame carried 7.
    EXPECT_EQ(c.host_tx.counter(), 8u);
}

TEST(FrameCipher, DirectionsCountersAndSizes) {
    SecureTransport ti(test_key(), true), tr(test_key(), false);
    EXPECT_EQ(ti.direction(), 0);
    EXPECT_EQ(tr.direction(), 1);
    EXPECT_EQ(ti.send_counter(), 0u);
    EXPECT_EQ(ti.recv_counter(), 0u);

    auto c = channel(test_key(9));
    // Shared by both directions, so it also shows that frames with equal counters differ in their
    // nonce through the direction byte.
    std::set<std::vector<uint8_t>> nonces;
    // The sizes cover the empty frame, both sides of the 16-byte AES block, and longer data.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}, size_t{100000}}) {
        std::vector<uint8_t> plain(size);
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7);
        for (bool from_viewer : {true, false}) {
            Encryptor& tx = from_viewer ? c.viewer_tx : c.host_tx;
            Decryptor& rx = from_viewer ? c.host_rx : c.viewer_rx;
            // Read before sealing, because the frame carries the value from before the increment.
            uint64_t n = tx.counter();
            auto sealed = tx.encrypt(plain);
            ASSERT_TRUE(sealed);
            // 12 bytes of nonce and 16 of tag; GCM adds no padding, so the overhead is the same
            // for each size.
            ASSERT_EQ(sealed->size(), size + 28);
            EXPECT_EQ((*sealed)[0], from_viewer ? 0 : 1);
            EXPECT_EQ((*sealed)[1] | (*sealed)[2] | (*sealed)[3], 0);
            uint64_t carried = 0;
            // Rebuilds the big-endian counter from bytes 4..11: final bytes 01 02 give 1 * 256 + 2
            // = 258.
            for (int i = 4; i < 12; ++i) carried = (carried << 8) | (*sealed)[i];
            EXPECT_EQ(carried, n);
            EXPECT_EQ(tx.counter(), n + 1);
            EXPECT_TRUE(nonces.emplace(sealed->begin(), sealed->begin() + 12).second)
                << "nonce reused";
            auto opened = rx.decrypt(*sealed);
            ASSERT_TRUE(opened) << opened.error().text();
            EXPECT_EQ(*opened, plain);
        }
    }
    // Seven sizes, one frame of each per direction.
    EXPECT_EQ(c.host_rx.counter(), 7u);
    EXPECT_EQ(c.viewer_rx.counter(), 7u);

    // Below the minimum length.
    auto short_msg = c.host_rx.decrypt(std::vector<uint8_t>(27));
    // The shortest frame has 28 bytes, a nonce and a tag around no text. Length is checked before
    // any header byte is read.
    ASSERT_FALSE(short_msg);
    EXPECT_EQ(short_msg.error().text(), "decryption failed: message too short");
}

TEST(FrameCipher, AnyChangedByteFailsAndLeavesTheCounter) {
    auto c = channel(test_key(3));
    // Gives the receiver an accepted frame with counter 0, so that the loop below also runs
    // against its replay check.
    ASSERT_TRUE(c.host_rx.decrypt(*c.viewer_tx.encrypt(bytes("warm up"))));
    auto sealed = c.viewer_tx.encrypt(bytes("twenty bytes of text"));
    ASSERT_TRUE(sealed);
    for (size_t i = 0; i < sealed->size(); ++i) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            auto bad = *sealed;
            bad[i] ^= flip;
            auto r = c.host_rx.decrypt(bad);
            ASSERT_FALSE(r) << "byte " << i;
            // The detail depends on the byte. A changed byte 0 is a wrong direction, and flipping
            // the low bit of byte 11 turns counter 1 into the already used 0, while changes to the
            // text or tag fail authentication.
            EXPECT_TRUE(r.error().text().starts_with("decryption failed: ")) << r.error().text();
            EXPECT_EQ(c.host_rx.counter(), 1u);
        }
    }
    // Truncation and a wrong key fail the same way.
    auto cut = *sealed;
    // The last 16 bytes count as the tag, so after the cut the last ciphertext byte is taken for
    // the first byte of the tag.
    cut.pop_back();
    EXPECT_FALSE(c.host_rx.decrypt(cut));
    auto other = channel(test_key(4));
    // This receiver has accepted nothing yet, so the frame passes the direction and counter checks
    // and fails at the tag.
    auto wrong_key = other.host_rx.decrypt(*sealed);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().text(), "decryption failed: aead error");
    // The genuine message still opens afterwards.
    auto opened = c.host_rx.decrypt(*sealed);
    // None of the failed attempts may have marked this frame's counter as used, or it would now be
    // refused as a replay.
    ASSERT_TRUE(opened);
    EXPECT_EQ(c.host_rx.counter(), 2u);
}

TEST(FrameCipher, ReplayReorderAndReflectionAreRefused) {
    const std::string refused = "decryption failed: replayed or misdirected frame";
    auto c = channel(test_key(5));
    // Four frames with counters 0 to 3, sealed in order and delivered out of order below.
    auto m0 = *c.viewer_tx.encrypt(bytes("zero"));
    auto m1 = *c.viewer_tx.encrypt(bytes("one"));
    auto m2 = *c.viewer_tx.encrypt(bytes("two"));
    auto m3 = *c.viewer_tx.encrypt(bytes("three"));

    struct Step {
        const std::vector<uint8_t>* message;
        bool accepted;
        // The number of frames accepted so far, which falls behind the counters in the frames once
        // there are gaps.
        uint64_t counter_after;
    };
    // m1 first (a gap is fine), then the older m0 (reordered), m1 again (replayed), then m3 (gap).
    const Step steps[] = {
        {&m1, true, 1}, {&m0, false, 1}, {&m1, false, 1}, {&m3, true, 2}, {&m2, false, 2}};
    // Counter 1 is accepted; 0 and 1 are not above 1 and are refused; 3 is accepted over the gap;
    // 2 then comes too late. Two accepted frames leave the counter at 2.
    for (const auto& s : steps) {
        auto r = c.host_rx.decrypt(*s.message);
        EXPECT_EQ(r.has_value(), s.accepted);
        if (!r) {
            EXPECT_EQ(r.error().text(), refused);
        }
        EXPECT_EQ(c.host_rx.counter(), s.counter_after);
    }

    // Reflection: the host's own message sent back to the host; the viewer's to the viewer.
    auto own = *c.host_tx.encrypt(bytes("mine"));
    // The host expects direction 0 and its own frame says 1, so it is refused although the key
    // would fit.
    auto r = c.host_rx.decrypt(own);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), refused);
    auto viewer_own = *c.viewer_tx.encrypt(bytes("mine too"));
    EXPECT_FALSE(c.viewer_rx.decrypt(viewer_own));
    // The very bytes the host refused open at the viewer, which shows that direction alone was the
    // reason.
    EXPECT_TRUE(c.viewer_rx.decrypt(own));
}

TEST(FrameCipher, ExhaustedCountersFailAndStayExhausted) {
    Encryptor tx(test_key(), UINT64_MAX, 0);
    // The second round shows that a refused call does not wrap the counter to 0, where nonces
    // would repeat.
    for (int i = 0; i < 2; ++i) {
        auto r = tx.encrypt(bytes("x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "encryption failed: nonce counter exhausted");
        EXPECT_EQ(r.error().debug(), "EncryptionFailed(\"nonce counter exhausted\")");
        EXPECT_EQ(tx.counter(), UINT64_MAX);
    }
    Encryptor fresh(test_key(), 0, 0);
    auto msg = *fresh.encrypt(bytes("x"));
    Decryptor rx(test_key(), UINT64_MAX, 0);
    // The frame is genuine and carries counter 0. It fails because of the receiver's own count of
    // accepted frames, which can go no higher.
    auto r = rx.decrypt(msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "decryption failed: nonce counter exhausted");
    EXPECT_EQ(rx.counter(), UINT64_MAX);
}

TEST(FrameCipher, TraceEventsCarryTheCounterAfterTheFrame) {
    std::vector<std::string> events;
    int token = vz::log::add_observer([&](const vz::log::Record& rec) {
        if (rec.target != "vuzeruduze_crypto::transport") return;
        ASSERT_EQ(rec.fields.size(), 1u);
        events.push_back(rec.message + " " + rec.fields[0].key + "=" + rec.fields[0].value);
    });
    // Trace is enabled for this one target; other targets stay at warn.
    vz::log::set_filter(*vz::log::Filter::parse("vuzeruduze_crypto::transport=trace,warn"));
    auto c = channel(test_key());
    auto m = c.viewer_tx.encrypt({});
    ASSERT_TRUE(c.host_rx.decrypt(*m));
    vz::log::remove_observer(token);
    // The filter outlives the test, so it is set to warn again for those that follow.
    vz::log::set_filter(*vz::log::Filter::parse("warn"));
    // Both events show 1 although the frame carries counter 0, because the log line is written
    // after the increment.
    EXPECT_EQ(events, (std::vector<std::string>{"encryptor: encrypted frame nonce=1",
                                                "decryptor: decrypted frame nonce=1"}));
}

// text() is the readable form, debug() the variant name with its detail in quotes. The last two
// errors have no detail and hence no parentheses.
TEST(CryptoErrorText, DisplayAndDebugForms) {
    struct Case {
        CryptoError error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {CryptoError::handshake_failed("x"), "handshake failed: x", "HandshakeFailed(\"x\")"},
        {CryptoError::encryption_failed("y"), "encryption failed: y", "EncryptionFailed(\"y\")"},
        {CryptoError::decryption_failed("z"), "decryption failed: z", "DecryptionFailed(\"z\")"},
        {CryptoError::invalid_key_material(), "invalid key material", "InvalidKeyMaterial"},
        {CryptoError::identity_not_found(), "identity not found", "IdentityNotFound"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}
