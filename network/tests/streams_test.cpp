// Typed streams and frames over real QUIC connections on loopback.
#include "network/quic/engine_internal.hpp"
#include "quic_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <future>
#include <random>
#include <tuple>

namespace vz::network::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Streams = Loopback;

TEST(StreamTypeText, DebugTextIsTheBareName) {
    const std::pair<uint8_t, const char*> cases[] = {
        {1, "Control"},      {2, "Video"},     {3, "Input"}, {4, "Cursor"},
        {5, "FileTransfer"}, {6, "Clipboard"}, {7, "Audio"}, {8, "Feedback"}};
    for (auto [byte, name] : cases) {
        auto t = stream_type_from_byte(byte);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(static_cast<uint8_t>(*t), byte);
        EXPECT_EQ(to_string(*t), name);
    }
    EXPECT_FALSE(stream_type_from_byte(0));
    EXPECT_FALSE(stream_type_from_byte(9));
}

// Deterministic frame contents: xorshift64 from a seed.
void fill(std::vector<uint8_t>& buf, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
    }
    for (; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(x >> (8 * (i & 7)));
}

std::vector<size_t> frame_sizes(uint32_t stream, size_t count) {
    std::mt19937 rng(stream + 1);
    std::uniform_int_distribution<size_t> dist(0, 1 << 20);
    std::vector<size_t> sizes(count);
    for (auto& s : sizes) s = dist(rng);
    sizes[0] = 0;
    sizes[1] = 1 << 20;
    return sizes;
}

constexpr size_t kStreams = 8;
constexpr size_t kFramesPerStream = 125;  // 1000 frames in all

quic::Task<std::string> send_frames(quic::Connection c, uint32_t index) {
    auto s = co_await open_uni(c, StreamType::FileTransfer);
    if (!s) co_return s.error().text();
    std::vector<uint8_t> hello(4);
    std::memcpy(hello.data(), &index, 4);
    auto w = co_await write_frame(*s, hello);
    if (!w) co_return w.error().text();
    auto sizes = frame_sizes(index, kFramesPerStream);
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < sizes.size(); ++i) {
        buf.resize(sizes[i]);
        fill(buf, index * 1000 + i);
        auto r = co_await write_frame(*s, buf);
        if (!r) co_return r.error().text();
    }
    auto f = s->finish();
    if (!f) co_return f.error().text();
    co_return "ok";
}

quic::Task<std::string> receive_frames(quic::Connection c) {
    auto a = co_await accept_uni(c);
    if (!a) co_return a.error().text();
    auto hello = co_await read_frame(a->recv);
    if (!hello || !*hello || (**hello)->size() != 4) co_return "no hello";
    uint32_t index;
    std::memcpy(&index, (**hello)->data(), 4);
    auto sizes = frame_sizes(index, kFramesPerStream);
    std::vector<uint8_t> expect;
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto f = co_await read_frame(a->recv);
        if (!f) co_return f.error().text();
        if (!*f) co_return fmt::format("stream {} ended after {} frames", index, i);
        expect.resize(sizes[i]);
        fill(expect, index * 1000 + i);
        if (***f != expect) co_return fmt::format("stream {} frame {} differs", index, i);
    }
    auto end = co_await read_frame(a->recv);
    if (!end || *end) co_return "no clean end";
    co_return "ok";
}

TEST_F(Streams, ThousandRandomFramesOnEightParallelStreamsArriveIntactAndInOrder) {
    auto p = connect_pair();
    std::vector<std::future<std::string>> tasks;
    for (uint32_t i = 0; i < kStreams; ++i) {
        tasks.push_back(asio::co_spawn(rt.executor(), receive_frames(p.server_side.connection),
                                       asio::use_future));
        tasks.push_back(asio::co_spawn(rt.executor(), send_frames(p.client_side.connection, i),
                                       asio::use_future));
    }
    for (auto& t : tasks) EXPECT_EQ(t.get(), "ok");
}

