#pragma once
// One QUIC connection over loopback for the session-core integration tests: the viewer's end
// dials, the host's end is the server's accepted connection.
#include <gtest/gtest.h>

#include <chrono>

#include "base/async.hpp"
#include "network/client.hpp"
#include "network/server.hpp"

namespace vz::core::test {

struct LoopbackQuicPair {
    network::quic::Endpoint server, client;
    network::quic::Connection host, viewer;
};

// Fills `pair`; a fatal test failure when any step fails.
inline void open_loopback_pair(async::asio::any_io_executor ex, LoopbackQuicPair& pair) {
    namespace quic = network::quic;
    network::NetworkConfig cfg;
    cfg.bind_addr = quic::UdpAddress(boost::asio::ip::address_v4::loopback(), 0);
    auto server = async::block_on(ex, network::create_server_endpoint(cfg));
    ASSERT_TRUE(server) << server.error().text();
    pair.server = server->endpoint;
    auto client = network::create_client_endpoint(cfg);
    ASSERT_TRUE(client) << client.error().text();
    pair.client = *client;
    auto [tx, rx] = async::make_channel<quic::Connection>(1);
    async::spawn_detached(
        ex, [](quic::Endpoint ep, async::Sender<quic::Connection> out) -> async::Task<> {
            auto task = network::accept_connection(ep);
            auto accepted = co_await std::move(task);
            if (accepted && *accepted) out.try_send((*accepted)->connection);
        }(pair.server, tx));
    auto connected = async::block_on(ex, network::connect_to_server(pair.client, server->local_addr));
    ASSERT_TRUE(connected) << connected.error().text();
    pair.viewer = connected->connection;
    auto host = rx.recv_blocking_for(std::chrono::seconds(10));
    ASSERT_TRUE(host);
    pair.host = *host;
}

}  // namespace vz::core::test
