/*
 * Connects a viewer to a support server over a WebSocket inside TLS. Text from the user is first
 * reduced to a SupportServer, whose host serves name lookup and certificate check while its
 * authority serves the URL and the upgrade request. open_support_socket then goes through lookup,
 * TCP, TLS and upgrade in that order, and hands the finished Impl to a SupportSocket. From then on
 * receive and the control callback work together through two flags in Impl, and closing the TCP
 * layer ends whatever is still pending.
 */
#include "network/support_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "network/awaitable.hpp"
#include "network/signaling.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#ifndef VZ_DEFAULT_SUPPORT
#error "VZ_DEFAULT_SUPPORT comes from the build configuration"
#endif

namespace vz::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Plain ASCII ranges, independent of the locale and defined for negative char values, which
// std::isdigit is not.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A DNS name: labels of letters, digits and inner hyphens, 1 to 63 characters each, 253 in all;
// an all-numeric name is no name (it would be read as an address).
bool valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // One trailing dot marks a fully qualified name and is dropped for the check. A second one
    // leaves an empty label, which is refused.
    if (name.back() == '.') name.remove_suffix(1);
    bool any_alpha = false;
    std::size_t start = 0;
    // The <= matters: after a final dot, start equals the size and the loop runs once more to see
    // the empty label. Normally the last label sets start to size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
            any_alpha = any_alpha || is_alpha(c) || c == '-';
        }
        start = end + 1;
    }
    return any_alpha;
}

std::string error_text(const boost::system::error_code& ec) {
    return ec.message();
}

}  // namespace

std::string default_support_server() {
    return server_from_environment("VUZERUDUZE_SUPPORT", VZ_DEFAULT_SUPPORT);
}

std::expected<void, std::string> check_support_id(std::string_view id) {
    // The ID stays text, so leading zeros count: "012345678" is valid and "12345678" is not.
    if (id.size() != 9 || !std::all_of(id.begin(), id.end(), is_digit)) {
        return std::unexpected(std::string("Invalid support ID: expected 9 digits"));
    }
    return {};
}

// Splits host from port and builds the authority from the checked parts. "[::1]:08443" gives host
// "::1", port 8443 and authority "[::1]:8443": brackets belong to the authority alone, since
// resolver and certificate check want the bare address. Without a port, server.port keeps its
// initial value and the authority has none.
std::expected<SupportServer, std::string> parse_support_server(std::string_view text) {
    auto invalid = [] {
        return std::unexpected(std::string("Invalid server address: expected host[:port]"));
    };
    if (text.empty() || text.size() > 261) return invalid();
    SupportServer server;
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return invalid();
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid();
            port = rest.substr(1);
            has_port = true;
        }
        boost::system::error_code ec;
        auto ip = asio::ip::make_address_v6(std::string(host), ec);
        // Scope IDs ("%eth0") have no place in a URL's host.
        if (ec || host.find('%') != std::string_view::npos || ip.is_unspecified()) return invalid();
        server.ip_literal = true;
        server.authority = fmt::format("[{}]", host);
    } else {
        // The first colon splits, so an IPv6 address without brackets, such as "::1", leaves an
        // empty host and is refused below.
        auto colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            has_port = true;
        }
        boost::system::error_code ec;
        // IPv4 is tried before the name rules, because it decides ip_literal and with it how the
        // certificate is checked.
        auto ip = asio::ip::make_address_v4(std::string(host), ec);
        if (!ec) {
            if (ip.is_unspecified()) return invalid();
            server.ip_literal = true;
        } else if (!valid_host_name(host)) {
            return invalid();
        }
        server.authority = std::string(host);
    }
    if (has_port) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Five digits at most keep the value far from overflow, and the end check refuses trailing
        // characters as in "443x". An empty port after a colon is an error, not a request for the
        // default.
        if (port.empty() || port.size() > 5 || ec != std::errc() ||
            end != port.data() + port.size() || !std::all_of(port.begin(), port.end(), is_digit) ||
            value == 0 || value > 65535) {
            return invalid();
        }
        server.port = static_cast<std::uint16_t>(value);
        // Written from the number and not from the text, so "00443" becomes ":443".
        server.authority += fmt::format(":{}", value);
    }
    server.host = std::string(host);
    return server;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up format as two hex digits. A space becomes
    // "%20", and a UTF-8 character becomes one escape per byte.
    for (unsigned char c : text) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string support_target(std::string_view support_id) {
    return "/ws/support?role=viewer&id=" + percent_encode(support_id);
}

