#pragma once
// The rendezvous protocol: one TCP conversation with the rendezvous server per use, frames of a
// tag byte, a 32-bit big-endian body length and a protocol-buffers body (network/signaling_codec).
// Log target: "vuzeruduze_network::signaling".
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "crypto/identity.hpp"
#include "network/signaling_codec.hpp"

namespace vz::network {

namespace asio = boost::asio;

inline constexpr std::string_view kSignalingLogTarget = "vuzeruduze_network::signaling";
// Largest body a reader accepts.
inline constexpr std::uint32_t kMaxSignalingBody = 1'048'576;
inline constexpr std::size_t kSignalingBufferSize = 8192;
inline constexpr std::uint16_t kDefaultRendezvousPort = 9800;
// The datagram with which a socket announces itself to its relay address.
inline constexpr std::string_view kRelayInitDatagram = "ZAVUZIRIR";

// The failures of the rendezvous protocol, with the texts of the network library's error:
// ConnectionFailed "connection failed: {}", StreamError "stream error: {}", RelayError
// "relay error: {}".
struct SignalingError {
    enum class Kind { ConnectionFailed, StreamError, RelayError };
    Kind kind = Kind::ConnectionFailed;
    std::string detail;  // the carried text

    static SignalingError connection_failed(std::string d) { return {Kind::ConnectionFailed, std::move(d)}; }
    static SignalingError stream_error(std::string d) { return {Kind::StreamError, std::move(d)}; }
    static SignalingError relay_error(std::string d) { return {Kind::RelayError, std::move(d)}; }

    // The display text, e.g. "stream error: read tag: unexpected end of file".
    std::string text() const;
    bool operator==(const SignalingError&) const = default;
};

template <class T = void>
using SignalingResult = std::expected<T, SignalingError>;

struct SignalingFrame {
    std::uint8_t tag = 0;
    Bytes body;
};

// An open TCP connection to the rendezvous server with a read buffer and a write buffer.
// Its read side and write side are independent: one task may write a frame while another reads.
// A frame read that is interrupted (cancelled, e.g. by a time limit) keeps the bytes read so far;
// the next read goes on with the same frame.
class SignalingConnection {
public:
    explicit SignalingConnection(asio::ip::tcp::socket socket,
                                 std::size_t buffer_size = kSignalingBufferSize);
    SignalingConnection(SignalingConnection&&) noexcept = default;
    SignalingConnection& operator=(SignalingConnection&&) noexcept = default;
    SignalingConnection(const SignalingConnection&) = delete;
    SignalingConnection& operator=(const SignalingConnection&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }
    // Closes the socket; pending reads and writes end with an error.
    void close();

    // The frame reader and writer (see read_signaling_frame and write_signaling_frame).
    async::Task<SignalingResult<SignalingFrame>> read_frame(std::uint32_t max_body);
    async::Task<SignalingResult<>> write_frame(std::uint8_t tag, std::span<const std::uint8_t> body);

private:
    async::Task<SignalingResult<SignalingFrame>> read_frame_steps(std::uint32_t max_body);
    async::Task<std::optional<async::error_code>> buffered_write(std::span<const std::uint8_t> data);
    async::Task<async::error_code> fill_read_buffer();

