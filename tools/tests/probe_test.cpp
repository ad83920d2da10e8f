// The probe against the real engine: it dumps what a peer sends and reports how it closed, and
// it opens streams of any type byte.
#include "base/async.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

namespace vz::network {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Returns every line read so far with the match last, so callers can test `back()` for the awaited
// line and search the rest with contains(). The lines are consumed: a second call sees only what
// the probe printed afterwards. The 10 s limit applies to each line, not to the whole wait. When
// no further line comes, the failure is recorded without ending the test, and the lines gathered,
// possibly none, are returned.
std::vector<std::string> read_until(testing::Process& p, const std::string& prefix) {
    std::vector<std::string> lines;
    while (auto line = p.read_line(10s)) {
        lines.push_back(*line);
        if (line->starts_with(prefix)) return lines;
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Produces the traffic the listen test looks for: a typed control stream, one frame of five bytes,
// then the end of the stream. Without finish() the probe would have no end to report and the wait
// for "stream 0 bidi end" would run out.
quic::Task<bool> send_control_frames(quic::Connection c) {
    auto s = co_await open_bidi(c, StreamType::Control);
    if (!s) co_return false;
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    auto w = co_await write_frame(s->send, hello);
    if (!w) co_return false;
    co_return s->send.finish().has_value();
}

testing::Process start_probe(std::vector<std::string> args) {
    testing::Process::Options o;
    o.args = std::move(args);
    // The program path has to come first, ahead of the probe's own arguments.
    o.args.insert(o.args.begin(), VZ_PROBE_PATH);
    // read_line() depends on this pipe, as the tests follow the probe through its output.
    o.pipe_stdout = true;
    return testing::Process(std::move(o));
}

// The probe is the server here. It binds port 0, so the system picks a free port, and the test
// learns it from the first line printed.
TEST(Probe, ListenDumpsFramesAndTheCloseReason) {
    auto probe = start_probe({"listen", "127.0.0.1:0", "--once"});
    auto first = probe.read_line(10s);
    ASSERT_TRUE(first && first->starts_with("listening 127.0.0.1:")) << first.value_or("<none>");
    auto port = static_cast<uint16_t>(std::stoi(first->substr(first->rfind(':') + 1)));

    vz::async::Runtime rt{2};
    NetworkConfig cfg;
    cfg.bind_addr = quic::UdpAddress(asio::ip::address_v4::loopback(), 0);
    auto client = create_client_endpoint(cfg);
    ASSERT_TRUE(client.has_value());
    auto conn = vz::async::block_on(
        rt.executor(), connect_to_server(*client, quic::UdpAddress(asio::ip::address_v4::loopback(), port)));
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE(vz::async::block_on(rt.executor(), send_control_frames(conn->connection)));

    // Waiting for the end of the stream first means the frame has been dumped before the checks
    // below and before the connection is closed, which could otherwise discard data still under
    // way.
    auto lines = read_until(probe, "stream 0 bidi end");
    EXPECT_TRUE(contains(lines, "transport params max_idle_timeout_ms=90000")) << lines.size();
    EXPECT_TRUE(contains(lines, "initial_max_streams_bidi=16 initial_max_streams_uni=32"));
    EXPECT_TRUE(contains(lines, "stream 0 bidi type Control"));
    // 68 65 6c 6c 6f are the five bytes of "hello" in hexadecimal.
    EXPECT_TRUE(contains(lines, "frame stream=0 bidi len=5 data=68656c6c6f"));

    conn->connection.close(5, "bye");
    lines = read_until(probe, "closed ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closed closed by peer: application error 5: bye code=5 reason=\"bye\"");
    // With --once the probe exits after this connection, and a close with a nonzero application
    // code still counts as success.
    EXPECT_EQ(probe.wait(10s), 0);
}

// Roles are swapped: the engine is the server and the probe connects to the port the server was
// given. Type 9 is one the engine refuses, which shows that the probe sends the byte unchecked.
TEST(Probe, ConnectOpensAStreamWithAnyTypeByte) {
    vz::async::Runtime rt{2};
    NetworkConfig cfg;
    cfg.bind_addr = quic::UdpAddress(asio::ip::address_v4::loopback(), 0);
    auto server = vz::async::block_on(rt.executor(), create_server_endpoint(cfg));
    ASSERT_TRUE(server.has_value());
    auto probe = start_probe({"connect", quic::to_string(server->local_addr), "--type", "9", "--uni", "--text",
                              "x", "--wait-ms", "5000"});
    auto accepted = vz::async::block_on(rt.executor(), accept_connection(server->endpoint));
    // Two layers are checked: the outer one for an error, the inner one for an accept that ended
    // without a connection.
    ASSERT_TRUE(accepted.has_value() && accepted->has_value());
    auto lines = read_until(probe, "opened stream");
    EXPECT_TRUE(contains(lines, "alpn vuzeruduze"));
    EXPECT_TRUE(contains(lines, "peer certificate sha256="));
    // QUIC keeps the initiator and direction in the two low bits of a stream id. The first
    // unidirectional stream a client opens is therefore 2, as its first bidirectional one is 0.
    EXPECT_EQ(lines.back(), "opened stream 2 uni type 0x09");

    auto typed = vz::async::block_on(rt.executor(), accept_uni((*accepted)->connection));
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().text(), "stream error: unknown stream type: 0x09");

    close_server(server->endpoint);
    lines = read_until(probe, "closed ");
    // Code 0 with the shutdown reason also shows that the unknown type cost only the stream: the
    // connection stayed up until close_server().
    EXPECT_EQ(lines.back(), "closed closed by peer: application error 0: server shutdown code=0 reason=\"server shutdown\"");
    EXPECT_EQ(probe.wait(10s), 0);
}

// Separates a stream left open from a finished one. The probe sends one frame, waits 300 ms and
// then closes the connection with code 7, so the second read has to end in that error.
TEST(Probe, NoFinishKeepsTheStreamOpenUntilTheConnectionCloses) {
    vz::async::Runtime rt{2};
    NetworkConfig cfg;
    cfg.bind_addr = quic::UdpAddress(asio::ip::address_v4::loopback(), 0);
    auto server = vz::async::block_on(rt.executor(), create_server_endpoint(cfg));
    ASSERT_TRUE(server.has_value());
    auto probe =
        start_probe({"connect", quic::to_string(server->local_addr), "--type", "3", "--uni",
                     "--text", "hi", "--no-finish", "--wait-ms", "300", "--close", "7", "done"});
    auto accepted = vz::async::block_on(rt.executor(), accept_connection(server->endpoint));
    ASSERT_TRUE(accepted.has_value() && accepted->has_value());
    auto stream = vz::async::block_on(rt.executor(), accept_uni((*accepted)->connection));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    // The frame can be read while its stream is still open, since its delivery does not depend on
    // the end of the stream.
    auto first = vz::async::block_on(rt.executor(), read_frame(stream->recv));
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(std::string((**first)->begin(), (**first)->end()), "hi");
    // No end of stream ever comes; the next read ends only with the probe's close.
    auto next = vz::async::block_on(rt.executor(), read_frame(stream->recv));
    // A value here would mean another frame or a clean end, and neither may happen with
    // --no-finish.
    ASSERT_FALSE(next.has_value()) << "the stream was finished";
    EXPECT_NE(next.error().text().find("application error 7: done"), std::string::npos)
        << next.error().text();
    EXPECT_EQ(probe.wait(10s), 0);
    close_server(server->endpoint);
}

}  // namespace
}  // namespace vz::network