std::string support_url(const SupportServer& server, std::string_view support_id) {
    // The authority holds only what parse_support_server lets through, which needs no escaping
    // (brackets and the port colon are delimiters).
    return fmt::format("wss://{}{}", server.authority, support_target(support_id));
}

// The state behind a SupportSocket. It stays at one heap address for its whole life, which the
// control callback relies on as it keeps a raw pointer to it. The context is declared before the
// stream made from it, so it is destroyed after it.
struct SupportSocket::Impl {
    ssl::context tls{ssl::context::tls_client};
    std::optional<Stream> ws;
    beast::flat_buffer buffer;
    // Set by the control callback when a ping or pong arrives, and cleared at the start of each
    // receive.
    bool control_seen = false;
    // True just while a receive that wants to hear of control frames is running; it lets the
    // callback cut that read short.
    bool report_control = false;
};

SupportSocket::SupportSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SupportSocket::~SupportSocket() {
    close();
}

// Drops the TCP connection at once, with no WebSocket close frame or TLS goodbye. Pending
// operations finish with an error. The shutdown result is ignored because the peer may already be
// gone, and repeated calls do no harm.
void SupportSocket::close() {
    if (!impl_ || !impl_->ws) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(*impl_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*impl_->ws).close();
}

// Runs the close on the stream's own executor, for callers that are elsewhere. The posted handler
// holds a shared_ptr, so the socket outlives the caller's reference until the close has run.
void SupportSocket::close_soon(const std::shared_ptr<SupportSocket>& socket) {
    if (!socket || !socket->impl_ || !socket->impl_->ws) return;
    asio::post(socket->impl_->ws->get_executor(), [socket] { socket->close(); });
}

// The text is taken by value so that it lives in the coroutine frame while the write reads from
// it. Beast allows one write at a time, so await each send before the next.
async::Task<std::expected<void, std::string>> SupportSocket::send_text(std::string text) {
    auto& ws = *impl_->ws;
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    (void)n;
    if (ec) co_return std::unexpected(error_text(ec));
    co_return std::expected<void, std::string>{};
}

// Reads one whole message and turns each outcome, failures included, into a SupportMessage. A
// limit of zero or less waits without a deadline. The limit isn't suited to polling: when it runs
// out, Beast closes the socket, and later calls fail.
async::Task<SupportMessage> SupportSocket::receive(bool report_control,
                                                   std::chrono::milliseconds limit) {
    auto& ws = *impl_->ws;
    auto& lowest = beast::get_lowest_layer(ws);
    impl_->control_seen = false;
    impl_->report_control = report_control;
    impl_->buffer.clear();
    if (limit.count() > 0) lowest.expires_after(limit);
    auto [ec, n] = co_await ws.async_read(impl_->buffer, kTuple);
    (void)n;
    // The deadline belongs to the TCP layer and would also hit later sends, so it is lifted as
    // soon as the read is over.
    lowest.expires_never();
    impl_->report_control = false;
    // Tested before ec, because the callback ends the read by expiring its deadline; the result
    // would otherwise be taken for a real timeout.
    if (report_control && impl_->control_seen)
        co_return SupportMessage{SupportMessage::Kind::Control, {}};
    if (ec == websocket::error::closed) co_return SupportMessage{SupportMessage::Kind::Close, {}};
    // A peer that drops the connection without a close frame shows up as eof or, when the TLS
    // goodbye is absent, as stream_truncated. Both are reported as End, while Close means a proper
    // WebSocket close.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == beast::error::timeout) {
        if (ec == beast::error::timeout)
            co_return SupportMessage{SupportMessage::Kind::Error, "timed out"};
        co_return SupportMessage{SupportMessage::Kind::End, {}};
    }
    if (ec) co_return SupportMessage{SupportMessage::Kind::Error, error_text(ec)};
    auto data = impl_->buffer.data();
    // A flat_buffer keeps its data in one contiguous block, so a single copy takes the whole
    // message.
    std::string bytes(static_cast<const char*>(data.data()), data.size());
    co_return SupportMessage{
        ws.got_text() ? SupportMessage::Kind::Text : SupportMessage::Kind::Binary,
        std::move(bytes)};
}

