#pragma once
// One QUIC connection over loopback for the session-core integration tests: the viewer's end
// dials, the host's end is the server's accepted connection.
#include <gtest/gtest.h>

#include <chrono>

#include "base/async.hpp"
#include "network/client.hpp"
#include "network/server.hpp"

namespace vz::core::test {

// A fixture with an async runtime and the connection, opened before each test (a fatal test
// failure when any step fails) and closed after it.
class LoopbackQuicTest : public ::testing::Test {
  protected:
    VZ_SPAWNS void SetUp() override {
        namespace quic = network::quic;
        network::NetworkConfig cfg;
        cfg.bind_addr = quic::UdpAddress(boost::asio::ip::address_v4::loopback(), 0);
        auto server = async::block_on(ex(), network::create_server_endpoint(cfg));
        ASSERT_TRUE(server) << server.error().text();
        server_ = server->endpoint;
        auto client = network::create_client_endpoint(cfg);
        ASSERT_TRUE(client) << client.error().text();
        client_ = *client;
        auto [tx, rx] = async::make_channel<quic::Connection>(1);
        async::spawn_detached(
            ex(), [](quic::Endpoint ep, async::Sender<quic::Connection> out) -> async::Task<> {
                auto task = network::accept_connection(ep);
                auto accepted = co_await std::move(task);
                if (accepted && *accepted) out.try_send((*accepted)->connection);
            }(server_, tx));
        auto connected =
            async::block_on(ex(), network::connect_to_server(client_, server->local_addr));
        ASSERT_TRUE(connected) << connected.error().text();
        viewer_ = connected->connection;
        auto host = rx.recv_blocking_for(std::chrono::seconds(10));
        ASSERT_TRUE(host);
        host_ = *host;
    }
    void TearDown() override { close_pair(); }

    void close_pair() {
        if (host_) host_.close(0, "done");
        if (viewer_) viewer_.close(0, "done");
    }
    async::asio::any_io_executor ex() { return rt_.executor(); }

    async::Runtime rt_{3};
    network::quic::Endpoint server_, client_;
    network::quic::Connection host_, viewer_;
};

}  // namespace vz::core::test