TEST_F(Streams, LargestFramePassesAndOneByteMoreIsRefused) {
    auto p = connect_pair();
    auto send = run(open_bidi(p.client_side.connection, StreamType::FileTransfer));
    ASSERT_TRUE(send.has_value());
    auto recv = run(accept_bidi(p.server_side.connection));
    ASSERT_TRUE(recv.has_value());

    std::vector<uint8_t> largest(MAX_FRAME_SIZE);
    fill(largest, 42);
    auto writer = asio::co_spawn(rt.executor(), write_frame(send->send, largest), asio::use_future);
    auto got = run(read_frame(recv->recv));
    ASSERT_TRUE(writer.get().has_value());
    ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().text());
    EXPECT_TRUE(***got == largest);

    // The writer refuses a longer payload before sending anything.
    std::vector<uint8_t> too_long(MAX_FRAME_SIZE + 1);
    auto refused = run(write_frame(send->send, too_long));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "stream error: frame too large: 16777217 bytes (max 16777216)");

    // A reader refuses a length above the limit without reading the payload.
    const uint8_t header[4] = {0x01, 0x00, 0x00, 0x01};
    ASSERT_TRUE(run(send->send.write(header)).has_value());
    auto too_large = run(read_frame(recv->recv));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().text(),
              "stream error: frame too large: 16777217 bytes (max 16777216)");
}

TEST_F(Streams, UnknownTypeBytesAreRefused) {
    auto p = connect_pair();
    const std::pair<uint8_t, const char*> cases[] = {
        {0, "stream error: unknown stream type: 0x00"},
        {9, "stream error: unknown stream type: 0x09"},
        {255, "stream error: unknown stream type: 0xff"}};
    for (auto [byte, text] : cases) {
        auto s = run(p.client_side.connection.open_uni());
        ASSERT_TRUE(s.has_value());
        const uint8_t b[1] = {byte};
        ASSERT_TRUE(run(s->write(b)).has_value());
        auto a = run(accept_uni(p.server_side.connection));
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error().text(), text);
    }
    // The same on a bidirectional stream.
    auto bidi = run(p.client_side.connection.open_bidi());
    ASSERT_TRUE(bidi.has_value());
    const uint8_t nine[1] = {9};
    ASSERT_TRUE(run(bidi->send.write(nine)).has_value());
    auto a = run(accept_bidi(p.server_side.connection));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), "stream error: unknown stream type: 0x09");
}

TEST_F(Streams, StreamEndingBeforeItsTypeByteFailsTheAccept) {
    auto p = connect_pair();
    auto s = run(p.client_side.connection.open_uni());
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->finish().has_value());
    auto a = run(accept_uni(p.server_side.connection));
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().text().starts_with("stream error: failed to read stream type: "))
        << a.error().text();
}

// What the reader sees after the opener sent `wire` (after the type byte) and then finished
// (or reset with code 7).
struct EndCase {
    const char* name;
    std::vector<uint8_t> wire;
    bool reset;
    const char* expect;  // "none", "empty", or an error text
};

TEST_F(Streams, ReadFrameAtTheEndsOfAStream) {
    auto p = connect_pair();
    const EndCase cases[] = {
        {"clean end between frames", {}, false, "none"},
        {"end after 1 length byte", {0}, false, "none"},
        {"end after 2 length bytes", {0, 0}, false, "none"},
        {"end after 3 length bytes", {0, 0, 0}, false, "none"},
        {"end inside a payload",
         {0, 0, 0, 5, 1, 2},
         false,
         "stream error: read payload failed: stream finished early"},
        {"reset while awaiting a length", {}, true, "none"},
        {"zero-length frame", {0, 0, 0, 0}, false, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = run(open_uni(p.client_side.connection, StreamType::Clipboard));
        ASSERT_TRUE(s.has_value());
        auto a = run(accept_uni(p.server_side.connection));
        ASSERT_TRUE(a.has_value());
        if (!c.wire.empty()) {
            ASSERT_TRUE(run(s->write(c.wire)).has_value());
        }
        if (c.reset) {
            s->reset(7);
        } else {
            ASSERT_TRUE(s->finish().has_value());
        }
        auto r = run(read_frame(a->recv));
        if (std::string(c.expect) == "none") {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_FALSE(r->has_value());
        } else if (std::string(c.expect) == "empty") {
            ASSERT_TRUE(r.has_value() && r->has_value());
            EXPECT_TRUE((**r)->empty());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.expect);
        }
    }
}

