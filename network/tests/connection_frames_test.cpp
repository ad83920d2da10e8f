/*
 * Feeds raw bytes through an in-memory duplex to check the frame format from both sides:
 * read_frame must split hand-built input into payloads, a clean end or an error, and the writers
 * must produce an exact byte sequence. Each test wraps its I/O in one coroutine and runs it to the
 * end with block_on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/streams.hpp"

using namespace vz;
using namespace vz::network;

namespace {

using ReadResult = NetResult<std::optional<Payload>>;

// Writes `bytes` into one end and closes it, then reads frames from the other end until
// none or an error comes back.
std::vector<ReadResult> read_all_frames(async::Runtime& rt, std::vector<uint8_t> bytes) {
    // The bytes are a parameter, not a capture: the coroutine frame owns its parameters, while the
    // closure is a temporary that is gone before block_on runs the task.
    auto task = [](std::vector<uint8_t> raw) -> async::Task<std::vector<ReadResult>> {
        auto [reader, writer] = make_memory_duplex();
        // Nothing reads yet, so the memory duplex has to take the whole input, up to 4 + 16777216
        // bytes, without waiting for a reader.
        auto w = co_await writer->write_all(raw);
        if (!w) throw std::runtime_error("write failed");
        writer->close();
        std::vector<ReadResult> out;
        for (;;) {
            auto r = co_await read_frame(*reader);
            // An error and an empty optional both stop the loop. That last result is stored too,
            // so the vector is one longer than the number of frames.
            bool more = r && *r;
            out.push_back(std::move(r));
            if (!more) break;
        }
        co_return out;
    }(std::move(bytes));
    return async::block_on(rt.executor(), std::move(task));
}

// `len` is what the big-endian prefix claims and `actual` what follows it: frame(10, 4) gives 0,
// 0, 0, 10 and then only four bytes.
std::vector<uint8_t> frame(uint32_t len, size_t actual) {
    std::vector<uint8_t> b = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                              uint8_t(len)};
    b.resize(4 + actual, 0x33);
    return b;
}

}  // namespace

TEST(DuplexFrames, ReadingEdgeCases) {
    async::Runtime rt(1);
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        std::vector<size_t> payload_sizes;  // frames read before the end
        std::string error;                  // the final error, or "" for a clean end
    };
    auto two = frame(3, 3);
    auto second = frame(0, 0);
    two.insert(two.end(), second.begin(), second.end());
    // An end inside the 4-byte length counts as clean; once the length is complete, a missing
    // payload byte is an error. The oversized case has no payload at all, so its length must be
    // refused before any payload is read.
    const Case cases[] = {
        {"nothing", {}, {}, ""},
        {"empty payload", frame(0, 0), {0}, ""},
        {"two frames", two, {3, 0}, ""},
        {"end after 1 length byte", {0}, {}, ""},
        {"end after 3 length bytes", {0, 0, 0}, {}, ""},
        {"end inside the payload", frame(10, 4), {}, "stream error: read payload failed: "},
        {"largest frame", frame(16777216, 16777216), {16777216}, ""},
        {"one byte above",
         frame(16777217, 0),
         {},
         "stream error: frame too large: 16777217 bytes (max 16777216)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto results = read_all_frames(rt, c.wire);
        ASSERT_EQ(results.size(), c.payload_sizes.size() + 1);
        for (size_t i = 0; i < c.payload_sizes.size(); ++i) {
            ASSERT_TRUE(results[i] && *results[i]);
            EXPECT_EQ((**results[i])->size(), c.payload_sizes[i]);
        }
        const auto& last = results.back();
        if (c.error.empty()) {
            ASSERT_TRUE(last);
            EXPECT_FALSE(*last);
        } else {
            ASSERT_FALSE(last);
            EXPECT_TRUE(last.error().text().starts_with(c.error)) << last.error().text();
        }
    }
}

TEST(DuplexFrames, WritingLaysOutLengthThenPayload) {
    async::Runtime rt(1);
    auto task = []() -> async::Task<std::vector<uint8_t>> {
        auto [a, b] = make_memory_duplex();
        std::vector<uint8_t> payload = {9, 8, 7};
        auto w1 = co_await write_frame(*a, payload);
        auto w2 = co_await write_frame(*a, {});
        auto w3 = co_await write_stream_type(*a, StreamType::Feedback);
        if (!w1 || !w2 || !w3) throw std::runtime_error("write failed");
        // Room for all three writes: 4 + 3, then 4 + 0, then one stream type byte without a
        // length.
        std::vector<uint8_t> wire(12);
        auto r = co_await b->read_exact(wire);
        if (!r) throw std::runtime_error("read failed");
        // Writing after the peer released its end fails.
        b->close();
        // The length goes out before the payload, so it is the step that reports the closed peer.
        auto late = co_await write_frame(*a, payload);
        if (late || !late.error().text().starts_with("stream error: write length failed: "))
            throw std::runtime_error("write after release was not refused");
        co_return wire;
    }();
    EXPECT_EQ(async::block_on(rt.executor(), std::move(task)),
              (std::vector<uint8_t>{0, 0, 0, 3, 9, 8, 7, 0, 0, 0, 0, 8}));
}
