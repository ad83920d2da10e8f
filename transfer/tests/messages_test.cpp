// The transfer messages on the wire, their decode rules, the error texts and the progress JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "transfer/error.hpp"
#include "transfer/messages.hpp"
#include "transfer/progress.hpp"

namespace vz::transfer {
namespace {

using Bytes = std::vector<uint8_t>;

// A helper that returns a value can't use ASSERT, so a malformed literal records a failure that
// prints the text and the test goes on with empty bytes. Since empty input is itself a valid
// message here, look at this failure first when later checks fail too.
Bytes hex(std::string_view text) {
    auto b = encoding::hex_decode(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

// Compares exact bytes rather than decoding them again, because a matching mistake in encoder and
// decoder would survive a round trip.
TEST(TransferMessages, GoldenBytes) {
    const Bytes data = {0xAA, 0xBB};
    const Bytes hash(32, 0x11);
    struct Case {
        std::string name;
        Bytes encoded;
        std::string golden;
    };
    // Each key byte is the field number shifted left by three, plus the wire type: 0a is field 1
    // with type 2 (length-delimited), 20 is field 4 with type 0 (varint). Varints carry seven bits
    // per byte, lowest first, so 300 becomes ac 02: 0x2c with the continuation bit set, then 2, as
    // 2 * 128 + 44 = 300. In the chunk cases 2220 opens field 4 with length 32, and the 64 digits
    // after it are the 32 hash bytes of 0x11.
    const std::vector<Case> cases = {
        {"request", encode(TransferRequest{"x", "a.txt", "a.txt", kDirectionSend, 300, 1}),
         "0a0178"
         "1205612e747874"
         "1a05612e747874"
         "2001"
         "28ac02"
         "3001"},
        // An empty file with empty names: only the direction is written.
        {"empty request", encode(TransferRequest{"", "", "", kDirectionSend, 0, 0}), "2001"},
        {"accepted", encode(TransferResponse{"x", kStatusAccepted, 0}),
         "0a0178"
         "1001"},
        {"rejected, no id", encode(TransferResponse{"", kStatusRejected, 0}), "1002"},
        {"resume point", encode(TransferResponse{"", kStatusAccepted, 3}),
         "1001"
         "1803"},
        // Chunk 0 carries no index field; the hash is always written.
        {"chunk 0", encode(FileChunk{"x", 0, data, hash}),
         "0a0178"
         "1a02aabb"
         "2220" +
             std::string(64, '1')},
        {"chunk 5", encode(FileChunk{"", 5, data, hash}),
         "1005"
         "1a02aabb"
         "2220" +
             std::string(64, '1')},
        // A negative enum value goes out sign-extended to ten bytes.
        {"negative status", encode(TransferResponse{"", -1, 0}), "10ffffffffffffffffff01"},
    };
    // Comparing as lower-case hex makes a mismatch readable byte by byte.
    for (const auto& c : cases) EXPECT_EQ(encoding::hex_lower(c.encoded), c.golden) << c.name;
}

TEST(TransferMessages, RoundTrips) {
    // The size lies above 32 bits, so narrowing it anywhere on the way would lose the 2^40 part
    // and leave 7. The paths hold a non-ASCII letter that must pass the decoder's UTF-8 check.
    const TransferRequest req{
        "xfer-1", "dir/ä.bin", "dir/ä.bin", kDirectionSend, (uint64_t{1} << 40) + 7, 4'194'305};
    auto r = decode_transfer_request(encode(req));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, req);

    const TransferResponse resp{"xfer-1", kStatusRejected, 9};
    auto s = decode_transfer_response(encode(resp));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, resp);

    // A length of 1000 needs a two-byte varint, which the short golden chunks don't reach.
    const Bytes data(1000, 0x5A);
    const Bytes hash(32, 0x01);
    const auto bytes = encode(FileChunk{"xfer-1", 77, data, hash});
    auto c = decode_file_chunk(bytes);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->transfer_id, "xfer-1");
    EXPECT_EQ(c->chunk_index, 77u);
    // Building Bytes from the iterators compares the contents, whatever range type the decoded
    // chunk holds.
    EXPECT_EQ(Bytes(c->data.begin(), c->data.end()), data);
    EXPECT_EQ(Bytes(c->hash.begin(), c->hash.end()), hash);
}

// The decode rules, as seen on TransferResponse (the same reader serves all three messages).
TEST(TransferMessages, ResponseDecodeRules) {
    struct Case {
        std::string name;
        std::string wire;
        std::string result;  // the decoded fields, or the decoder's error
    };
    // Errors name the field only once a known field's value is being read; trouble with a key or
    // an unknown field names just the message. Thus 0e, which is field 1 with wire type 6, is
    // reported without transfer_id. Oversized numbers differ by place: 8180808010 is 2^32 + 1 and
    // as a value is cut to 1, while 8080808010 is 2^32 and as a key is refused. Inside the skipped
    // group, 0801 would be a wire type error for transfer_id if it were read as a field of the
    // response.
    const std::vector<Case> cases = {
        {"empty message", "", "status=0 resume=0 id="},
        {"status 1", "1001", "status=1 resume=0 id="},
        {"status 7", "1007", "status=7 resume=0 id="},
        {"fields in any order, last wins",
         "1002"
         "0a0161"
         "1001"
         "0a0162",
         "status=1 resume=0 id=b"},
        {"unknown varint field skipped",
         "2805"
         "1001",
         "status=1 resume=0 id="},
        {"unknown fixed64 field skipped",
         "29"
         "0102030405060708"
         "1001",
         "status=1 resume=0 id="},
        {"unknown fixed32 field skipped",
         "2d"
         "01020304"
         "1001",
         "status=1 resume=0 id="},
        {"unknown length-delimited field skipped",
         "2a03ffffff"
         "1001",
         "status=1 resume=0 id="},
        {"unknown group skipped",
         "2b"
         "0801"
         "2c"
         "1001",
         "status=1 resume=0 id="},
        {"varint keeps its low 32 bits",
         "18"
         "8180808010",
         "status=0 resume=1 id="},
        {"negative status", "10ffffffffffffffffff01", "status=-1 resume=0 id="},
        {"status as a length-delimited field", "1201ff",
         "TransferResponse.status: invalid wire type 2, expected 0"},
        {"id as a varint", "0801", "TransferResponse.transfer_id: invalid wire type 0, expected 2"},
        {"resume as fixed32", "1d01000000",
         "TransferResponse.resume_from_chunk: invalid wire type 5, expected 0"},
        {"field number 0", "0001", "TransferResponse: invalid field number 0"},
        {"wire type 6", "0e", "TransferResponse: invalid wire type 6"},
        {"wire type 7", "0f", "TransferResponse: invalid wire type 7"},
        {"key above 32 bits", "8080808010",
         "TransferResponse: key 4294967296 does not fit 32 bits"},
        {"truncated varint", "10", "TransferResponse.status: truncated varint"},
        {"truncated key", "80", "TransferResponse: truncated varint"},
        {"truncated string", "0a0561",
         "TransferResponse.transfer_id: value runs past the end of the message"},
        {"unknown field truncated", "2a05ff",
         "TransferResponse: value runs past the end of the message"},
        {"id not UTF-8", "0a01ff", "TransferResponse.transfer_id: string is not valid UTF-8"},
        {"varint of eleven bytes", "10ffffffffffffffffffff01",
         "TransferResponse.status: varint overflows 64 bits"},
        {"unterminated group", "2b0801", "TransferResponse: group not terminated"},
    };
    for (const auto& c : cases) {
        auto r = decode_transfer_response(hex(c.wire));
        // Success and failure both become one string, so a case that decodes when it should fail
        // shows the decoded fields in the mismatch.
        const std::string got = r ? "status=" + std::to_string(r->status) +
                                        " resume=" + std::to_string(r->resume_from_chunk) +
                                        " id=" + r->transfer_id
                                  : r.error();
        EXPECT_EQ(got, c.result) << c.name;
    }
}

TEST(TransferMessages, RequestAndChunkNameTheirFields) {
    struct Case {
        std::string name;
        bool chunk;
        std::string wire;
        std::string error;
    };
    // These cases show that each message passes its own name and field names into the errors. In
    // the truncated hash, the length byte 20 promises 32 bytes and only one follows.
    const std::vector<Case> cases = {
        {"request size as string", false, "2a0131",
         "TransferRequest.total_size: invalid wire type 2, expected 0"},
        {"request path not UTF-8", false, "12028080",
         "TransferRequest.source_path: string is not valid UTF-8"},
        {"request direction as bytes", false, "220101",
         "TransferRequest.direction: invalid wire type 2, expected 0"},
        {"chunk data as varint", true, "1801", "FileChunk.data: invalid wire type 0, expected 2"},
        {"chunk hash truncated", true, "2220aa",
         "FileChunk.hash: value runs past the end of the message"},
        {"chunk index as bytes", true, "1201ff",
         "FileChunk.chunk_index: invalid wire type 2, expected 0"},
    };
    for (const auto& c : cases) {
        const Bytes wire = hex(c.wire);
        // Every case in this table must fail to decode, because error() is read without checking
        // for a value first.
        std::string error =
            c.chunk ? decode_file_chunk(wire).error() : decode_transfer_request(wire).error();
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Missing fields read as their defaults; data bytes are not checked as text.
    auto empty = decode_transfer_request({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, TransferRequest{});
    // The payload ff 00 is not valid UTF-8 and ends in a zero byte; both bytes must count towards
    // the size.
    auto raw = decode_file_chunk(hex("1a02ff00"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->chunk_index, 0u);
    EXPECT_EQ(raw->data.size(), 2u);
    // A chunk without a hash still decodes, so a successful decode does not promise a hash of 32
    // bytes.
    EXPECT_TRUE(raw->hash.empty());
}

TEST(TransferErrors, Texts) {
    // io() and os() share the prefix "io error: ", so the text alone separates them only by the
    // code at its end. The os(28) line expects the Linux meaning of that number.
    const std::vector<std::pair<TransferError, std::string>> cases = {
        {TransferError::file_not_found("a"), "file not found: a"},
        {TransferError::permission_denied("b"), "permission denied: b"},
        {TransferError::path_traversal("c"), "path traversal attempt blocked: c"},
        {TransferError::integrity_check_failed("chunk 3 hash mismatch"),
         "integrity check failed: chunk 3 hash mismatch"},
        {TransferError::interrupted(), "transfer interrupted"},
        {TransferError::io("failed to write whole buffer"),
         "io error: failed to write whole buffer"},
        {TransferError::os(28), "io error: No space left on device (os error 28)"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

// Whole strings are compared, so the order of the keys is fixed along with their values.
TEST(TransferProgressJson, KeysOrderAndSpeed) {
    const TransferProgress idle;
    EXPECT_EQ(
        json::dump_compact(to_json(idle)),
        R"({"transfer_id":"","filename":"","total_bytes":0,"bytes_transferred":0,"chunks_completed":0,)"
        R"("total_chunks":0,"speed_bps":0.0,"state":"idle","direction":"","reason":""})");

    struct Case {
        float speed;
        std::string text;
    };
    // The text is the shortest that reads back as the same float: 0.1f widened to double would
    // print as 0.10000000149011612. 16777217 is 2^24 + 1, which a float can't hold, so the literal
    // is already 16777216. JSON has no infinity or NaN, hence null.
    const std::vector<Case> cases = {
        {0.1f, "0.1"},
        {1234.5f, "1234.5"},
        {2097152000.0f, "2097152000.0"},
        {16777217.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"},
    };
    for (const auto& c : cases) {
        TransferProgress p;
        p.speed_bps = c.speed;
        EXPECT_EQ(json::dump_compact(to_json(p)["speed_bps"]), c.text) << c.speed;
    }

    // The initialiser goes by position, so reordering the struct's fields would shift these
    // values. The total of 2^40 must come out as a plain integer, with no exponent or rounding.
    TransferProgress p{"xfer-1",  "a.bin", uint64_t{1} << 40, 5,      1,
                       4'194'304, 8.0f,    "sending",         "send", ""};
    EXPECT_EQ(
        json::dump_compact(to_json(p)),
        R"({"transfer_id":"xfer-1","filename":"a.bin","total_bytes":1099511627776,"bytes_transferred":5,)"
        R"("chunks_completed":1,"total_chunks":4194304,"speed_bps":8.0,"state":"sending",)"
        R"("direction":"send","reason":""})");
    TransferProgress cancelled{"xfer-3", "b.bin", 10,          0,         0,
                               1,        0.0f,    "cancelled", "receive", "peer"};
    EXPECT_EQ(
        json::dump_compact(to_json(cancelled)),
        R"({"transfer_id":"xfer-3","filename":"b.bin","total_bytes":10,"bytes_transferred":0,)"
        R"("chunks_completed":0,"total_chunks":1,"speed_bps":0.0,"state":"cancelled",)"
        R"("direction":"receive","reason":"peer"})");

    // An offer names its size total_size where progress says total_bytes. The filename is written
    // as given, with "../" and the space kept, so to_json does no path checking.
    EXPECT_EQ(
        json::dump_compact(to_json(FileTransferOffer{"xfer-2", "../a b.txt", 10, 1})),
        R"({"transfer_id":"xfer-2","filename":"../a b.txt","total_size":10,"total_chunks":1})");
}

TEST(TransferSpeed, BitsPerSecondWithAFloorOnTime) {
    // Elapsed times under 0.001 seconds count as 0.001, which also keeps zero from being a
    // divisor: 262144 * 8 / 0.001 is 2097152000 for both calls.
    EXPECT_FLOAT_EQ(transfer_speed_bps(262'144, 0.0f), 262'144.0f * 8.0f / 0.001f);
    EXPECT_FLOAT_EQ(transfer_speed_bps(262'144, 0.0005f), 262'144.0f * 8.0f / 0.001f);
    // Above the floor the real time is used: 1000000 bytes are 8000000 bits, over 2 seconds.
    EXPECT_FLOAT_EQ(transfer_speed_bps(1'000'000, 2.0f), 4'000'000.0f);
}

}  // namespace
}  // namespace vz::transfer