TEST_F(Streams, ResetInsideAPayloadIsAnError) {
    auto p = connect_pair();
    auto s = run(open_uni(p.client_side.connection, StreamType::Audio));
    ASSERT_TRUE(s.has_value());
    auto a = run(accept_uni(p.server_side.connection));
    ASSERT_TRUE(a.has_value());
    const uint8_t partial[6] = {0, 0, 0, 9, 1, 2};
    ASSERT_TRUE(run(s->write(partial)).has_value());
    ASSERT_TRUE(run(s->flushed()).has_value());
    s->reset(7);
    auto r = run(read_frame(a->recv));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "stream error: read payload failed: stream reset by peer: error code 7");
}

TEST_F(Streams, ZeroLengthFrameIsFourZeroBytesOnTheWire) {
    auto p = connect_pair();
    auto s = run(open_uni(p.client_side.connection, StreamType::Feedback));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(run(write_frame(*s, {})).has_value());
    ASSERT_TRUE(s->finish().has_value());
    auto raw = run(p.server_side.connection.accept_uni());
    ASSERT_TRUE(raw.has_value());
    auto bytes = run(raw->read_to_end(64));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, (std::vector<uint8_t>{8, 0, 0, 0, 0}));
}

TEST_F(Streams, WritesAfterThePeerStoppedReadingFail) {
    auto p = connect_pair();
    auto s = run(open_uni(p.client_side.connection, StreamType::Video));
    ASSERT_TRUE(s.has_value());
    {
        auto a = run(accept_uni(p.server_side.connection));
        ASSERT_TRUE(a.has_value());
    }  // released: the peer is asked to stop sending
    std::vector<uint8_t> frame(1000, 1);
    NetResult<> last;
    for (int i = 0; i < 200 && last.has_value(); ++i) {
        last = run(write_frame(*s, frame));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(last.error().text().starts_with("stream error: write ")) << last.error().text();
}

// The engine's scan of a peer's packet for STOP_SENDING frames: found among the other frames of
// a packet, whatever their order; a frame it does not know, a STREAM frame that runs to the end
// and a packet cut short end the scan without reading past them.
TEST(QuicFrameScan, FindsStopSendingAmongTheFramesOfAPacket) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<int64_t> found;
    };
    const Case cases[] = {
        {"alone", {0x05, 0x04, 0x07}, {4}},
        {"two-byte stream ID and code", {0x05, 0x41, 0x00, 0x40, 0x01}, {256}},
        {"after ACK with ranges and ECN counts",
         {0x03, 0x10, 0x00, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 0x08, 0x00},
         {8}},
        {"after PING, padding and a STREAM frame with a length",
         {0x01, 0x00, 0x00, 0x0e, 0x04, 0x10, 0x03, 'a', 'b', 'c', 0x05, 0x0c, 0x01},
         {12}},
        {"after MAX_STREAM_DATA, NEW_CONNECTION_ID and RESET_STREAM",
         []() {
             Bytes b = {0x11, 0x04, 0x44, 0x00, 0x18, 0x01, 0x00, 0x04, 1, 2, 3, 4};
             b.insert(b.end(), 16, 0xaa);
             b.insert(b.end(), {0x04, 0x04, 0x01, 0x10, 0x05, 0x04, 0x01, 0x05, 0x08, 0x02});
             return b;
         }(),
         {4, 8}},
        {"inside the data of a STREAM frame that runs to the end",
         {0x08, 0x04, 0x05, 0x04, 0x07},
         {}},
        {"behind a frame type it does not know", {0x1f, 0x05, 0x04, 0x07}, {}},
        {"cut short", {0x05, 0x04}, {}},
        {"a length past the end", {0x06, 0x00, 0x20, 0x05, 0x04, 0x07}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> found;
        quic::detail::scan_stop_sending(c.packet, found);
        EXPECT_EQ(found, c.found);
    }
}

// How a writer ends when its reader asks it to stop sending.
struct StoppedWriter {
    std::optional<quic::Error> error;  // of the write or wait that failed; nothing: none failed
    std::chrono::steady_clock::time_point at{};
};

// Writes `total` bytes in 256 KiB pieces, then waits until they are acknowledged.
quic::Task<StoppedWriter> write_then_flush(quic::SendStream* s, size_t total) {
    std::vector<uint8_t> piece(256 * 1024, 0x5a);
    for (size_t done = 0; done < total; done += piece.size()) {
        auto w = co_await s->write(piece);
        if (!w) co_return StoppedWriter{w.error(), std::chrono::steady_clock::now()};
    }
    auto f = co_await s->flushed();
    if (!f) co_return StoppedWriter{f.error(), std::chrono::steady_clock::now()};
    co_return StoppedWriter{std::nullopt, std::chrono::steady_clock::now()};
}

