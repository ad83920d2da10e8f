// The rendezvous frame reader and writer, the exchanges and the connection set-up, against a
// scripted peer on a loopback TCP connection.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netdb.h>

#include <cstdlib>
#include "base/lock.hpp"
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "network/signaling.hpp"
#include "crypto/key_proof.hpp"
#include "network/tests/signaling_test_support.hpp"
#include "network/tests/test_identity.hpp"

namespace vz::network {
namespace {

using asio::ip::tcp;
using encoding::hex_lower;

using testing::hex;

// Builds the expected wire form by hand: one tag byte, the body size as four bytes with the most
// significant first, then the body. The shifts are 24, 16, 8 and 0, so a body of 1048577 bytes
// (0x00100001) gets the length bytes 00 10 00 01. An empty body gives just the five header bytes.
Bytes frame_bytes(std::uint8_t tag, const Bytes& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    Bytes out(5 + body.size());
    out[0] = tag;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 5);
    return out;
}

Bytes sample_key() {
    return Bytes(32, 0xab);
}

// An identity whose public key is the sample key (a server that asks for no proof never needs the
// secret one).
crypto::DeviceIdentity sample_identity() {
    return crypto::DeviceIdentity({}, sample_key());
}

// block_on needs a default-constructible result; a connection has none.
async::Task<std::optional<SignalingResult<SignalingConnection>>> connect_opt(std::string server) {
    // `server` is taken by value, so the coroutine frame owns the text for as long as the connect
    // is suspended. The result is then moved into the optional, since it may hold a live
    // connection.
    auto r = co_await connect_rendezvous(std::move(server));
    co_return std::optional<SignalingResult<SignalingConnection>>(std::move(r));
}

// Blocks the calling thread until the connect has ended. The outer optional is filled on either
// outcome, so it can be dereferenced unchecked; whether the connect worked is told by the result
// inside it.
SignalingResult<SignalingConnection> connect_now(async::Runtime& rt, std::string server) {
    return *async::block_on(rt.executor(), connect_opt(std::move(server)));
}

// A connected loopback pair: `conn` is the client end, used by the code under test, and `peer` is
// the server end, which the test thread reads and writes with blocking calls. As `run` blocks that
// same thread, whatever the peer is to answer must be sent before the exchange starts, and the
// request is read back after it has ended.
class SignalingFrameTest : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last: both sockets below are bound to its context.
    async::Runtime rt{2};
    std::optional<tcp::socket> peer;  // the scripted server side, driven synchronously
    std::optional<SignalingConnection> conn;

    void SetUp() override { reconnect(); }

    // Drops the old pair and makes a new one, so that a case neither sees bytes left over from the
    // case before nor inherits a closed stream. Port 0 lets the system choose a free port.
    void reconnect() {
        conn.reset();
        peer.reset();
        tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(rt.context());
        // This blocking connect returns before `accept` is called, because the system completes
        // the handshake for a listening socket by itself. One thread can therefore set up both
        // ends.
        client.connect(acceptor.local_endpoint());
        peer.emplace(rt.context());
        acceptor.accept(*peer);
        conn.emplace(std::move(client));
    }

    void send(const Bytes& bytes) { asio::write(*peer, asio::buffer(bytes)); }
    // Shuts down the peer's sending half alone. The client reads what was sent before and then the
    // end of the stream, while the peer can still receive, which the exchange tests need to read a
    // request after the close.
    void close_peer() {
        boost::system::error_code ec;
        peer->shutdown(tcp::socket::shutdown_send, ec);
    }
    // Blocks until exactly `n` bytes have come and throws if the stream ends first. Asking for
    // more than the client wrote, on an open connection, would hang the test.
    Bytes receive(std::size_t n) {
        Bytes out(n);
        asio::read(*peer, asio::buffer(out));
        return out;
    }

    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(rt.executor(), std::move(task));
    }
    // A read bounded in time, so that a reader that waits for bytes never sent fails the test.
    std::optional<SignalingResult<SignalingFrame>> read_within(std::chrono::milliseconds limit) {
        // Two layers come back: an empty optional means that the time ran out, while a filled one
        // holds the reader's own result, a frame or an error. Tests check the outer layer first.
        return run(async::with_timeout(read_signaling_frame(*conn), limit));
    }
};