// The timeout applies to TCP connect, TLS handshake and upgrade separately, so 10 seconds can add
// up to 30, and the name lookup is not covered. Server and support_id are used after suspension
// points, so both must stay alive until the task completes.
async::Task<std::expected<std::unique_ptr<SupportSocket>, std::string>> open_support_socket(
    const SupportServer& server, std::string_view support_id, std::chrono::milliseconds timeout) {
    using Result = std::expected<std::unique_ptr<SupportSocket>, std::string>;
    auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
    auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_unique<SupportSocket::Impl>();

    // The system's trusted roots, the peer's chain checked against them, and its name checked
    // against the host of the URL.
    boost::system::error_code ec;
    impl->tls.set_default_verify_paths(ec);
    if (ec) co_return fail("trusted roots: " + error_text(ec));
    impl->tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
    // The stream's SSL object takes over the context's settings when it is created, so verify mode
    // and minimum version have to be set before this.
    impl->ws.emplace(executor, impl->tls);
    auto& ws = *impl->ws;
    SSL* ssl_handle = ws.next_layer().native_handle();
    if (server.ip_literal) {
        // An address is matched against the certificate's IP entries and sent without SNI, which
        // carries host names only.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str()) != 1) {
            co_return fail("invalid host address");
        }
    } else {
        // The first call sends the name, so that a server with several certificates can pick one;
        // the second makes verification compare the certificate with it. Neither does the other's
        // job.
        if (SSL_set_tlsext_host_name(ssl_handle, server.host.c_str()) != 1 ||
            SSL_set1_host(ssl_handle, server.host.c_str()) != 1) {
            co_return fail("invalid host name");
        }
    }

    asio::ip::tcp::resolver resolver(executor);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(server.host, std::to_string(server.port), kTuple);
    if (rec) co_return fail(error_text(rec));
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(timeout);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
    (void)ep;
    if (cec) co_return fail(error_text(cec));
    // Small messages go out without waiting to be merged. A failure costs only latency, so ec is
    // not looked at.
    lowest.socket().set_option(asio::ip::tcp::no_delay(true), ec);

    lowest.expires_after(timeout);
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return fail(error_text(hec));

    // The upgrade: anything but 101 (a redirect included) fails; no Location is followed.
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeout;
    // An open session may stay silent for as long as it likes; a caller that wants a bound passes
    // a limit to receive.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(kMaxSupportMessage);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "vuzeruduze");
    }));
    // The callback is stored in the stream, which Impl owns, so a raw pointer can't outlive its
    // target, and moving the unique_ptr later doesn't change the address.
    SupportSocket::Impl* raw = impl.get();
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        // Close frames are left to the read, which then ends with error::closed and is reported as
        // Close.
        if (kind == websocket::frame_type::close) return;
        raw->control_seen = true;
        // Let the read in progress end now: its next transfer finds the time-limit passed.
        if (raw->report_control) {
            beast::get_lowest_layer(*raw->ws).expires_at(std::chrono::steady_clock::now());
        }
    });
    auto [wec] = co_await ws.async_handshake(server.authority, support_target(support_id), kTuple);
    if (wec) co_return fail(error_text(wec));
    co_return std::make_unique<SupportSocket>(std::move(impl));
}

}  // namespace vz::network