// Reads `before_stop` bytes, asks the writer to stop sending with `code` (a bare STOP_SENDING:
// its own sending half stays open) and holds the stream until `done`.
quic::Task<std::chrono::steady_clock::time_point> read_then_stop(quic::Connection c,
                                                                 size_t before_stop, uint64_t code,
                                                                 vz::async::StopToken done) {
    auto stream = co_await c.accept_bidi();
    if (!stream) co_return std::chrono::steady_clock::time_point{};
    std::vector<uint8_t> buf(64 * 1024);
    for (size_t got = 0; got < before_stop;) {
        auto n = co_await stream->recv.read_some(buf);
        if (!n || *n == 0) co_return std::chrono::steady_clock::time_point{};
        got += *n;
    }
    const auto at = std::chrono::steady_clock::now();
    stream->recv.stop(code);
    co_await vz::async::with_timeout(done.wait(), 30s);
    co_return at;
}

// A reader's STOP_SENDING alone, whatever its code, reaches the writer within 2 s in each place a
// writer waits: for its send window (far more queued than the window holds, the reader reading
// on), for flow control (a reader that stopped reading first), and for the acknowledgement of
// data that it has all sent but that was partly lost on the way (once stopped, nothing is sent
// again, so the acknowledgements never come).
TEST_F(Streams, ABareStopOfTheReaderEndsTheWriterWhereverItWaits) {
    struct Case {
        const char* name;
        size_t total;        // what the writer writes
        size_t before_stop;  // what the reader reads before it stops
        double drop;         // of the writer's datagrams
    };
    const Case cases[] = {
        {"waiting for the send window", size_t{64} << 20, size_t{12} << 20, 0.0},
        {"waiting for flow control", size_t{4} << 20, size_t{1} << 20, 0.0},
        {"waiting for acknowledgements of lost data", size_t{1} << 20, size_t{256} << 10, 0.3},
    };
    for (const auto& c : cases) {
        for (uint64_t code : {0u, 1u, 7u}) {
            SCOPED_TRACE(fmt::format("{}, code {}", c.name, code));
            auto p = connect_pair();
            auto opened = run(p.client_side.connection.open_bidi());
            ASSERT_TRUE(opened.has_value());
            p.client.set_drop_probability_for_testing(c.drop);
            vz::async::StopSource writer_done;
            auto writing = [](quic::SendStream* s, size_t total,
                              vz::async::StopSource done) -> quic::Task<StoppedWriter> {
                auto bounded = vz::async::with_timeout(write_then_flush(s, total), 20s);
                auto w = co_await std::move(bounded);
                done.request_stop();
                co_return w.value_or(StoppedWriter{});
            }(&opened->send, c.total, writer_done);
            auto reading =
                read_then_stop(p.server_side.connection, c.before_stop, code, writer_done.token());
            auto [written, stopped_at] =
                run([](auto w, auto r)
                        -> quic::Task<
                            std::tuple<StoppedWriter, std::chrono::steady_clock::time_point>> {
                    co_return co_await (std::move(w) && std::move(r));
                }(std::move(writing), std::move(reading)));
            p.client.set_drop_probability_for_testing(0.0);
            ASSERT_NE(stopped_at, std::chrono::steady_clock::time_point{});
            ASSERT_TRUE(written.error.has_value()) << "the writer never learnt of the stop";
            EXPECT_EQ(written.error->kind, quic::Error::Kind::Stopped) << written.error->text();
            EXPECT_LE(written.at - stopped_at, 2s)
                << std::chrono::duration<double>(written.at - stopped_at).count() << " s";
        }
    }
}

// Runs `task` on `io` until it waits (or ends) and tells whether it ended. A task run there is
// registered as a waiter before this returns, so what the caller changes next must wake it.
template <class T>
bool start_on(asio::io_context& io, quic::Task<T> task, std::optional<T>* out) {
    asio::co_spawn(
        io, [](quic::Task<T> t, std::optional<T>* o) -> quic::Task<> { *o = co_await std::move(t); }(
                std::move(task), out),
        asio::detached);
    io.poll();
    return out->has_value();
}