TEST_F(SignalingFrameTest, WriterPutsTagLengthAndBodyOnTheWire) {
    RegisterRequest request{"123456789", sample_key(), "pc", 4433};
    ASSERT_TRUE(run(write_signaling_message(*conn, request)));
    // The expected body comes from the same encoder that the writer is given the message for, so
    // this checks the framing around it and not how the fields are encoded.
    Bytes body = encode_message(request);
    EXPECT_EQ(hex_lower(receive(5 + body.size())), hex_lower(frame_bytes(1, body)));

    // An all-default message is a frame with length 0.
    ASSERT_TRUE(run(write_signaling_message(*conn, RegisterResponse{})));
    EXPECT_EQ(hex_lower(receive(5)), "0200000000");

    // A body larger than the write buffer arrives whole and in order.
    Bytes big(3 * kSignalingBufferSize + 7);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    ASSERT_TRUE(run(write_signaling_frame(*conn, 9, big)));
    EXPECT_EQ(receive(5 + big.size()), frame_bytes(9, big));
}

TEST_F(SignalingFrameTest, SizeLimit) {
    Bytes largest(kMaxSignalingBody, 0x5a);
    // A last byte unlike the fill shows that the body ends where it should.
    largest.back() = 0x01;
    // No reader runs during this blocking write, so the system's socket buffers have to take the
    // full 1048576-byte body and its header.
    send(frame_bytes(8, largest));
    auto r = read_within(std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().text();
    EXPECT_EQ((*r)->tag, 8);
    EXPECT_EQ((*r)->body, largest);

    // One byte more is refused from the length alone: no body byte is ever sent here.
    send(hex("0800100001"));
    // The length bytes 00 10 00 01 are 1048577, one above the limit of 1048576. The bounded read
    // turns a reader that waits for the body into a failure with a message, not a hang.
    r = read_within(std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << "the reader waited for a body it must not read";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), SignalingError::stream_error("message too large: 1048577 bytes"));
    EXPECT_EQ(r->error().text(), "stream error: message too large: 1048577 bytes");

    // A server can ask for a smaller limit.
    send(hex("0100000011"));
    // The length 0x11 is 17, one above the limit of 16 passed here. That 17 is reported, and not
    // the earlier length, also shows that the refused header was consumed and the next read began
    // at a new tag.
    auto small = run(read_signaling_frame(*conn, 16));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().detail, "message too large: 17 bytes");
}

TEST_F(SignalingFrameTest, EndOfStreamInsideTagLengthAndBody) {
    struct Case {
        std::string sent_hex;
        std::string text;
    };
    // The cases cut one frame at successive places: before the tag, after the tag, after three of
    // the four length bytes, after a complete header that promises 5 bytes, and after 3 of those
    // 5. The error names the part being read, and an end inside the body is worded differently
    // from one inside the header.
    const Case cases[] = {
        {"", "stream error: read tag: unexpected end of file"},
        {"01", "stream error: read length: unexpected end of file"},
        {"01000000", "stream error: read length: unexpected end of file"},
        {"0100000005", "stream error: read data: early eof"},
        {"0100000005aabbcc", "stream error: read data: early eof"},
    };
    for (const auto& c : cases) {
        // A new pair is needed for every case, as `close_peer` has ended the previous peer's
        // sending half for good.
        reconnect();
        send(hex(c.sent_hex));
        close_peer();
        auto r = read_within(std::chrono::seconds(10));
        ASSERT_TRUE(r.has_value()) << c.sent_hex;
        ASSERT_FALSE(r->has_value()) << c.sent_hex;
        EXPECT_EQ(r->error().text(), c.text) << c.sent_hex;
    }
}

TEST_F(SignalingFrameTest, EmptyBodyAndBackToBackFrames) {
    // Three frames leave in a single write: tag 5 with no body, tag 4 with the two bytes 08 01,
    // and tag 9 with no body. If the reader takes in more than one frame at a time, it has to keep
    // the surplus for the next call.
    send(hex("0500000000" "0400000002" "0801" "0900000000"));
    for (std::uint8_t tag : {5, 4, 9}) {
        auto r = run(read_signaling_frame(*conn));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->tag, tag);
        EXPECT_EQ(r->body.size(), tag == 4 ? 2u : 0u);
    }
}

