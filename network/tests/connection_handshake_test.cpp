/*
 * Runs the secure-connection handshake over in-memory duplexes, with the real code on both sides
 * or against a scripted peer, and checks keys, fingerprints, wire layout, error texts and time
 * limits. The fixture joins the two sides with &&, so both have to finish before a test sees a
 * result. Each side owns its end of the stream, and when one gives up, the other learns it as an
 * end of stream; several expected errors rest on that. A tap around one end records or damages
 * what that end writes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <memory>
#include "base/lock.hpp"
#include <string>
#include <vector>

#include "base/log.hpp"
#include "crypto/blake3.hpp"
#include "crypto/noise.hpp"
#include "network/connection.hpp"

using namespace vz;
using namespace vz::network;
using crypto::HandshakeRole;
using namespace std::chrono_literals;

namespace {

// Keys are copied into vectors, whose length is free, so a test can later cut one to an unusable
// size.
crypto::DeviceIdentity make_identity() {
    auto pair = crypto::generate_keypair(*crypto::noise_params());
    return {{pair->secret_key.begin(), pair->secret_key.end()},
            {pair->public_key.begin(), pair->public_key.end()}};
}

// Passes bytes through, keeping a copy of everything written and optionally flipping one byte
// (counted over everything this end writes).
class TapDuplex final : public Duplex {
  public:
    // Held by shared_ptr because the tap itself is moved into the handshake and may be destroyed
    // there; the test reads `written` after the run.
    struct Shared {
        vz::Mutex mutex;
        std::vector<uint8_t> written;
    };
    TapDuplex(std::unique_ptr<Duplex> inner, std::shared_ptr<Shared> shared,
              std::optional<size_t> flip_at = {})
        : inner_(std::move(inner)), shared_(std::move(shared)), flip_at_(flip_at) {}

    // The input span is read-only, so the flip is made in a copy, which lives in the coroutine
    // frame until the inner write is done. With flip_at_ 44 and 41 bytes written before, byte 3 of
    // this call is changed.
    async::Task<DuplexResult<>> write_all(std::span<const uint8_t> bytes) override {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        {
            // The inner scope releases the lock before the co_await below; a coroutine may resume
            // on another thread, where it must not unlock this mutex.
            vz::Lock lock(shared_->mutex);
            size_t base = shared_->written.size();
            // The range is half open, so an offset on the border between two writes falls only
            // into the later one and is flipped once.
            if (flip_at_ && *flip_at_ >= base && *flip_at_ < base + copy.size())
                copy[*flip_at_ - base] ^= 0x40;
            // Stores the bytes after the flip, which is what the peer receives; the size of this
            // record is also the base offset for the next write.
            shared_->written.insert(shared_->written.end(), copy.begin(), copy.end());
        }
        co_return co_await inner_->write_all(copy);
    }
    // Not a coroutine itself: it hands back the inner task, so `out` has to stay valid until the
    // caller has awaited that.
    async::Task<DuplexResult<>> read_exact(std::span<uint8_t> out) override {
        return inner_->read_exact(out);
    }
    void close() override { inner_->close(); }

  private:
    std::unique_ptr<Duplex> inner_;
    std::shared_ptr<Shared> shared_;
    std::optional<size_t> flip_at_;
};

using Outcome = NetResult<SecureConnection>;

// Holds a two-thread runtime and one fresh identity per role. Tests use run() when both ends are
// the real handshake and run_against() when the other end follows a script.
class Handshake : public ::testing::Test {
  protected:
    async::Runtime rt_{2};
    crypto::DeviceIdentity viewer_ = make_identity();
    crypto::DeviceIdentity host_ = make_identity();

    // Runs both sides to completion on the runtime.
    std::pair<Outcome, Outcome> run(std::unique_ptr<Duplex> viewer_end,
                                    std::unique_ptr<Duplex> host_end,
                                    HandshakeOptions options = {}) {
        using namespace boost::asio::experimental::awaitable_operators;
        // Everything the coroutine needs is passed by value into its frame, since the closure is
        // gone before block_on starts it. The identities are copies, so the fixture's own stay
        // usable for a second run.
        auto both = [](std::unique_ptr<Duplex> v, std::unique_ptr<Duplex> h,
                       crypto::DeviceIdentity vi, crypto::DeviceIdentity hi,
                       HandshakeOptions o) -> async::Task<std::tuple<Outcome, Outcome>> {
            // Creating the two tasks starts neither; the && below launches them together. Awaiting
            // one after the other would hang, as each side waits for the other's messages.
            auto a = establish_secure_connection(std::move(v), std::move(vi),
                                                 HandshakeRole::Initiator, o);
            auto b = establish_secure_connection(std::move(h), std::move(hi),
                                                 HandshakeRole::Responder, o);
            co_return co_await (std::move(a) && std::move(b));
        }(std::move(viewer_end), std::move(host_end), viewer_, host_, options);
        auto [a, b] = async::block_on(rt_.executor(), std::move(both));
        return {std::move(a), std::move(b)};
    }

    // One side against a peer that does whatever `peer` does with the other end.
    template <class Peer>
    Outcome run_against(HandshakeRole role, Peer peer, HandshakeOptions options = {}) {
        // The scripted end becomes a shared_ptr because both this coroutine and the peer's hold
        // it. As `other` lives until both are done, a script has to call close() itself for our
        // side to see the stream end.
        auto [ours, theirs] = make_memory_duplex();
        auto identity = role == HandshakeRole::Initiator ? viewer_ : host_;
        auto task = [](std::unique_ptr<Duplex> d, crypto::DeviceIdentity id, HandshakeRole r,
                       HandshakeOptions o, std::shared_ptr<Duplex> other,
                       Peer p) -> async::Task<Outcome> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto mine = establish_secure_connection(std::move(d), std::move(id), r, o);
            // `p` must outlive the task it returns: a coroutine lambda reads its captures through
            // the closure, and here that closure sits in this coroutine's frame.
            auto scripted = p(other);
            // The peer's task yields nothing, so the joined result is just our side's outcome. The
            // join also waits for the script, sleeps included.
            co_return co_await (std::move(mine) && std::move(scripted));
        }(std::move(ours), identity, role, options, std::shared_ptr<Duplex>(std::move(theirs)),
                               std::move(peer));
        return async::block_on(rt_.executor(), std::move(task));
    }
};

std::string fp(const crypto::DeviceIdentity& id) {
    return crypto::compute_fingerprint(id.public_key);
}

// error() may not be read on a success, so that case gets a text of its own, one that no expected
// error starts with.
std::string err(const Outcome& o) {
    return o ? std::string("(success)") : o.error().text();
}

}  // namespace

TEST_F(Handshake, BothSidesAgreeAndLearnEachOther) {
    std::vector<std::string> events;
    vz::Mutex events_mutex;
    // The observer is called from whichever runtime thread logs, hence the mutex around `events`.
    // Records of other targets are dropped first, and only the first field of a record is kept.
    int token = log::add_observer([&](const log::Record& r) {
        if (!r.target.starts_with("vuzeruduze_network::connection")) return;
        vz::Lock lock(events_mutex);
        events.push_back(r.fields.empty()
                             ? r.message
                             : r.message + " " + r.fields[0].key + "=" + r.fields[0].value);
    });
    log::set_filter(*log::Filter::parse("vuzeruduze_network=debug,warn"));

    auto [v_end, h_end] = make_memory_duplex();
    auto [viewer, host] = run(std::move(v_end), std::move(h_end));
    // Removed before the first ASSERT, which may return from the test while the observer still
    // refers to the local `events`.
    log::remove_observer(token);
    ASSERT_TRUE(viewer) << err(viewer);
    ASSERT_TRUE(host) << err(host);
    EXPECT_EQ(viewer->session_key, host->session_key);
    // Two keys left at zero would also be equal, so the agreement above proves nothing without
    // this check.
    EXPECT_NE(viewer->session_key, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(viewer->remote_fingerprint, fp(host_));
    EXPECT_EQ(host->remote_fingerprint, fp(viewer_));
    EXPECT_TRUE(viewer->is_initiator);
    EXPECT_FALSE(host->is_initiator);
    // The direction follows the role, 0 for the initiator and 1 for the responder, so the two ends
    // never share a number.
    EXPECT_EQ(viewer->transport.direction(), 0);
    EXPECT_EQ(host->transport.direction(), 1);

    // The session transports talk to each other.
    auto [v_tx, v_rx] = std::move(viewer->transport).split();
    auto [h_tx, h_rx] = std::move(host->transport).split();
    std::vector<uint8_t> hello = {'h', 'i'};
    // Each sending half is paired with the other side's receiving half, so both directions are
    // tried with the same plaintext.
    auto to_host = h_rx.decrypt(*v_tx.encrypt(hello));
    auto to_viewer = v_rx.decrypt(*h_tx.encrypt(hello));
    ASSERT_TRUE(to_host && to_viewer);
    EXPECT_EQ(*to_host, hello);

    std::vector<std::string> expected = {
        "VuzeRuduze connection established remote_fingerprint=" + fp(host_),
        "VuzeRuduze connection established remote_fingerprint=" + fp(viewer_),
        "initiator handshake complete",
        "responder handshake complete",
    };
    // The two sides finish in no fixed order, so both lists are sorted and compared as sets of
    // lines, duplicates counted.
    std::sort(events.begin(), events.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events, expected);
}

TEST_F(Handshake, WireCarriesTypeByteAndThreeFramesOf32And96And64) {
    auto [v_end, h_end] = make_memory_duplex();
    auto v_tap = std::make_shared<TapDuplex::Shared>();
    auto h_tap = std::make_shared<TapDuplex::Shared>();
    auto [viewer, host] = run(std::make_unique<TapDuplex>(std::move(v_end), v_tap),
                              std::make_unique<TapDuplex>(std::move(h_end), h_tap));
    ASSERT_TRUE(viewer && host) << err(viewer) << " / " << err(host);
    const auto& v = v_tap->written;
    // The viewer writes the type byte, message 1 (4 + 32) and message 3 (4 + 64), 105 bytes in
    // all.
    ASSERT_EQ(v.size(), 1u + 4 + 32 + 4 + 64);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 1, v.begin() + 5),
              (std::vector<uint8_t>{0, 0, 0, 32}));
    // Message 3's length starts at 1 + 4 + 32 = 37.
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 37, v.begin() + 41),
              (std::vector<uint8_t>{0, 0, 0, 64}));
    const auto& h = h_tap->written;
    // Only the viewer opens the stream with a type byte; the host's output is message 2 alone, so
    // its length is at offset 0.
    ASSERT_EQ(h.size(), 4u + 96);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 96}));
}

TEST_F(Handshake, TwoHandshakesGiveDifferentKeysAndTheSameFingerprints) {
    auto [a1, b1] = make_memory_duplex();
    auto first = run(std::move(a1), std::move(b1));
    auto [a2, b2] = make_memory_duplex();
    auto second = run(std::move(a2), std::move(b2));
    ASSERT_TRUE(first.first && second.first);
    // The same two identities serve both runs, so a key that depended on them alone would repeat
    // here.
    EXPECT_NE(first.first->session_key, second.first->session_key);
    EXPECT_EQ(first.first->remote_fingerprint, second.first->remote_fingerprint);
    EXPECT_EQ(first.second->remote_fingerprint, second.second->remote_fingerprint);
}

TEST_F(Handshake, TamperedMessagesFailTheReader) {
    // Offsets inside each side's outgoing bytes: message 2 is the host's only frame (payload at 4);
    // message 3 is the viewer's second frame (payload at 1 + 4 + 32 + 4 = 41).
    struct Case {
        bool host_writes;
        size_t offset;
        const char* reader_error;
    };
    // The offsets hit the first and last byte of each payload, plus one inside message 2: 0, 40
    // and 95 of its 96 bytes, 0 and 63 of message 3's 64. The length prefixes stay intact, so the
    // frame is read whole and the failure comes from the Noise layer.
    const Case cases[] = {
        {true, 4 + 0, "connection failed: noise msg2 read: handshake failed: read failed: "},
        {true, 4 + 40, "connection failed: noise msg2 read: handshake failed: read failed: "},
        {true, 4 + 95, "connection failed: noise msg2 read: handshake failed: read failed: "},
        {false, 41 + 0, "connection failed: noise msg3 read: handshake failed: read failed: "},
        {false, 41 + 63, "connection failed: noise msg3 read: handshake failed: read failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto [v_end, h_end] = make_memory_duplex();
        auto tap = std::make_shared<TapDuplex::Shared>();
        std::unique_ptr<Duplex> v = std::move(v_end), h = std::move(h_end);
        if (c.host_writes)
            h = std::make_unique<TapDuplex>(std::move(h), tap, c.offset);
        else
            v = std::make_unique<TapDuplex>(std::move(v), tap, c.offset);
        auto [viewer, host] = run(std::move(v), std::move(h));
        // The side that receives the damaged bytes is the one that must fail, so it is the
        // opposite of the one that writes through the tap.
        const Outcome& reader = c.host_writes ? viewer : host;
        ASSERT_FALSE(reader);
        EXPECT_TRUE(err(reader).starts_with(c.reader_error)) << err(reader);
        if (c.host_writes) {
            // The viewer gave up and released the stream: the host learns it at message 3.
            EXPECT_EQ(err(host), "connection failed: stream closed during handshake");
        } else {
            EXPECT_TRUE(viewer) << "the viewer cannot tell that its message 3 was damaged";
        }
    }
}

TEST_F(Handshake, SilentPeersTimeOut) {
    const HandshakeOptions quick{.timeout = 150ms};
    // The error text expected below says 30s; this stops the build if the constant moves away from
    // it.
    static_assert(kHandshakeTimeout == std::chrono::seconds(30));
    // A host that never answers message 1, and a viewer that never even opens the stream.
    auto silent = [](std::shared_ptr<Duplex> d) -> async::Task<> {
        // The peer keeps its end open for 400 ms, well past the 150 ms limit, so our side ends by
        // its timer and not by a closed stream.
        co_await async::sleep_for(400ms);
        d->close();
    };
    for (HandshakeRole role : {HandshakeRole::Initiator, HandshakeRole::Responder}) {
        auto start = std::chrono::steady_clock::now();
        auto r = run_against(role, silent, quick);
        // The text says 30s although the limit here is 150 ms: it does not follow options.timeout.
        EXPECT_EQ(err(r), "connection failed: Noise handshake timed out (30s)")
            << crypto::role_name(role);
        // A wait for the default 30 s would end with the same text, so the elapsed time is what
        // shows that the shorter limit was used.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

// The responder's limit per message: a viewer that falls silent before message 1, or after it
// before message 3, is let go at that limit, long before the whole deadline.
TEST_F(Handshake, ResponderLetsGoOfAPeerSilentBeforeItsNextMessage) {
    // `sends` is the number of handshake messages the viewer delivers before it goes quiet.
    for (int sends : {0, 1}) {
        auto peer = [sends](std::shared_ptr<Duplex> d) -> async::Task<> {
            if (sends > 0) {
                // The identity is a throwaway: this viewer never gets as far as message 3, so
                // nothing compares its fingerprint.
                auto noise = crypto::NoiseHandshake::create(HandshakeRole::Initiator,
                                                            make_identity().secret_key);
                auto msg1 = crypto::noise_write_message(*noise);
                (void)co_await write_stream_type(*d, StreamType::Control);
                (void)co_await write_frame(*d, *msg1);
            }
            // Three seconds lie between the 200 ms message limit and the 30 s deadline, with the
            // stream still open, so only the message limit can produce the expected error.
            co_await async::sleep_for(3s);
            d->close();
        };
        std::vector<int> seen;
        HandshakeOptions options{.timeout = 30s,
                                 .message_timeout = 200ms,
                                 .on_message = [&seen](int n) { seen.push_back(n); }};
        auto r = run_against(HandshakeRole::Responder, peer, options);
        // Message 2 is the responder's own, so after message 1 the next one it waits for is 3.
        EXPECT_EQ(err(r), fmt::format("connection failed: Noise handshake timed out waiting for "
                                      "message {}",
                                      sends == 0 ? 1 : 3));
        // on_message has reported message 1 only, although the responder has by then gone on to
        // wait for message 3; its own message 2 is not reported.
        EXPECT_EQ(seen, sends == 0 ? std::vector<int>{} : std::vector<int>{1});
    }
}

TEST_F(Handshake, ScriptedPeers) {
    struct Case {
        const char* name;
        HandshakeRole our_role;
        std::vector<uint8_t> sent;  // what the peer writes before it closes its end
        std::string expected;       // our error, or "" for success
        // Lets the script take in the initiator's type byte and message 1, 1 + 4 + 32 = 37 bytes,
        // before it closes.
        size_t read_first = 0;      // bytes the peer reads before it writes
    };
    // The length bytes 0, 1, 0, 0 are 0x00010000 = 65536. That is within the frame limit, so the
    // frame is read and the refusal is left to Noise.
    std::vector<uint8_t> big_frame = {1, 0, 1, 0, 0};  // type, then a 65,536-byte message 1
    big_frame.resize(5 + 65536);
    // For a responder the bytes are the stream type, a 4-byte length and the payload. An end
    // before or inside the length reads as a closed stream, an end inside the payload as a failed
    // read. In the case above the limit, 1, 0, 0, 1 after the type is 0x01000001 = 16777217.
    const Case cases[] = {
        {"other stream type",
         HandshakeRole::Responder,
         {2},
         "connection failed: expected Control stream, got Video"},
        {"no stream type",
         HandshakeRole::Responder,
         {0},
         "stream error: unknown stream type: 0x00"},
        {"type 9", HandshakeRole::Responder, {9}, "stream error: unknown stream type: 0x09"},
        {"ends before the type",
         HandshakeRole::Responder,
         {},
         "stream error: failed to read stream type: "},
        {"ends before message 1",
         HandshakeRole::Responder,
         {1},
         "connection failed: stream closed during handshake"},
        {"ends inside a length",
         HandshakeRole::Responder,
         {1, 0, 0},
         "connection failed: stream closed during handshake"},
        {"ends inside message 1",
         HandshakeRole::Responder,
         {1, 0, 0, 0, 32, 7},
         "stream error: read payload failed: "},
        {"short message 1",
         HandshakeRole::Responder,
         {1, 0, 0, 0, 1, 7},
         "connection failed: noise msg1 read: handshake failed: read failed: "},
        {"oversized message 1", HandshakeRole::Responder, big_frame,
         "connection failed: noise msg1 read: handshake failed: read failed: "},
        {"frame above the limit",
         HandshakeRole::Responder,
         {1, 1, 0, 0, 1},
         "stream error: frame too large: 16777217 bytes (max 16777216)"},
        {"host closes after message 1",
         HandshakeRole::Initiator,
         {},
         "connection failed: stream closed during handshake",
         1 + 4 + 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = [bytes = c.sent, n = c.read_first](std::shared_ptr<Duplex> d) -> async::Task<> {
            std::vector<uint8_t> copy = bytes;
            std::vector<uint8_t> incoming(n);
            // The outcome is dropped: a case is judged by our side's error alone.
            auto got = co_await d->read_exact(incoming);
            (void)got;
            // May fail when our side has already given up, for example after a wrong type byte, so
            // this result is dropped as well.
            auto written = co_await d->write_all(copy);
            (void)written;
            d->close();
        };
        auto r = run_against(c.our_role, peer);
        ASSERT_FALSE(r);
        // Only the start is compared, since some errors go on with text from a lower layer.
        EXPECT_TRUE(err(r).starts_with(c.expected)) << err(r);
    }
}

TEST_F(Handshake, PayloadsFromThePeerAreIgnored) {
    // A viewer of our own making that puts payloads into messages 1 and 3.
    auto viewer = [secret = viewer_.secret_key](std::shared_ptr<Duplex> d) -> async::Task<> {
        // The handshake object moves on with each message, so the calls must come in the order
        // write 1, read 2, write 3.
        auto hs = crypto::NoiseHandshake::create(HandshakeRole::Initiator, secret);
        std::vector<uint8_t> payload = {'p', 'a', 'y'};
        auto type_ok = co_await write_stream_type(*d, StreamType::Control);
        auto m1 = hs->write_message(payload);
        auto w1 = co_await write_frame(*d, *m1);
        auto m2 = co_await read_frame(*d);
        // The stars open the result, the optional and the payload in turn; the checks before them
        // make sure that each is there. The earlier writes are judged here too.
        if (!type_ok || !w1 || !m2 || !*m2 || !hs->read_message(***m2)) co_return;
        auto m3 = hs->write_message(payload);
        auto w3 = co_await write_frame(*d, *m3);
        (void)w3;
        d->close();
    };
    auto r = run_against(HandshakeRole::Responder, viewer);
    ASSERT_TRUE(r) << err(r);
    // The script was given only the secret key, so the host can have learned the matching public
    // key only through the handshake.
    EXPECT_EQ(r->remote_fingerprint, fp(viewer_));
}

TEST_F(Handshake, UnusableIdentityFailsBeforeAnythingIsSent) {
    // One byte short of the 32 a key needs, so building the Noise state fails.
    viewer_.secret_key.resize(31);
    auto tap = std::make_shared<TapDuplex::Shared>();
    auto [v_end, h_end] = make_memory_duplex();
    auto [viewer, host] = run(std::make_unique<TapDuplex>(std::move(v_end), tap), std::move(h_end));
    ASSERT_FALSE(viewer);
    EXPECT_TRUE(
        err(viewer).starts_with("connection failed: noise init: handshake failed: build failed: "))
        << err(viewer);
    // Not even the type byte went out: the identity is checked before the first write.
    EXPECT_TRUE(tap->written.empty());
    // The viewer's end was released on failure, so the host, still waiting for the type byte, sees
    // the stream end there.
    EXPECT_TRUE(err(host).starts_with("stream error: failed to read stream type: ")) << err(host);
}

TEST(SessionKey, KeyedBySplitKeyOverLabelAndHash) {
    crypto::Key32 k1{};
    k1[0] = 1;
    std::vector<uint8_t> h(32, 0xab);
    // The key is the keyed BLAKE3 of the label followed directly by the handshake hash, with no
    // separator or length between them. The input is rebuilt by hand below, so a change of order,
    // label or key fails here.
    auto key = derive_session_key(k1, h);
    std::vector<uint8_t> input(kSessionKeyLabel.begin(), kSessionKeyLabel.end());
    input.insert(input.end(), h.begin(), h.end());
    EXPECT_EQ(key, crypto::blake3_keyed(k1, input));
    EXPECT_NE(key, derive_session_key(crypto::Key32{}, h))
        << "the public hash alone does not give the key";
}