// Runs `io` until the task of start_on ended or `limit` passed.
template <class T>
void finish_on(asio::io_context& io, const std::optional<T>& out, std::chrono::milliseconds limit) {
    io.restart();
    for (auto end = std::chrono::steady_clock::now() + limit;
         !out.has_value() && std::chrono::steady_clock::now() < end;)
        io.run_one_for(10ms);
}

// A reset of the stream ends a wait of another task on it, for the acknowledgement of its data or
// for room in the send window, at once: nothing else would wake it, as nothing the client sends
// arrives (no acknowledgement comes, and the stream never closes).
TEST_F(Streams, AResetEndsTheWaitOfAnotherTaskOnTheStream) {
    const std::vector<uint8_t> some(4096, 0x5a);
    const std::vector<uint8_t> beyond_the_window(11'000'000, 0x5a);  // above its 10 MB
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "waiting for the send window" : "waiting for acknowledgements");
        asio::io_context io;  // outlives the endpoints' threads, which post wakes to it
        auto p = connect_pair();
        auto s = run(p.client_side.connection.open_uni());
        ASSERT_TRUE(s.has_value()) << s.error().text();
        p.client.set_drop_probability_for_testing(1.0);
        std::optional<quic::Result<>> waited;
        if (window) {
            ASSERT_FALSE(start_on(io, s->write(beyond_the_window), &waited));
        } else {
            ASSERT_TRUE(run(s->write(some)).has_value());
            ASSERT_FALSE(start_on(io, s->flushed(), &waited));
        }
        s->reset(7);
        finish_on(io, waited, 5s);
        ASSERT_TRUE(waited.has_value()) << "the waiting task missed the reset";
        ASSERT_FALSE(waited->has_value());
        EXPECT_EQ(waited->error().kind, quic::Error::Kind::Refused) << waited->error().text();
    }
}

// A stop of the stream ends a read of another task that waits on it for data.
TEST_F(Streams, AStopEndsTheReadOfAnotherTaskOnTheStream) {
    asio::io_context io;  // outlives the endpoints' threads, which post wakes to it
    auto p = connect_pair();
    auto s = run(p.client_side.connection.open_uni());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    const uint8_t one[1] = {1};
    ASSERT_TRUE(run(s->write(one)).has_value());
    auto r = run(p.server_side.connection.accept_uni());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(run(r->read_exact(1)).has_value());
    // The client's answer to the stop (its reset of the stream) does not arrive.
    p.client.set_drop_probability_for_testing(1.0);
    std::vector<uint8_t> buf(16);
    std::optional<quic::Result<size_t>> read;
    ASSERT_FALSE(start_on(io, r->read_some(buf), &read));
    r->stop(0);
    finish_on(io, read, 5s);
    ASSERT_TRUE(read.has_value()) << "the waiting read missed the stop";
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error().kind, quic::Error::Kind::Refused) << read->error().text();
}

TEST_F(Streams, TryWriteFrameQueuesTheBytesOfWriteFrameOrNothing) {
    auto p = connect_pair();
    auto s = run(open_uni(p.client_side.connection, StreamType::Video));
    ASSERT_TRUE(s.has_value());
    std::vector<uint8_t> a(3000), b(17);
    fill(a, 7);
    fill(b, 8);
    // More than the connection's send window (10 MB) cannot go at once: nothing of it is queued.
    std::vector<uint8_t> beyond(11'000'000, 0x5a);
    EXPECT_FALSE(try_write_frame(*s, beyond));
    EXPECT_TRUE(try_write_frame(*s, a));
    ASSERT_TRUE(run(write_frame(*s, b)).has_value());
    EXPECT_TRUE(try_write_frame(*s, b));
    ASSERT_TRUE(s->finish().has_value());
    EXPECT_FALSE(try_write_frame(*s, a));  // finished

    std::vector<uint8_t> expect{static_cast<uint8_t>(StreamType::Video)};
    for (const auto* f : {&a, &b, &b}) {
        const auto n = static_cast<uint32_t>(f->size());
        expect.insert(expect.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        expect.insert(expect.end(), f->begin(), f->end());
    }
    auto raw = run(p.server_side.connection.accept_uni());
    ASSERT_TRUE(raw.has_value());
    auto bytes = run(raw->read_to_end(1 << 20));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, expect);
}

}  // namespace
}  // namespace vz::network::testing