TEST_F(SignalingFrameTest, InterruptedReadKeepsTheFrameInProgress) {
    // Tag and half the length, then a time limit; then the rest of the length and part of the
    // body, another time limit; then the rest. The frame is read whole and the stream stays in step.
    Bytes body(20000);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
    Bytes whole = frame_bytes(9, body);
    Bytes second_frame = frame_bytes(6, {});  // a second frame right behind it
    // Five more bytes make room for the second frame, which is a bare header. The resize comes
    // before `end()` is taken, because it can invalidate iterators.
    whole.resize(whole.size() + 5);
    std::copy(second_frame.begin(), second_frame.end(), whole.end() - 5);

    // The pieces are 3 bytes (the tag and two length bytes), then 11997 (the other two length
    // bytes and 11995 of the body), then 8010 (the last 8005 of the body and the 5 of the second
    // frame).
    send(Bytes(whole.begin(), whole.begin() + 3));
    // Every call starts a new read coroutine and the time limit ends the old one, so the bytes
    // already taken must be remembered by the connection. Were they lost with the coroutine, the
    // next read would take a length byte for a tag.
    EXPECT_FALSE(read_within(std::chrono::milliseconds(100)).has_value());
    send(Bytes(whole.begin() + 3, whole.begin() + 12000));
    EXPECT_FALSE(read_within(std::chrono::milliseconds(100)).has_value());
    send(Bytes(whole.begin() + 12000, whole.end()));

    auto first = read_within(std::chrono::seconds(10));
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->tag, 9);
    EXPECT_EQ((*first)->body, body);
    auto second = read_within(std::chrono::seconds(10));
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->tag, 6);
}

TEST_F(SignalingFrameTest, WriteAfterPeerClosedFails) {
    // A full close, unlike `close_peer`: later writes from the client are answered with a reset
    // and not merely left unread.
    peer->close();
    // The first writes may still land in the socket buffer; keep writing until the reset shows.
    SignalingResult<> r;
    Bytes body(64 * 1024);
    // The default result counts as success, so the loop starts, and it ends at the first failed
    // write. The bound of 100 writes of 64 KiB, 6.25 MiB in all, keeps the test finite if no write
    // fails.
    for (int i = 0; i < 100 && r; ++i) r = run(write_signaling_frame(*conn, 1, body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SignalingError::Kind::StreamError);
    // Which step of a write meets the reset depends on timing, so the prefix of any of the four
    // steps is accepted.
    EXPECT_TRUE(r.error().detail.starts_with("write data: ") || r.error().detail.starts_with("flush: ") ||
                r.error().detail.starts_with("write tag: ") ||
                r.error().detail.starts_with("write length: "))
        << r.error().detail;
}

TEST_F(SignalingFrameTest, SendKeepAlive) {
    // The clock is read before the call and again after it, so the timestamp in the message must
    // lie between the two whatever the delay.
    auto before = static_cast<std::uint64_t>(clock::unix_micros());
    ASSERT_TRUE(run(send_keepalive(*conn, "123456789")));
    auto header = receive(5);
    EXPECT_EQ(header[0], 6);
    // The last length byte alone gives the body size, which holds while the body is shorter than
    // 256 bytes.
    auto body = receive(header[4]);
    auto message = decode_message<KeepAlive>(body);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->connection_id, "123456789");
    EXPECT_GE(message->timestamp_us, before);
    EXPECT_LE(message->timestamp_us, static_cast<std::uint64_t>(clock::unix_micros()));
}

