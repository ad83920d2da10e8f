/*
 * Gives each test its own runtime and a QUIC client and server connected inside one process. Plain
 * test code drives the coroutines by blocking on one at a time, and connect_pair chains the steps:
 * server endpoint, client endpoint, connect, accept. The returned pair holds endpoints and
 * connections, the fixture holds the runtime.
 */
#pragma once
// Loopback helpers shared by the QUIC tests: a runtime, a listening endpoint, a connected pair.
#include "base/async.hpp"
#include "network/client.hpp"
#include "network/server.hpp"
#include "network/streams.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

namespace vz::network::testing {

namespace asio = boost::asio;

inline NetworkConfig loopback_config() {
    NetworkConfig c;
    // Port 0 lets the system pick a free port; connect_pair takes the real one from local_addr.
    c.bind_addr = quic::UdpAddress(asio::ip::address_v4::loopback(), 0);
    return c;
}

class Loopback : public ::testing::Test {
protected:
    // As a fixture member it outlives the locals of a test body, including any Pair.
    vz::async::Runtime rt{4};

    template <class T>
    VZ_SPAWNS T run(quic::Task<T> task) {
        return vz::async::block_on(rt.executor(), std::move(task));
    }

    VZ_SPAWNS ServerEndpoint make_server(NetworkConfig config = loopback_config()) {
        auto s = run(create_server_endpoint(config));
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
        return std::move(*s);
    }

    quic::Endpoint make_client(NetworkConfig config = loopback_config()) {
        auto c = create_client_endpoint(config);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
        return std::move(*c);
    }

    // Members are destroyed in reverse order: the connections first, then the endpoints.
    struct Pair {
        ServerEndpoint server;
        quic::Endpoint client;
        PeerConnection server_side;
        PeerConnection client_side;
    };

    VZ_SPAWNS Pair connect_pair(NetworkConfig server_config = loopback_config(),
                      NetworkConfig client_config = loopback_config()) {
        Pair p;
        p.server = make_server(server_config);
        p.client = make_client(client_config);
        auto c = run(connect_to_server(p.client, p.server.local_addr));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
        auto s = run(accept_connection(p.server.endpoint));
        // Accept can fail, or succeed without a connection, so both layers are checked.
        EXPECT_TRUE(s.has_value() && s->has_value()) << (s ? "" : s.error().text());
        p.client_side = std::move(*c);
        p.server_side = std::move(**s);
        return p;
    }
};

}  // namespace vz::network::testing
