/*
 * Sends one frame from client to server and back over a single bidirectional stream of a loopback
 * pair, and compares the returned bytes with those sent.
 */
#include "quic_test_support.hpp"

namespace vz::network::testing {
namespace {

using QuicSmoke = Loopback;

TEST_F(QuicSmoke, BidiEcho) {
    auto p = connect_pair();
    // Both ends run in one coroutine, so each write must complete before its reader starts. The
    // lambda captures nothing and takes the connections by value, which keeps them alive in the
    // coroutine frame.
    auto r = run([](quic::Connection client, quic::Connection server) -> quic::Task<std::string> {
        auto opened = co_await open_bidi(client, StreamType::Control);
        if (!opened) co_return "open: " + opened.error().text();
        std::vector<uint8_t> msg(3017, 7);
        auto w = co_await write_frame(opened->send, msg);
        if (!w) co_return "write: " + w.error().text();
        auto acc = co_await accept_bidi(server);
        if (!acc) co_return "accept: " + acc.error().text();
        if (acc->type != StreamType::Control) co_return "type";
        auto f = co_await read_frame(acc->recv);
        if (!f || !*f) co_return "read";
        auto e = co_await write_frame(acc->send, ***f);
        if (!e) co_return "echo";
        auto back = co_await read_frame(opened->recv);
        if (!back || !*back) co_return "read back";
        co_return (***back == msg) ? "ok" : "mismatch";
    }(p.client_side.connection, p.server_side.connection));
    EXPECT_EQ(r, "ok");
}

}  // namespace
}  // namespace vz::network::testing