    asio::ip::tcp::socket socket_;
    std::size_t buffer_size_;
    // Read side: the buffer and the frame in progress.
    Bytes read_buf_;
    std::size_t read_pos_ = 0;
    std::size_t read_end_ = 0;
    std::uint8_t header_[5] = {};
    std::size_t header_have_ = 0;
    bool in_body_ = false;
    Bytes body_;
    std::size_t body_have_ = 0;
    // Write side.
    Bytes write_buf_;
};

// Opens a connection to "host:port" (an IP literal or a name; a bracketed IPv6 literal).
// Failures: ConnectionFailed "signaling connect: {}".
async::Task<SignalingResult<SignalingConnection>> connect_rendezvous(std::string server);

// Writes one frame and flushes it. Failures: StreamError "write tag: {}", "write length: {}",
// "write data: {}", "flush: {}".
async::Task<SignalingResult<>> write_signaling_frame(SignalingConnection& conn, std::uint8_t tag,
                                                     std::span<const std::uint8_t> body);

// Encodes a message and writes it under its own tag.
template <class M>
async::Task<SignalingResult<>> write_signaling_message(SignalingConnection& conn, const M& message) {
    Bytes body = encode_message(message);
    auto r = co_await write_signaling_frame(conn, M::kTag, body);
    co_return r;
}

// Reads one frame. Failures: StreamError "read tag: {}", "read length: {}",
// "message too large: {} bytes", "read data: {}". `max_body` is the largest body accepted
// (a server may ask for less than the protocol's limit).
async::Task<SignalingResult<SignalingFrame>> read_signaling_frame(
    SignalingConnection& conn, std::uint32_t max_body = kMaxSignalingBody);

// Writes a KeepAlive (tag 6) stamped with the wall clock; reads nothing.
async::Task<SignalingResult<>> send_keepalive(SignalingConnection& conn, std::string connection_id);

// Registers a host under the identity's public key; returns the connection ID the server
// assigned. The request offers a proof of the identity key; a server that answers with a
// RegisterChallenge gets a RegisterProof made with the identity's secret key before its
// RegisterResponse (a server that asks for none answers at once). Failures: the reader's and
// writer's, ConnectionFailed "expected RegisterResponse (tag 2), got tag {}", "decode response: {}",
// "decode challenge: {}", "cannot answer the server's challenge", "registration failed: {}".
async::Task<SignalingResult<std::string>> register_host(SignalingConnection& conn,
                                                        std::string connection_id,
                                                        crypto::DeviceIdentity identity,
                                                        std::string device_name,
                                                        std::uint32_t listen_port);

// What a registration's key proof is made for: the connection ID the request names.
std::string registration_proof_context(std::string_view connection_id);

// The host found by a lookup: its address (public IP and QUIC port) and the key it registered.
struct PeerLookup {
    asio::ip::udp::endpoint addr;
    Bytes peer_public_key;
};

// Looks a host up by connection ID. Failures: the reader's and writer's, ConnectionFailed
// "expected PeerLookupResponse (tag 4), got tag {}", "decode response: {}", "peer not found: {}",
// "invalid peer address '{}': {}".
async::Task<SignalingResult<PeerLookup>> lookup_peer(SignalingConnection& conn,
                                                     std::string target_id);

struct RelayAllocation {
    std::string session_id;
    asio::ip::udp::endpoint host_relay;
    asio::ip::udp::endpoint viewer_relay;
};

// Asks for a relay allocation. Failures: the reader's and writer's, RelayError
// "expected RelayAllocResponse (tag 8), got tag {}", "decode relay response: {}", the server's
// error_message alone, "invalid host relay addr: {}", "invalid viewer relay addr: {}".
async::Task<SignalingResult<RelayAllocation>> request_relay_allocation(SignalingConnection& conn,
                                                                       std::string requester_id,
                                                                       std::string target_id,
                                                                       std::string peer_id);

// A socket address: "a.b.c.d:port" or "[v6]:port"; names are not resolved.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
// A bare IPv4 or IPv6 address.
std::optional<asio::ip::address> parse_ip_address(std::string_view text);
// The standard text of a socket address: 203.0.113.5:4433 or [2001:db8::1]:4433.
std::string socket_address_text(const asio::ip::udp::endpoint& ep);
std::string socket_address_text(const asio::ip::tcp::endpoint& ep);

// A default server address: the environment variable `variable` when set and not empty, else
// `built_in`.
std::string server_from_environment(const char* variable, std::string built_in);
// The rendezvous server the commands use when they are given none, and the default of the
// `rendezvous_server` setting: the environment variable VUZERUDUZE_RENDEZVOUS when set and not
// empty, else the built-in one.
std::string default_rendezvous_server();
// The server the build was configured with (the CMake cache variable VZ_DEFAULT_RENDEZVOUS).
std::string built_in_rendezvous_server();

}  // namespace vz::network
