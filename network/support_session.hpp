#pragma once
// The client side of a browser support session: a secure WebSocket to the support service
// ("wss://<host[:port]>/ws/support?role=viewer&id=<support ID>"), its certificate chain and host
// name verified against the system's trusted roots. The session logic (join, confirmation,
// pictures) lives with the command; this is the socket and the checks of what goes into the URL.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"

namespace vz::network {

// The support service used when the caller names none: VUZERUDUZE_SUPPORT when set and not
// empty, else the value the build was configured with (VZ_DEFAULT_SUPPORT).
std::string default_support_server();

// Exactly 9 ASCII digits. Failure: the text the user sees.
std::expected<void, std::string> check_support_id(std::string_view id);

// A plain host[:port]: a DNS name, an IPv4 literal or a bracketed IPv6 literal, optionally a
// decimal port from 1 to 65535; nothing else (no scheme, user, path, query or fragment).
struct SupportServer {
    std::string host;          // as it is resolved and verified (IPv6 without brackets)
    std::uint16_t port = 443;  // the default of the "wss" scheme unless one is named
    std::string authority;     // host[:port] as it stands in the URL and the Host header
    bool ip_literal = false;
};
std::expected<SupportServer, std::string> parse_support_server(std::string_view text);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);

// The request target and the whole URL of a support session.
std::string support_target(std::string_view support_id);
std::string support_url(const SupportServer& server, std::string_view support_id);

struct SupportMessage {
    enum class Kind {
        Text,
        Binary,
        Close,    // the service sent a close message
        Control,  // a ping or pong arrived before this read returned (see SupportSocket::receive)
        End,      // the stream ended without a close message
        Error,    // `data` holds the error text
    };
    Kind kind = Kind::End;
    std::string data;
};

class SupportSocket {
  public:
    struct Impl;
    explicit SupportSocket(std::unique_ptr<Impl> impl);
    ~SupportSocket();
    SupportSocket(const SupportSocket&) = delete;
    SupportSocket& operator=(const SupportSocket&) = delete;

    // Sends one text message. Failure: the error text.
    async::Task<std::expected<void, std::string>> send_text(std::string text);
    // The next data message, or how the socket ended. Pings are answered and pongs dropped
    // inside; when `report_control` is set, a ping or pong ends the wait as Control.
    // `limit` bounds the wait (zero: no bound); when it runs out: Error "timed out".
    async::Task<SupportMessage> receive(bool report_control = false,
                                        std::chrono::milliseconds limit = {});
    // Ends the connection at once (no close handshake). Not to be called while another task
    // receives: use close_soon for that.
    void close();
    // Ends the connection from any task: the close runs on the socket's own executor, so that a
    // receive in progress ends with an error.
    static void close_soon(const std::shared_ptr<SupportSocket>& socket);

  private:
    std::unique_ptr<Impl> impl_;
};

// Largest message taken from the service; a larger one ends the socket with an error.
inline constexpr std::size_t kMaxSupportMessage = 16 * 1024 * 1024;

// Resolves, connects, runs TLS (chain and host name checked) and the WebSocket upgrade; each
// step is bounded by `timeout`. A redirect or any answer but the upgrade fails. Failure: the
// error text.
async::Task<std::expected<std::unique_ptr<SupportSocket>, std::string>> open_support_socket(
    const SupportServer& server, std::string_view support_id,
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace vz::network