TEST_F(SignalingFrameTest, RegisterHostExchange) {
    struct Case {
        std::string name;
        Bytes reply;
        std::string result;  // the assigned ID, or the error text
    };
    // Three parts in protobuf wire form: 08 01 sets field 1 to true, 12 09 announces nine bytes
    // for field 2, and the rest are the ASCII digits 987654321.
    const std::string ok_body = "0801" "1209" "393837363534333231";
    // The added 38 01 is field 7 with the value 1, unknown to the message. 1a 05 announces five
    // bytes for field 3, the text "taken". An empty body leaves the success flag at false, which
    // is why it counts as a refusal with no reason given.
    const std::vector<Case> cases = {
        {"accepted", frame_bytes(2, hex(ok_body)), "987654321"},
        {"extra field 7 is skipped", frame_bytes(2, hex(ok_body + "3801")), "987654321"},
        {"empty response is a refusal", frame_bytes(2, {}), "connection failed: registration failed: "},
        {"refusal", frame_bytes(2, hex("1a0574616b656e")), "connection failed: registration failed: taken"},
        {"tag 5", frame_bytes(5, {}), "connection failed: expected RegisterResponse (tag 2), got tag 5"},
        {"closed", {}, "stream error: read tag: unexpected end of file"},
    };
    for (const auto& c : cases) {
        reconnect();
        send(c.reply);
        // Empty reply bytes stand for a server that closes without answering. A reply with an
        // empty body is not mistaken for this, as its frame still has five bytes.
        if (c.reply.empty()) close_peer();
        // The reply is already waiting in the socket when the request goes out, so the exchange
        // runs to its end without a second thread to play the server.
        auto r = run(register_host(*conn, "123456789", sample_identity(), "pc", 4433));
        // The assigned ID and the error text are folded into one string, so one table column
        // covers both outcomes.
        EXPECT_EQ(r.has_value() ? *r : r.error().text(), c.result) << c.name;
        // The request went out first, as one frame of tag 1, offering a proof of its key.
        Bytes request = encode_message(
            RegisterRequest{"123456789", sample_key(), "pc", 4433, kRegisterProofVersion});
        EXPECT_EQ(receive(5 + request.size()), frame_bytes(1, request)) << c.name;
    }

    // A `success` that arrives length-delimited is a decode failure naming message and field.
    reconnect();
    // 0a is field 1 with the length-delimited wire type, where a boolean calls for a varint; one
    // byte of data follows.
    send(frame_bytes(2, hex("0a0101")));
    auto r = run(register_host(*conn, "123456789", sample_identity(), "pc", 4433));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("connection failed: decode response: ")) << r.error().text();
    EXPECT_NE(r.error().detail.find("RegisterResponse"), std::string::npos);
    EXPECT_NE(r.error().detail.find("success"), std::string::npos);
}

// A server that challenges the request gets a RegisterProof that only the identity's secret key
// makes, before it answers; a challenge that cannot be answered fails without a proof.
TEST_F(SignalingFrameTest, RegisterHostAnswersTheServersChallenge) {
    // This identity must have a working secret key, unlike the sample identity, because the client
    // has to compute a proof with it.
    const auto identity = test::test_identity(7);
    auto challenge = crypto::make_key_challenge();
    ASSERT_TRUE(challenge.has_value());
    // The test plays the server: it sends just this inner part, the public key and the nonce, and
    // keeps the whole `challenge` to check the proof later.
    const auto& asked = challenge->challenge;
    RegisterChallenge message{Bytes(asked.public_key.begin(), asked.public_key.end()),
                              Bytes(asked.nonce.begin(), asked.nonce.end())};
    send(frame_bytes(10, encode_message(message)));
    // The acceptance is queued right behind the challenge, before any proof exists. The scripted
    // success therefore says nothing about the proof, which is read from the wire and checked
    // separately below.
    send(frame_bytes(2, encode_message(RegisterResponse{true, "987654321", ""})));
    auto r = run(register_host(*conn, "123456789", identity, "pc", 4433));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "987654321");
    Bytes request = encode_message(
        RegisterRequest{"123456789", identity.public_key, "pc", 4433, kRegisterProofVersion});
    EXPECT_EQ(receive(5 + request.size()), frame_bytes(1, request));
    auto header = receive(5);
    EXPECT_EQ(header[0], signaling_tag::kRegisterProof);
    auto proof = decode_message<RegisterProof>(receive(header[4]));
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE(crypto::check_key_proof(*challenge, identity.public_key,
                                        registration_proof_context("123456789"), proof->proof));
    // The same proof is checked against an ID whose last digit is 0 and not 9. Its failure shows
    // that the proof is bound to the requested ID as well as to the key.
    EXPECT_FALSE(crypto::check_key_proof(*challenge, identity.public_key,
                                         registration_proof_context("123456780"), proof->proof));

    struct Case {
        const char* name;
        Bytes challenge;
        std::string error;
    };
    // The first case has a key one byte short of 32. In the last one, 0a 05 announces five bytes
    // for field 1 but one follows, so decoding fails before there is a challenge to answer.
    const Case cases[] = {
        {"short server key", encode_message(RegisterChallenge{Bytes(31, 9), message.nonce}),
         "connection failed: cannot answer the server's challenge"},
        {"low-order server key", encode_message(RegisterChallenge{Bytes(32, 0), message.nonce}),
         "connection failed: cannot answer the server's challenge"},
        {"undecodable", hex("0a0501"), "connection failed: decode challenge: "},
    };
    for (const auto& c : cases) {
        reconnect();
        send(frame_bytes(10, c.challenge));
        auto failed = run(register_host(*conn, "123456789", identity, "pc", 4433));
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_TRUE(failed.error().text().starts_with(c.error)) << c.name << ": " << failed.error().text();
    }
}

