// Protocol-buffers encoding of the rendezvous messages: golden bytes and the decode rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "network/signaling_codec.hpp"
#include "network/tests/signaling_test_support.hpp"

namespace vz::network {
namespace {

using encoding::hex_lower;

using testing::hex;

// Bytes 0 to 31 in rising order, so a shifted, shortened or reversed key changes the encoding.
// kKeyHex spells out the same bytes and has to change along with this function.
Bytes key32() {
    Bytes k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// "123456789" as hex.
const std::string kId = "313233343536373839";

// Each field starts with a key, field number * 8 + wire type, and byte strings then carry a
// length. In the first case 0a 09 is field 1 with 9 bytes, 12 20 is field 2 with 32 bytes, and 20
// d1 22 is field 4 as a varint: 4433 = 34 * 128 + 81, low seven bits first, so 81 with the
// continuation bit gives d1 and 34 gives 22.
TEST(SignalingCodec, GoldenBytesOfEveryMessage) {
    struct Case {
        std::string name;
        Bytes encoded;
        std::string golden;
    };
    // The refused cases show which fields vanish: with success false and an empty ID, only field 3
    // is left, 1a 02 followed by "no".
    std::vector<Case> cases = {
        {"RegisterRequest",
         encode_message(RegisterRequest{"123456789", key32(), "pc", 4433}),
         "0a09" + kId + "1220" + kKeyHex + "1a02" + "7063" + "20d122"},
        {"RegisterRequest offering a key proof",
         encode_message(RegisterRequest{"123456789", key32(), "pc", 4433, 1}),
         "0a09" + kId + "1220" + kKeyHex + "1a02" + "7063" + "20d122" + "2801"},
        {"RegisterChallenge", encode_message(RegisterChallenge{key32(), key32()}),
         "0a20" + kKeyHex + "1220" + kKeyHex},
        {"RegisterProof", encode_message(RegisterProof{key32()}), "0a20" + kKeyHex},
        {"RegisterResponse ok", encode_message(RegisterResponse{true, "123456789", ""}),
         "0801" "1209" + kId},
        {"RegisterResponse refused", encode_message(RegisterResponse{false, "", "no"}), "1a026e6f"},
        {"PeerLookupRequest", encode_message(PeerLookupRequest{"123456789"}), "0a09" + kId},
        {"PeerLookupResponse",
         encode_message(PeerLookupResponse{true, "10.0.0.1", 443, key32(), ""}),
         "0801" "1208" "31302e302e302e31" "18bb03" "2220" + kKeyHex},
        {"PeerLookupResponse refused", encode_message(PeerLookupResponse{false, "", 0, {}, "x"}),
         "2a0178"},
        {"KeepAlive", encode_message(KeepAlive{"123456789", 1}), "0a09" + kId + "1001"},
        {"KeepAlive large timestamp", encode_message(KeepAlive{"", 1'700'000'000'000'000ULL}),
         "108080f9c0c1c48203"},
        {"RelayAllocRequest",
         encode_message(RelayAllocRequest{"111111111", "123456789", "viewer-111111111"}),
         "0a09313131313131313131" "1209" + kId + "1a10" "7669657765722d313131313131313131"},
        {"RelayAllocResponse",
         encode_message(RelayAllocResponse{true, "s1", "1.2.3.4:5", "1.2.3.4:6", "", 60}),
         "0801" "12027331" "1a09312e322e332e343a35" "2209312e322e332e343a36" "303c"},
        {"RelayAllocResponse refused", encode_message(RelayAllocResponse{false, "", "", "", "full", 0}),
         "2a0466756c6c"},
        {"RelayConnect", encode_message(RelayConnect{"s1", "1.2.3.4:5", "viewer-1"}),
         "0a027331" "1209312e322e332e343a35" "1a087669657765722d31"},
    };
    // EXPECT rather than ASSERT, so one wrong encoding doesn't hide the results of the later
    // cases.
    for (const auto& c : cases) EXPECT_EQ(hex_lower(c.encoded), c.golden) << c.name;
}

TEST(SignalingCodec, DefaultsAreLeftOut) {
    // A message with only default values takes zero bytes, the counterpart of the empty body
    // decoded at the end of EveryMessageRoundTrips.
    EXPECT_TRUE(encode_message(RegisterResponse{}).empty());
    EXPECT_TRUE(encode_message(RelayAllocResponse{}).empty());
    // Port 0 and an empty name leave fields 4 and 3 out.
    EXPECT_EQ(hex_lower(encode_message(RegisterRequest{"123456789", key32(), "", 0})),
              "0a09" + kId + "1220" + kKeyHex);
}

TEST(SignalingCodec, KeepAliveClock) {
    using namespace std::chrono;
    // The odd microseconds reveal any rounding: 1,700,000,000 s + 123,456 us must arrive as
    // 1,700,000,000,123,456.
    auto at = system_clock::time_point(seconds(1'700'000'000) + microseconds(123'456));
    EXPECT_EQ(make_keepalive("123456789", at).timestamp_us, 1'700'000'000'123'456ULL);
    // Before 1970 the stamp is 0 and the field disappears; an empty ID leaves only field 2.
    auto before = make_keepalive("123456789", system_clock::time_point(-seconds(5)));
    // Minus five seconds cast straight to unsigned would wrap to a huge number and append field 2
    // with a ten-byte varint.
    EXPECT_EQ(hex_lower(encode_message(before)), "0a09" + kId);
    // 10 is the key of field 2 as a varint (2 * 8 + 0). Finding it as the first byte shows that
    // field 1 was left out.
    EXPECT_EQ(hex_lower(encode_message(make_keepalive("", at))).substr(0, 2), "10");
}

// Compares the decode result directly with the message; a failed decode holds no value and so
// compares unequal. A round trip can't notice two field numbers swapped in both encoder and
// decoder, which is what the golden bytes pin down.
TEST(SignalingCodec, EveryMessageRoundTrips) {
    auto key = key32();
    EXPECT_EQ(decode_message<RegisterRequest>(encode_message(RegisterRequest{"1", key, "n", 7})),
              (RegisterRequest{"1", key, "n", 7}));
    EXPECT_EQ(decode_message<RegisterRequest>(encode_message(RegisterRequest{"1", key, "n", 7, 3})),
              (RegisterRequest{"1", key, "n", 7, 3}));
    // The second field holds a single byte here, so decoding must not insist on 32-byte values.
    EXPECT_EQ(decode_message<RegisterChallenge>(encode_message(RegisterChallenge{key, {1}})),
              (RegisterChallenge{key, {1}}));
    EXPECT_EQ(decode_message<RegisterProof>(encode_message(RegisterProof{key})), (RegisterProof{key}));
    EXPECT_EQ(decode_message<RegisterResponse>(encode_message(RegisterResponse{true, "2", "e"})),
              (RegisterResponse{true, "2", "e"}));
    EXPECT_EQ(decode_message<PeerLookupRequest>(encode_message(PeerLookupRequest{"3"})),
              (PeerLookupRequest{"3"}));
    // The largest uint32 needs a five-byte varint and must come back without losing its top bits.
    PeerLookupResponse lr{true, "::1", 0xffffffffu, key, "e"};
    EXPECT_EQ(decode_message<PeerLookupResponse>(encode_message(lr)), lr);
    // All 64 bits set gives the longest valid varint, ten bytes, whose last byte carries only bit
    // 63.
    KeepAlive ka{"4", ~0ULL};
    EXPECT_EQ(decode_message<KeepAlive>(encode_message(ka)), ka);
    // Different text in each field makes a mix-up between neighbouring strings visible.
    RelayAllocRequest ar{"a", "b", "c"};
    EXPECT_EQ(decode_message<RelayAllocRequest>(encode_message(ar)), ar);
    RelayAllocResponse as{true, "a", "b", "c", "d", 9};
    EXPECT_EQ(decode_message<RelayAllocResponse>(encode_message(as)), as);
    RelayConnect rc{"a", "b", "c"};
    EXPECT_EQ(decode_message<RelayConnect>(encode_message(rc)), rc);
    // An empty body is the message with every field at its default.
    EXPECT_EQ(decode_message<RegisterResponse>(Bytes{}), RegisterResponse{});
}

TEST(SignalingCodec, ReaderAcceptsAnyOrderLastOccurrenceAndUnknownFields) {
    // assigned_id "a", then success, then assigned_id "b": any order, the last occurrence wins.
    auto ok = decode_message<RegisterResponse>(hex("1201610801120162"));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // The flag sits between the two IDs in the input, so the repeated field must not reset it.
    EXPECT_TRUE(ok->success);
    EXPECT_EQ(ok->assigned_id, "b");

    // Unknown fields of every wire type are skipped: 7 varint, 8 fixed64, 9 bytes, 10 fixed32,
    // 11 group holding a varint field.
    auto skipped = decode_message<RegisterResponse>(
        hex("38ff01" "410102030405060708" "4a03616263" "5501020304" "5b0801" "5c" "0801"));
    // To land on the closing 0801, the reader has to consume exactly the length of each skipped
    // field. For example, key 41 is 8 * 8 + 1, so eight bytes follow, while 5b opens group 11 and
    // 5c (11 * 8 + 4) closes it.
    ASSERT_TRUE(skipped.has_value()) << skipped.error();
    EXPECT_TRUE(skipped->success);

    // A uint32 carried in a wider varint keeps its low 32 bits; bool is any non-zero varint.
    auto wide = decode_message<PeerLookupResponse>(hex("0802" "18ffffffff1f"));
    ASSERT_TRUE(wide.has_value()) << wide.error();
    EXPECT_TRUE(wide->found);
    // The five varint bytes hold 4 * 7 + 5 = 33 one bits, 0x1ffffffff, of which the low 32 remain.
    EXPECT_EQ(wide->peer_listen_port, 0xffffffffu);
}

// Every body is decoded as RegisterResponse, where field 1 is the bool success and field 2 the
// string assigned_id. An error must name the message, and in the cases that break inside one of
// these two fields, that field as well.
TEST(SignalingCodec, DecodeRefusals) {
    struct Case {
        std::string name;
        std::string body_hex;
        std::vector<std::string> mentions;
    };
    // For the overflow case, nine bytes of seven bits fill bits 0 to 62, so the tenth may only add
    // bit 63; 02 would set bit 64. In the UTF-8 case c3 announces a two-byte character, but 28 is
    // no continuation byte. 5c ends a group that was never opened.
    std::vector<Case> cases = {
        {"known field, wrong wire type", "0a0101", {"RegisterResponse", "success", "wire type"}},
        {"string field as varint", "1001", {"RegisterResponse", "assigned_id"}},
        {"truncated varint value", "08ff", {"RegisterResponse", "success"}},
        {"varint over 10 bytes", "08ffffffffffffffffffff01", {"RegisterResponse", "success"}},
        {"varint overflowing 64 bits", "08ffffffffffffffffff02", {"RegisterResponse", "success"}},
        {"length past the end", "1205616263", {"RegisterResponse", "assigned_id"}},
        {"invalid UTF-8", "1202c328", {"RegisterResponse", "assigned_id", "UTF-8"}},
        {"field number 0", "0001", {"RegisterResponse", "field number 0"}},
        {"wire type 6", "0e", {"RegisterResponse", "wire type 6"}},
        {"wire type 7", "0f", {"RegisterResponse", "wire type 7"}},
        {"key beyond 32 bits", "80808080800100", {"RegisterResponse", "32 bits"}},
        {"truncated key", "80", {"RegisterResponse"}},
        {"unknown field truncated", "3a05", {"RegisterResponse"}},
        {"unterminated group", "5b0801", {"RegisterResponse", "group"}},
        {"stray end group", "5c", {"RegisterResponse", "group"}},
    };
    for (const auto& c : cases) {
        auto r = decode_message<RegisterResponse>(hex(c.body_hex));
        // ASSERT, because error() may only be read when decoding failed.
        ASSERT_FALSE(r.has_value()) << c.name;
        for (const auto& m : c.mentions) {
            // Looks for fragments only, so the wording around them is free to change.
            EXPECT_NE(r.error().find(m), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // Bytes fields take any content; only strings must be UTF-8.
    auto raw = decode_message<PeerLookupResponse>(hex("2202c328"));
    ASSERT_TRUE(raw.has_value());
    // 22 is field 4 with a length, and the two bytes are the same ones refused above as a string.
    EXPECT_EQ(raw->peer_public_key, hex("c328"));
}

}  // namespace
}  // namespace vz::network
