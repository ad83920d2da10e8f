/*
 * Checks the audit chain from single records up to whole files: the exact JSON of a record, which
 * lines the parser accepts, how append links records, and which record number the verifier reports
 * for an altered file. chain_lines produces valid lines through a real AuditChain and join_lines
 * turns them into file text; the verifier tests damage such text and compare the reported error.
 * The link test also runs the external b3sum program, so that must be installed where the tests
 * run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "audit/chain.hpp"
#include "base/encoding.hpp"
#include "crypto/blake3.hpp"
#include "tests/support/process.hpp"

using namespace vz::audit;

namespace {

// Fills the hash with its own indexes, 00 to 1f in hex, so that swapped bytes or swapped digits
// would show in the golden text.
Hash counting_hash() {
    Hash h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
    return h;
}

// Builds the lines of a well-formed chain of `n` records.
std::vector<std::string> chain_lines(size_t n, const std::string& tag = "fp") {
    AuditChain chain;
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) {
        // The tag and index give each fingerprint in a chain its own text, such as fp2, so a test
        // can find and edit one record. Success alternates, true for even indexes.
        auto r = chain.append(AuthAttempt{tag + std::to_string(i), i % 2 == 0});
        EXPECT_TRUE(r.has_value());
        lines.push_back(serialize_record(*r));
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    // The last line gets its line feed too, and an empty vector gives an empty text.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(AuditRecordFormat, GoldenBytesWithEscapes) {
    AuditRecord r;
    r.sequence = 7;
    r.timestamp_ms = 1700000000123;
    r.prev_hash = counting_hash();
    // Mixes bytes that need escaping with bytes that must pass through: quote, backslash and
    // control characters are escaped, while the slash, 0x7f and the two-, three- and four-byte
    // UTF-8 characters stay as they are.
    r.event =
        InputEvent{"key\"press\\",
                   std::string("a/b\x7f\b\t\n\f\r\x01\x1f \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80")};
    std::string expected =
        R"({"sequence":7,"timestamp_ms":1700000000123,)"
        R"("prev_hash":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
        R"("event":{"type":"InputEvent","event_type":"key\"press\\","details":"a/b)"
        "\x7f"
        R"(\b\t\n\f\r\u0001\u001f )"
        "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"
        R"("}})";
    EXPECT_EQ(serialize_record(r), expected);
    // One record is always one line, and it reads back to the same value.
    EXPECT_EQ(serialize_record(r).find('\n'), std::string::npos);
    // Parses the literal, not the serializer's output, so the reader is checked even when the
    // writer is wrong.
    auto back = parse_record(expected);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, r);
}

TEST(AuditRecordFormat, EveryVariantInFieldOrder) {
    struct Case {
        AuditEvent event;
        const char* json;
    };
    // The transfer size is 2^64 - 1, the largest uint64_t. It must survive both directions
    // exactly, which a detour through a double would not allow.
    const Case cases[] = {
        {SessionStarted{"s", "r", "host"},
         R"({"type":"SessionStarted","session_id":"s","remote_addr":"r","mode":"host"})"},
        {SessionEnded{"s", "bye"}, R"({"type":"SessionEnded","session_id":"s","reason":"bye"})"},
        {InputEvent{"key", "A"}, R"({"type":"InputEvent","event_type":"key","details":"A"})"},
        {FileTransfer{"t1", "a.txt", "sent", 18446744073709551615ull},
         R"({"type":"FileTransfer","transfer_id":"t1","filename":"a.txt","direction":"sent","size":18446744073709551615})"},
        {ClipboardAccess{"outgoing"}, R"({"type":"ClipboardAccess","direction":"outgoing"})"},
        {AuthAttempt{"ab:cd", false},
         R"({"type":"AuthAttempt","fingerprint":"ab:cd","success":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_event(c.event), c.json);
        // parse_record takes whole records, so the event is wrapped in one with small fixed values
        // for the round trip.
        AuditRecord r{1, 2, Hash{}, c.event};
        auto back = parse_record(serialize_record(r));
        ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
        EXPECT_EQ(*back, r);
    }
}

TEST(AuditRecordFormat, InvalidUtf8IsReplacedNotRefused) {
    // 0xFF cannot occur in valid UTF-8. It becomes EF BF BD, the encoding of U+FFFD, and the x and
    // y around it are kept.
    AuditRecord r{0, 0, Hash{}, ClipboardAccess{std::string("x\xFFy")}};
    EXPECT_NE(serialize_record(r).find("x\xEF\xBF\xBDy"), std::string::npos);
}

TEST(AuditRecordFormat, ReadingRules) {
    const std::string zeros(64, '0');
    const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    struct Case {
        std::string line;
        bool readable;
    };
    // Everything outside the two arguments is fixed and valid, so a refusal has to come from the
    // hash or the event under test.
    auto rec = [](const std::string& prev, const std::string& event) {
        return R"({"sequence":1,"timestamp_ms":5,"prev_hash":")" + prev + R"(","event":)" + event +
               "}";
    };
    const std::string auth = R"({"type":"AuthAttempt","fingerprint":"f","success":true})";
    // The hash cases cover 62, 63 and 66 digits, and 64 characters ending in a non-hex g. The
    // sizes -1, 1.5 and 18446744073709551616 (2^64, one too many) must be refused, not rounded or
    // wrapped. A repeated key is refused even when both values agree, and blanks may follow the
    // object but other text may not.
    const Case cases[] = {
        {rec(zeros, auth), true},
        {rec(upper, auth), true},
        // keys in any order, "type" anywhere, unknown keys ignored
        {R"({"event":{"success":true,"x":[1],"fingerprint":"f","type":"AuthAttempt"},"extra":null,"prev_hash":")" +
             zeros + R"(","timestamp_ms":5,"sequence":1})",
         true},
        {rec(zeros, auth) + "  ", true},
        {rec(std::string(62, '0'), auth), false},
        {rec(std::string(63, '0'), auth), false},
        {rec(std::string(66, '0'), auth), false},
        {rec(std::string(62, '0') + "0g", auth), false},
        {rec(zeros, R"({"type":"authattempt","fingerprint":"f","success":true})"), false},
        {rec(zeros, R"({"type":"Nope"})"), false},
        {rec(zeros, R"({"fingerprint":"f","success":true})"), false},
        {rec(zeros, R"({"type":"AuthAttempt","fingerprint":"f","success":"yes"})"), false},
        {rec(zeros,
             R"({"type":"FileTransfer","transfer_id":"t","filename":"f","direction":"d","size":-1})"),
         false},
        {rec(zeros,
             R"({"type":"FileTransfer","transfer_id":"t","filename":"f","direction":"d","size":1.5})"),
         false},
        {rec(zeros,
             R"({"type":"FileTransfer","transfer_id":"t","filename":"f","direction":"d","size":18446744073709551616})"),
         false},
        {R"({"sequence":1,"sequence":1,"timestamp_ms":5,"prev_hash":")" + zeros + R"(","event":)" +
             auth + "}",
         false},
        {R"({"sequence":"1","timestamp_ms":5,"prev_hash":")" + zeros + R"(","event":)" + auth + "}",
         false},
        {R"({"timestamp_ms":5,"prev_hash":")" + zeros + R"(","event":)" + auth + "}", false},
        {rec(zeros, auth) + " x", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        auto r = parse_record(c.line);
        EXPECT_EQ(r.has_value(), c.readable) << c.line;
    }
}

TEST(AuditChainHead, FirstRecordAndLinksMatchB3sum) {
    vz::testing::TempDir dir;
    AuditChain chain;
    auto first = chain.append(SessionStarted{"me", "peer", "host"});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->sequence, 0u);
    // The first record has no predecessor, so its link is 32 zero bytes, printed as 64 zeros.
    EXPECT_EQ(vz::encoding::hex_lower(first->prev_hash), std::string(64, '0'));
    EXPECT_EQ(chain.next_sequence, 1u);

    // Holds the line that the next record must hash: record 1 is checked against the line of
    // record 0, record 2 against that of record 1.
    std::string prev_line = serialize_record(*first);
    for (uint64_t n = 1; n < 4; ++n) {
        auto r = chain.append(AuthAttempt{"fp", true});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->sequence, n);
        // Equality is allowed because several appends can fall within the same millisecond.
        EXPECT_GE(r->timestamp_ms, first->timestamp_ms);
        // The link is the BLAKE3 of the previous line without its line feed, as b3sum computes it.
        std::string file = dir.path() + "/line";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before b3sum opens the file. Opening it again on the next round truncates the previous
        // line.
        std::ofstream(file, std::ios::binary) << prev_line;
        int status = -1;
        std::string sum = vz::testing::run_capture("b3sum --no-names " + file, &status);
        ASSERT_EQ(status, 0);
        // The first 64 characters of the output are the 32-byte digest in hex; what follows, such
        // as the line end, is cut off.
        EXPECT_EQ(vz::encoding::hex_lower(r->prev_hash), sum.substr(0, 64));
        prev_line = serialize_record(*r);
    }
    // After the last append the chain already holds the hash of that record's line, ready to be
    // the link of the next one.
    EXPECT_EQ(chain.last_hash, vz::crypto::blake3(std::string_view(prev_line)));
}

TEST(AuditError, Messages) {
    EXPECT_EQ(AuditError::recording("open audit file: x").message(),
              "recording failed: open audit file: x");
    EXPECT_EQ(AuditError::playback("p").message(), "playback failed: p");
    EXPECT_EQ(AuditError::tampered(12).message(), "audit chain tampered at record 12");
    EXPECT_EQ(AuditError::storage("s").message(), "storage error: s");
}

TEST(AuditPaths, SessionLogPathIsInAuditFolder) {
    // The part of the name between prefix and extension is left open. The extension matters
    // because read_audit_records picks up files by it.
    auto p = audit_session_log_path();
    EXPECT_EQ(p.parent_path(), audit_dir());
    EXPECT_EQ(p.parent_path().filename(), "audit");
    EXPECT_TRUE(p.filename().string().starts_with("session-"));
    EXPECT_EQ(p.extension(), ".jsonl");
}

TEST(AuditVerifier, AcceptsGoodFiles) {
    auto a = chain_lines(5, "a");
    auto b = chain_lines(3, "b");
    // An empty text is a valid file with no records, not an error.
    EXPECT_EQ(verify_chain_text("")->records, 0u);
    auto one = verify_chain_text(join_lines(a));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->records, 5u);
    EXPECT_EQ(one->chains, 1u);
    // Two sessions of the same second share a file: their lines interleave.
    std::vector<std::string> mixed{a[0], b[0], a[1], b[1], b[2], a[2], a[3], a[4]};
    auto two = verify_chain_text(join_lines(mixed));
    ASSERT_TRUE(two.has_value()) << two.error().message();
    EXPECT_EQ(two->chains, 2u);
    // A last line without its line feed (for example one still being written) still counts.
    std::string text = join_lines(a);
    text.pop_back();
    EXPECT_TRUE(verify_chain_text(text).has_value());
}

TEST(AuditVerifier, DetectsTampering) {
    // The lines carry sequences 0 to 5, so a line's index equals its record number in the cases
    // below.
    auto lines = chain_lines(6);
    struct Case {
        const char* name;
        std::function<std::string()> make;
        uint64_t at;
    };
    // The expected number is where the break is noticed, not always where the edit was made. An
    // edited record 2 still parses, but its hash no longer matches the link in record 3, so 3 is
    // reported. With record 3 deleted, record 4 has no predecessor. After the swap record 2 comes
    // too early, and a repeated record 1 is reported as 1. A line that cannot be parsed is
    // reported by its position, here 2.
    const Case cases[] = {
        {"changed byte in a detail",
         [&] {
             auto l = lines;
             // Turns fp2 into fp9: the length and the JSON stay valid, so the hash link has to
             // reveal the change.
             l[2][l[2].find("fp2") + 2] = '9';
             return join_lines(l);
         },
         3},
        {"changed byte breaks the JSON",
         [&] {
             auto l = lines;
             l[2][0] = '[';
             return join_lines(l);
         },
         2},
        {"deleted line",
         [&] {
             auto l = lines;
             l.erase(l.begin() + 3);
             return join_lines(l);
         },
         4},
        {"deleted first line",
         [&] {
             auto l = lines;
             l.erase(l.begin());
             return join_lines(l);
         },
         1},
        {"two lines swapped",
         [&] {
             auto l = lines;
             std::swap(l[1], l[2]);
             return join_lines(l);
         },
         2},
        {"repeated line",
         [&] {
             auto l = lines;
             // The copied element lives in the vector that grows; insert is required to cope with
             // that.
             l.insert(l.begin() + 2, l[1]);
             return join_lines(l);
         },
         1},
        {"empty line inserted",
         [&] {
             auto l = lines;
             l.insert(l.begin() + 2, "");
             return join_lines(l);
         },
         2},
    };
    for (const auto& c : cases) {
        auto r = verify_chain_text(c.make());
        // Stops here if the text was accepted, because error() may be read only when there is an
        // error.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), AuditError::Kind::ChainTampered) << c.name;
        EXPECT_EQ(r.error().sequence(), c.at) << c.name;
    }
}

TEST(AuditVerifier, DetectsSequenceGapWithIntactHashes) {
    // A forged file whose hash links are right but whose numbering skips a record.
    AuditChain chain;
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        // Moves the counter but leaves last_hash alone, so the records are numbered 0, 1, 3, 4
        // while every link still matches. The record after the gap, 3, is the one reported.
        if (i == 2) chain.next_sequence += 1;
        lines.push_back(serialize_record(*chain.append(ClipboardAccess{"in"})));
    }
    auto r = verify_chain_text(join_lines(lines));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "audit chain tampered at record 3");
}

TEST(AuditVerifier, FileThatCannotBeReadIsAPlaybackError) {
    // The kind separates a file that could not be opened from one whose content was altered.
    auto r = verify_chain_file("/nonexistent/audit/session-1.jsonl");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AuditError::Kind::Playback);
}