TEST_F(SignalingFrameTest, PeerLookupExchange) {
    auto reply = [](PeerLookupResponse m) { return frame_bytes(4, encode_message(m)); };
    struct Case {
        std::string name;
        Bytes reply;
        std::string result;  // the host address, or the error text
    };
    // The port comes from the message's own field, so 1234 and 9 in the address texts have no
    // effect. The port 0x10050 is 65616, whose low 16 bits are 0x0050, or 80. A host name is
    // refused and not resolved. The byte 0e is field 1 with wire type 6, which protobuf does not
    // define.
    const std::vector<Case> cases = {
        {"socket address: its port is ignored",
         reply({true, "203.0.113.5:1234", 4433, sample_key(), ""}), "203.0.113.5:4433"},
        {"bare IPv4", reply({true, "203.0.113.5", 4433, sample_key(), ""}), "203.0.113.5:4433"},
        {"bare IPv6", reply({true, "2001:db8::1", 4433, {}, ""}), "[2001:db8::1]:4433"},
        {"bracketed IPv6 socket address", reply({true, "[2001:db8::1]:9", 4433, {}, ""}),
         "[2001:db8::1]:4433"},
        {"port keeps its low 16 bits", reply({true, "10.0.0.1", 0x10050, {}, ""}), "10.0.0.1:80"},
        {"host name", reply({true, "example.com", 4433, {}, ""}),
         "connection failed: invalid peer address 'example.com': invalid IP address syntax"},
        {"empty address", reply({true, "", 4433, {}, ""}),
         "connection failed: invalid peer address '': invalid IP address syntax"},
        {"not found", reply({false, "", 0, {}, "gone"}), "connection failed: peer not found: gone"},
        {"tag 2", frame_bytes(2, {}),
         "connection failed: expected PeerLookupResponse (tag 4), got tag 2"},
        {"undecodable", frame_bytes(4, hex("0e")), "connection failed: decode response: "},
    };
    for (const auto& c : cases) {
        reconnect();
        send(c.reply);
        auto r = run(lookup_peer(*conn, "123456789"));
        std::string got = r.has_value() ? socket_address_text(r->addr) : r.error().text();
        // The decoder's detail follows the prefix, so the text is cut to the length of the
        // expected prefix before comparing. If the lookup succeeded, its address would still
        // differ from it.
        if (c.name == "undecodable") got = got.substr(0, c.result.size());
        EXPECT_EQ(got, c.result) << c.name;
        // The name picks out the first case alone; the bracketed one starts with another word.
        // Renaming that case would silently drop the key check.
        if (r && c.name.starts_with("socket")) {
            EXPECT_EQ(r->peer_public_key, sample_key());
        }
        // The request is 16 bytes: 5 of header and 11 of body, which are 0a 09 for a nine-byte
        // field 1 and the nine ASCII digits of the ID.
        EXPECT_EQ(receive(16), frame_bytes(3, hex("0a09313233343536373839"))) << c.name;
    }
}

