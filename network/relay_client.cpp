/*
 * Opens QUIC connections for both ends of a relayed session. The viewer's entry point gives the
 * direct attempt a time limit, then asks for an allocation over the signaling connection and
 * continues with the relay address it gets back. Both roles share one step: a plain UDP socket is
 * bound, sends the init datagram and is then handed to a QUIC endpoint, so the announcement and
 * the QUIC packets leave from the same local port. The host's steps are split between making the
 * endpoint and accepting on it, and the caller passes the endpoint from one to the other.
 */
#include "network/relay_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>

#include "base/log.hpp"
#include "network/client.hpp"

namespace vz::network {
namespace {

namespace asio = boost::asio;
using async::Task;

std::unexpected<NetworkError> relay_error(std::string text) {
    return std::unexpected(NetworkError::relay_error(std::move(text)));
}

// A fresh UDP socket at `bind_addr` that has sent the relay init datagram to `to`. The prefix
// tells the viewer's texts from the host's ("" or " (host)").
NetResult<asio::ip::udp::socket> announced_socket(const quic::UdpAddress& bind_addr,
                                                  const quic::UdpAddress& to,
                                                  std::string_view bind_text,
                                                  std::string_view send_text) {
    // The socket only needs an io_context while we send from it; the QUIC endpoint takes its
    // descriptor over afterwards and drives it on its own thread.
    static asio::io_context io;
    // The calls on this socket here are synchronous, so nobody has to run the context. It must be
    // static because the socket refers to it and is returned to the caller.
    asio::ip::udp::socket sock(io);
    boost::system::error_code ec;
    sock.open(bind_addr.protocol(), ec);
    // A failed open skips the bind, so ec still holds the first error and both report under
    // bind_text.
    if (!ec) sock.bind(bind_addr, ec);
    if (ec) return relay_error(fmt::format("{}: {}", bind_text, ec.message()));
    sock.non_blocking(true, ec);
    if (ec) return relay_error("set nonblocking: " + ec.message());
    // Success means only that the system accepted the datagram; UDP gives no sign that the relay
    // received it.
    sock.send_to(asio::buffer(kRelayInitDatagram.data(), kRelayInitDatagram.size()), to, 0, ec);
    if (ec) return relay_error(fmt::format("{}: {}", send_text, ec.message()));
    return sock;
}

}  // namespace

NetworkError to_network_error(const SignalingError& e) {
    switch (e.kind) {
        case SignalingError::Kind::ConnectionFailed:
            return NetworkError::connection_failed(e.detail);
        case SignalingError::Kind::StreamError:
            return NetworkError::stream_error(e.detail);
        case SignalingError::Kind::RelayError:
            return NetworkError::relay_error(e.detail);
    }
    // Reached only if kind holds a value outside the enumerators.
    return NetworkError::connection_failed(e.detail);
}

// The task refers to `signaling` until it ends, so the caller must keep it alive and must not run
// another read on it meanwhile: the allocation reply is taken as the next frame.
Task<NetResult<RelayedConnection>> connect_with_relay_fallback(
    quic::UdpAddress peer_addr, NetworkConfig config, SignalingConnection& signaling,
    std::string requester_id, std::string target_id, std::string peer_id,
    std::chrono::milliseconds direct_limit) {
    const std::string peer_text = socket_address_text(peer_addr);
    log::info(kRelayClientLogTarget, "attempting direct QUIC connection",
              {{"peer_addr", peer_text}});

    // Every branch that does not return sets this, which the dereference in the warning below
    // relies on.
    std::optional<NetworkError> direct_error;
    if (direct_limit.count() <= 0) {
        direct_error = NetworkError::timeout();  // no time for a direct attempt at all
    } else {
        auto endpoint = create_client_endpoint(config);
        if (!endpoint) {
            direct_error = endpoint.error();
        } else {
            auto attempt = connect_to_server(std::move(*endpoint), peer_addr);
            // Two layers: an empty outer value means the limit ran out, the inner one is the
            // connection or its error.
            auto done = co_await async::with_timeout(std::move(attempt), direct_limit);
            if (!done) {
                direct_error = NetworkError::timeout();
            } else if (!*done) {
                direct_error = done->error();
            } else {
                log::info(kRelayClientLogTarget, "direct QUIC connection established",
                          {{"peer_addr", peer_text}});
                co_return RelayedConnection{std::move(**done), false};
            }
        }
    }
    log::warn(
        kRelayClientLogTarget,
        fmt::format("direct connection failed: {}, falling back to relay", direct_error->text()),
        {{"peer_addr", peer_text}});

    auto allocation = co_await request_relay_allocation(signaling, std::move(requester_id),
                                                        std::move(target_id), std::move(peer_id));
    if (!allocation) co_return std::unexpected(to_network_error(allocation.error()));
    log::info(kRelayClientLogTarget, "relay allocated, connecting through relay",
              {{"viewer_relay", socket_address_text(allocation->viewer_relay)}});

    // Only the viewer's address is used; the allocation's host_relay plays no part on this side.
    auto relayed = co_await connect_through_relay(allocation->viewer_relay, config);
    if (!relayed) co_return std::unexpected(relayed.error());
    log::info(kRelayClientLogTarget, "QUIC connection established through relay");
    co_return RelayedConnection{std::move(*relayed), true};
}

Task<NetResult<PeerConnection>> connect_through_relay(quic::UdpAddress viewer_relay,
                                                      NetworkConfig config) {
    const std::string relay_text = socket_address_text(viewer_relay);
    auto sock =
        announced_socket(config.bind_addr, viewer_relay, "bind UDP for relay", "send relay init");
    if (!sock) co_return std::unexpected(sock.error());
    log::debug(kRelayClientLogTarget, "sent relay init packet", {{"viewer_relay", relay_text}});

    auto endpoint = create_client_endpoint_on(std::move(*sock), config);
    if (!endpoint) {
        // Settings errors come back unchanged; a refused socket is the endpoint's failure.
        if (endpoint.error().kind() == NetworkError::Kind::ConnectionFailed)
            co_return relay_error("create relay endpoint: " + endpoint.error().message());
        co_return std::unexpected(endpoint.error());
    }
    // This only starts the attempt; whether the other end answers shows up in the await below,
    // hence the two error texts.
    auto conn = quic_connect(*endpoint, viewer_relay);
    if (!conn) co_return relay_error("relay QUIC connect initiation: " + conn.error().text());
    auto hs = co_await conn->handshake();
    if (!hs) co_return relay_error("relay QUIC connect: " + hs.error().text());
    log::debug(kRelayClientLogTarget, "QUIC connection through relay established",
               {{"viewer_relay", relay_text}});
    co_return PeerConnection{*conn, conn->remote_address()};
}

Task<NetResult<ServerEndpoint>> create_relay_server_endpoint(quic::UdpAddress relay_addr,
                                                             NetworkConfig config) {
    const std::string relay_text = socket_address_text(relay_addr);
    auto sock = announced_socket(config.bind_addr, relay_addr, "bind UDP for relay host",
                                 "send relay init (host)");
    if (!sock) co_return std::unexpected(sock.error());
    log::debug(kRelayClientLogTarget, "host sent relay init packet", {{"relay_addr", relay_text}});

    // The socket is bound already, so datagrams arriving during the pause wait in its receive
    // buffer until the endpoint reads them.
    co_await async::sleep_for(kRelayHostInitPause);

    auto endpoint = create_server_endpoint_on(std::move(*sock), config);
    if (!endpoint) {
        // finish() in server.cpp reports a refused socket as ConnectionFailed, so that kind gets
        // the relay text; other errors pass unchanged.
        if (endpoint.error().kind() == NetworkError::Kind::ConnectionFailed)
            co_return relay_error("create relay server endpoint: " + endpoint.error().message());
        co_return std::unexpected(endpoint.error());
    }
    log::info(kRelayClientLogTarget, "relay server endpoint created, ready to accept",
              {{"relay_addr", relay_text}});
    co_return std::move(*endpoint);
}

Task<NetResult<PeerConnection>> accept_relay_connection(quic::Endpoint endpoint,
                                                        std::chrono::milliseconds wait,
                                                        std::function<void()> arrived) {
    auto next = co_await async::with_timeout(endpoint.accept(), wait);
    // No outer value means the wait ran out; an outer value with nothing inside means the endpoint
    // was closed.
    if (!next) co_return std::unexpected(NetworkError::timeout());
    if (!*next) co_return relay_error("relay endpoint closed");
    quic::Connection conn = std::move(**next);
    // Runs before the handshake, so an error may still follow; the call is no sign of success.
    if (arrived) arrived();
    auto hs = co_await conn.handshake();
    if (!hs) co_return relay_error("relay accept failed: " + hs.error().text());
    auto remote = conn.remote_address();
    log::info(kRelayClientLogTarget, "accepted QUIC connection through relay",
              {{"remote_addr", socket_address_text(remote)}});
    co_return PeerConnection{conn, remote};
}

}  // namespace vz::network