TEST_F(SignalingFrameTest, RelayAllocationExchange) {
    auto reply = [](RelayAllocResponse m) { return frame_bytes(8, encode_message(m)); };
    struct Case {
        std::string name;
        Bytes reply;
        std::string result;  // "session host viewer", or the error text
    };
    const std::vector<Case> cases = {
        {"allocated", reply({true, "s1", "198.51.100.1:40000", "[2001:db8::2]:40001", "", 60}),
         "s1 198.51.100.1:40000 [2001:db8::2]:40001"},
        {"refused: the server's text alone", reply({false, "", "", "", "relay full", 0}),
         "relay error: relay full"},
        {"bad host address", reply({true, "s1", "relay:1", "1.2.3.4:5", "", 0}),
         "relay error: invalid host relay addr: invalid socket address syntax"},
        {"both bad: the host address is named", reply({true, "s1", "1.2.3.4", "x", "", 0}),
         "relay error: invalid host relay addr: invalid socket address syntax"},
        {"bad viewer address", reply({true, "s1", "1.2.3.4:5", "1.2.3.4:70000", "", 0}),
         "relay error: invalid viewer relay addr: invalid socket address syntax"},
        {"tag 4", frame_bytes(4, {}), "relay error: expected RelayAllocResponse (tag 8), got tag 4"},
        {"undecodable", frame_bytes(8, hex("3205")), "relay error: decode relay response: "},
    };
    for (const auto& c : cases) {
        reconnect();
        send(c.reply);
        auto r = run(request_relay_allocation(*conn, "111111111", "123456789", "viewer-111111111"));
        // Session ID and both addresses are joined with spaces to match the table's single result
        // column, with the error text taking their place on failure.
        std::string got = r.has_value() ? r->session_id + " " + socket_address_text(r->host_relay) +
                                              " " + socket_address_text(r->viewer_relay)
                                        : r.error().text();
        if (c.name == "undecodable") got = got.substr(0, c.result.size());
        EXPECT_EQ(got, c.result) << c.name;
        Bytes request = encode_message(RelayAllocRequest{"111111111", "123456789", "viewer-111111111"});
        EXPECT_EQ(receive(5 + request.size()), frame_bytes(7, request)) << c.name;
    }
}

TEST(SignalingConnect, Failures) {
    async::Runtime rt{2};
    // A port nobody listens on: bind one, note it, close it.
    std::uint16_t closed_port;
    {
        // The acceptor lives in this inner block, so its port is closed again at the brace and a
        // later connect to it is refused.
        tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        std::string server;
        std::string text;
    };
    // A text with no colon is refused as an address, be it an IP or a name. With a colon the port
    // is checked: 99999 is above 65535 and an empty port is no number. The last case passes both
    // checks and fails in the connect itself.
    const Case cases[] = {
        {"127.0.0.1", "connection failed: signaling connect: invalid socket address"},
        {"rendezvous.example", "connection failed: signaling connect: invalid socket address"},
        {"127.0.0.1:99999", "connection failed: signaling connect: invalid port value"},
        {"127.0.0.1:", "connection failed: signaling connect: invalid port value"},
        {"127.0.0.1:" + std::to_string(closed_port),
         "connection failed: signaling connect: Connection refused"},
    };
    for (const auto& c : cases) {
        auto r = connect_now(rt, c.server);
        ASSERT_FALSE(r.has_value()) << c.server;
        EXPECT_EQ(r.error().text(), c.text) << c.server;
    }
}

TEST(SignalingConnect, NameThatResolvesToNothing) {
    async::Runtime rt{2};
    const std::string name = "no-such-host.invalid";
    auto r = connect_now(rt, name + ":9800");
    ASSERT_FALSE(r.has_value());
    // What the system resolver says about the name decides the expected text.
    addrinfo* found = nullptr;
    // The test asks the same resolver itself, since networks differ in how they treat a name under
    // the reserved "invalid" domain. The exact text is required just for EAI_NONAME; for other
    // answers, such as a temporary failure, the common prefix is enough.
    int rc = ::getaddrinfo(name.c_str(), "9800", nullptr, &found);
    if (found) ::freeaddrinfo(found);
    if (rc == EAI_NONAME) {
        EXPECT_EQ(r.error().text(),
                  "connection failed: signaling connect: could not resolve to any address");
    } else {
        EXPECT_TRUE(r.error().text().starts_with("connection failed: signaling connect: "))
            << r.error().text();
    }
}

TEST(SignalingConnect, ConnectsByLiteralAndByNameAndLogs) {
    async::Runtime rt{2};
    tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto port = std::to_string(acceptor.local_endpoint().port());

    // The observer may be called on a runtime thread while the test thread owns the vector, so
    // both take this mutex.
    vz::Mutex mutex;
    std::vector<std::string> servers;
    int token = log::add_observer([&](const log::Record& r) {
        if (r.target == kSignalingLogTarget && r.message == "connected to rendezvous server") {
            vz::Lock lock(mutex);
            for (const auto& f : r.fields)
                if (f.key == "server") servers.push_back(f.value);
        }
    });
    for (std::string server : {"127.0.0.1:" + port, "localhost:" + port}) {
        // The connect ends before `accept` is called, as the listening socket queues it. Where
        // "localhost" also resolves to ::1, nothing here listens on that address, so the connect
        // has to go on to 127.0.0.1.
        auto r = connect_now(rt, server);
        ASSERT_TRUE(r.has_value()) << server << ": " << r.error().text();
        tcp::socket accepted(rt.context());
        acceptor.accept(accepted);
        // The connection carries frames both ways.
        ASSERT_TRUE(async::block_on(rt.executor(), write_signaling_frame(*r, 3, Bytes{1, 2})));
        // Seven bytes are 5 of header and 2 of body: tag 03, length 00000002, then 01 02.
        Bytes got(7);
        asio::read(accepted, asio::buffer(got));
        EXPECT_EQ(hex_lower(got), "03000000020102");
    }
    // The observer refers to the local mutex and vector, so it is removed before they are compared
    // and go out of scope.
    log::remove_observer(token);
    vz::Lock lock(mutex);
    // Comparing whole vectors requires exactly one record per connection, in order, with the
    // server text as it was given and not as it was resolved.
    EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port}));
}

TEST(SignalingDefaults, DefaultServerComesFromTheEnvironment) {
    const char* saved = std::getenv("VUZERUDUZE_RENDEZVOUS");
    // The value is copied at once because the changes to the environment below may invalidate the
    // pointer from `getenv`. From then on `saved` serves as a flag that tells a variable set to
    // nothing from one not set.
    std::string saved_value = saved ? saved : "";
    ::unsetenv("VUZERUDUZE_RENDEZVOUS");
    EXPECT_EQ(default_rendezvous_server(), built_in_rendezvous_server());
    EXPECT_EQ(built_in_rendezvous_server(), "rendezvous.vuzeruduze.net:9800");
    ::setenv("VUZERUDUZE_RENDEZVOUS", "", 1);
    // A variable that is set but empty counts as not set, so the built-in server is used.
    EXPECT_EQ(default_rendezvous_server(), built_in_rendezvous_server());
    ::setenv("VUZERUDUZE_RENDEZVOUS", "rv.example.net:9800", 1);
    EXPECT_EQ(default_rendezvous_server(), "rv.example.net:9800");
    // Puts the variable back as it was, including not being set at all, so that tests run later in
    // this process see the original environment.
    if (saved) ::setenv("VUZERUDUZE_RENDEZVOUS", saved_value.c_str(), 1);
    else ::unsetenv("VUZERUDUZE_RENDEZVOUS");
}

TEST(SignalingAddresses, SocketAddressParsing) {
    EXPECT_EQ(socket_address_text(*parse_socket_address("1.2.3.4:5")), "1.2.3.4:5");
    EXPECT_EQ(socket_address_text(*parse_socket_address("[::1]:9800")), "[::1]:9800");
    // A port is required, an IPv6 address must be in brackets and an IPv4 address must not be.
    // "::1:80" is refused because without brackets the port cannot be told from the address; 65536
    // is one above the largest port, and names are not resolved.
    for (std::string_view bad : {"", "1.2.3.4", "::1:80", "[::1]", "[::1]80", "host:80", "1.2.3.4:",
                                 "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3:80", "[1.2.3.4]:80"}) {
        EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace vz::network
