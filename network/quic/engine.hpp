#pragma once
// The QUIC engine: ngtcp2 connections with GnuTLS, driven by one I/O thread per endpoint.
//
//   Endpoint    one UDP socket; routes datagrams by connection ID, opens client connections and
//               queues incoming ones (when it has a server configuration)
//   Connection  a shared handle on one QUIC connection: open/accept streams, close, peer info
//   SendStream  the sending half of a stream: write (queued, kept until acknowledged), finish
//   RecvStream  the receiving half: ordered reads with flow-control backpressure
//   BidiStream  both halves of a bidirectional stream
//
// Every operation may be called from any thread or coroutine; the ngtcp2 state of an endpoint
// and its connections is guarded by one mutex, and all socket I/O and timers run on the
// endpoint's own thread. Waiting operations resume on the caller's executor and honour Asio
// cancellation (so they work under vz::async::with_timeout); a read cancelled half-way through
// read_exact has consumed what it read.
//
// Lifetimes: handles are shared. A connection whose last handle (Connection, or a stream half
// of it) goes away is closed with code 0; an endpoint lives until its last Endpoint handle and
// the last handle of each of its connections are gone. Dropping a SendStream finishes it;
// dropping a RecvStream before its end asks the peer to stop sending (code 0).
// A peer's streams are handed out in the order the peer opened them; a finished stream of the
// peer frees its slot only once the application has accepted it.
#include "base/async.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vz::network::quic {

namespace asio = boost::asio;
using vz::async::Task;
using UdpAddress = asio::ip::udp::endpoint;

// An engine failure. `kind` lets callers tell a clean end of stream or a reset from a lost
// connection; `message` is the text shown to people.
struct Error {
    enum class Kind {
        Finished,          // the stream ended (FIN) before the requested bytes arrived
        Reset,             // the peer reset the stream (code = its application error code)
        Stopped,           // the peer asked us to stop sending (its code is not known)
        ConnectionClosed,  // the connection is closed or lost (see Connection::close_info)
        Refused,           // the engine refused the operation (bad state, bad argument)
        Cancelled,         // the waiting operation was cancelled
        Internal,          // a library or system call failed
    };
    Kind kind = Kind::Internal;
    std::string message;
    uint64_t code = 0;

    const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// "127.0.0.1:4433", "[::1]:4433".
std::string to_string(const UdpAddress& addr);

// The network a sender's address belongs to, the part its neighbours share: the /24 of an IPv4
// address (also one written as an IPv4-mapped IPv6 address), the /64 of an IPv6 address.
asio::ip::address network_of(const asio::ip::address& address);

// Why a connection ended.
struct CloseInfo {
    enum class Origin { Local, Peer, IdleTimeout, Failure };
    Origin origin = Origin::Local;
    bool application = true;  // application close (else transport error)
    uint64_t code = 0;
    std::string reason;
    std::string message;  // human-readable summary, used in error texts

    // The peer ended the connection on purpose (its application close arrived), as opposed to
    // a lost connection, a transport failure or our own close.
    bool closed_by_peer() const { return origin == Origin::Peer && application; }
};

// Transport settings of an endpoint (see network/config for the product's values).
struct TransportSettings {
    uint64_t idle_timeout_ms = 30'000;
    uint64_t keep_alive_ms = 0;  // 0: no keep-alive packets
    uint32_t max_bidi_streams = 100;
    uint32_t max_uni_streams = 100;
    uint64_t stream_receive_window = 1'250'000;
    uint64_t connection_receive_window = (uint64_t{1} << 62) - 1;
    uint64_t send_window = 10'000'000;  // unacknowledged bytes buffered per connection
    uint64_t initial_rtt_ms = 333;
    size_t max_udp_payload = 1452;  // upper bound of path-MTU discovery
    bool pmtud = true;
    bool gso = true;  // UDP segmentation offload where the system offers it
    size_t handshake_buffer = 16'384;
};

class ClientCrypto;  // TLS client credentials (network/quic/tls.hpp)
class ServerCrypto;  // TLS server credentials and certificate

struct ClientSetup {
    std::shared_ptr<const ClientCrypto> crypto;
    TransportSettings transport;
};

struct ServerSetup {
    std::shared_ptr<const ServerCrypto> crypto;
    TransportSettings transport;
};

// The peer's transport parameters as received in the handshake.
struct PeerTransportParams {
    uint64_t max_idle_timeout_ms = 0;
    uint64_t initial_max_data = 0;
    uint64_t initial_max_stream_data_bidi_local = 0;
    uint64_t initial_max_stream_data_bidi_remote = 0;
    uint64_t initial_max_stream_data_uni = 0;
    uint64_t initial_max_streams_bidi = 0;
    uint64_t initial_max_streams_uni = 0;
    uint64_t max_udp_payload_size = 0;
    uint64_t active_connection_id_limit = 0;
    uint64_t ack_delay_exponent = 0;
    uint64_t max_ack_delay_ms = 0;
    uint64_t max_datagram_frame_size = 0;
    bool disable_active_migration = false;
};

struct ConnectionStats {
    double smoothed_rtt_ms = 0;
    size_t max_udp_payload = 0;  // current path maximum
    uint64_t bytes_in_flight = 0;
    uint64_t cwnd = 0;
};

namespace detail {
struct EndpointCore;
struct ConnCore;
struct StreamCore;
class ConnHandle;
class EndpointHandle;
}  // namespace detail

class SendStream {
  public:
    SendStream() = default;
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();

    explicit operator bool() const { return s_ != nullptr; }
    int64_t id() const;

    // Queues all of `data` on the stream. Waits while the connection holds more unacknowledged
    // data than its send window. The bytes stay buffered until the peer acknowledges them.
    Task<Result<>> write(std::span<const uint8_t> data);
    // Queues all of `parts`, one after another, at once and without waiting, where the send
    // window has room for all of them; false, with nothing queued, where it has not or the
    // stream cannot be written (write() then waits, or tells why). They go out in one flush.
    bool try_write(std::initializer_list<std::span<const uint8_t>> parts);
    // Ends the stream (FIN after the queued data). Idempotent. Fails as flushed() does when the
    // stream was abandoned.
    Result<> finish();
    // Abandons the stream with an application error code.
    void reset(uint64_t code);
    // Waits until every queued byte has been acknowledged (and the FIN, if finished, sent). Fails
    // when the stream is abandoned first: Kind::Reset (with the peer's code) when the peer gave
    // the whole stream up (reset and stopped), Kind::Stopped when it asked us to stop sending.
    // Writes fail the same way once the peer has asked us to stop.
    Task<Result<>> flushed();
    // Waits until every queued byte has gone out to the network at least once (acknowledged or
    // not): what the congestion controller and pacing still hold back is sent.
    Task<Result<>> transmitted();
    // Waits until the peer asks us to stop sending (STOP_SENDING, whatever its code), also one
    // that comes after all our data has arrived; fails when the connection ends first.
    Task<Result<>> peer_stopped();

  private:
    friend struct detail::ConnCore;
    friend class Connection;
    SendStream(std::shared_ptr<detail::ConnHandle> c, std::shared_ptr<detail::StreamCore> s)
        : c_(std::move(c)), s_(std::move(s)) {}
    void release();
    std::shared_ptr<detail::ConnHandle> c_;
    std::shared_ptr<detail::StreamCore> s_;
};

class RecvStream {
  public:
    RecvStream() = default;
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();

    explicit operator bool() const { return s_ != nullptr; }
    int64_t id() const;

    // Reads what is available (at least one byte; waits for it). 0 means the stream ended.
    Task<Result<size_t>> read_some(std::span<uint8_t> out);
    // Fills `out` completely. Fails with Kind::Finished if the stream ends first
    // (`*got` tells how many bytes arrived).
    Task<Result<>> read_exact(std::span<uint8_t> out, size_t* got = nullptr);
    Task<Result<std::vector<uint8_t>>> read_exact(size_t n);
    // Reads to the end of the stream, at most `limit` bytes.
    Task<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
    // Asks the peer to stop sending (STOP_SENDING with `code`); buffered data is discarded.
    void stop(uint64_t code);
    // Whether the peer's end of the stream (FIN) has arrived (its data may still be unread).
    bool peer_finished() const;
    // The application error code of the peer's reset, once it has arrived; reads still deliver
    // what arrived before it, so a reader that wants nothing more from a reset stream asks here.
    std::optional<uint64_t> peer_reset_code() const;

  private:
    friend struct detail::ConnCore;
    friend class Connection;
    RecvStream(std::shared_ptr<detail::ConnHandle> c, std::shared_ptr<detail::StreamCore> s)
        : c_(std::move(c)), s_(std::move(s)) {}
    void release();
    std::shared_ptr<detail::ConnHandle> c_;
    std::shared_ptr<detail::StreamCore> s_;
};

struct BidiStream {
    SendStream send;
    RecvStream recv;
};

class Connection {
  public:
    Connection() = default;
    explicit operator bool() const { return h_ != nullptr; }

    // Waits for the handshake; fails with the connection's close text.
    Task<Result<>> handshake();

    // Opens a stream; waits while the peer's limit on concurrent streams is reached.
    Task<Result<BidiStream>> open_bidi();
    Task<Result<SendStream>> open_uni();
    // Waits for the peer's next stream of that kind (in the order the peer opened them).
    Task<Result<BidiStream>> accept_bidi();
    Task<Result<RecvStream>> accept_uni();

    // Closes at once with an application code and a reason; never waits. Idempotent.
    void close(uint64_t code, std::string_view reason);
    // Waits until the connection is closed (by either side or a timeout).
    Task<CloseInfo> closed();
    std::optional<CloseInfo> close_info() const;
    bool is_closed() const;

    UdpAddress remote_address() const;
    UdpAddress local_address() const;
    std::string alpn() const;
    std::vector<uint8_t> peer_certificate_der() const;  // empty when none
    std::optional<PeerTransportParams> peer_transport_params() const;
    ConnectionStats stats() const;
    // From now on a keep-alive packet goes out whenever the connection was idle for `interval`,
    // so a peer that is there answers at least that often (0: the endpoint's own setting).
    void set_keep_alive(std::chrono::milliseconds interval);
    // How long nothing has arrived from the peer (since the connection began, before anything).
    std::chrono::milliseconds silent_for() const;

    bool operator==(const Connection& o) const { return h_ == o.h_; }

  private:
    friend class Endpoint;
    explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
    std::shared_ptr<detail::ConnHandle> h_;
};

class Endpoint {
  public:
    Endpoint() = default;
    explicit operator bool() const { return h_ != nullptr; }

    // Binds a new UDP socket. `dual_stack` clears IPV6_V6ONLY on an IPv6 socket (best effort).
    static Result<Endpoint> bind(const UdpAddress& addr, bool dual_stack,
                                 std::optional<ClientSetup> client,
                                 std::optional<ServerSetup> server);
    // Runs on a UDP socket the caller made (bound already); the endpoint takes it over.
    static Result<Endpoint> adopt(asio::ip::udp::socket socket, std::optional<ClientSetup> client,
                                  std::optional<ServerSetup> server);

    UdpAddress local_address() const;
    void set_default_client(ClientSetup setup);
    bool has_default_client() const;

    // Starts a client connection (the handshake runs in the background; see
    // Connection::handshake). Fails at once when the endpoint cannot start one.
    Result<Connection> connect(const UdpAddress& remote, std::string_view server_name);

    // The next incoming connection attempt, still handshaking; empty once the endpoint is closed.
    // Attempts from the address with the fewest waiting come first, each address's in order.
    Task<std::optional<Connection>> accept();

    // Closes every connection with the code and reason and refuses new ones; wakes acceptors.
    void close(uint64_t code, std::string_view reason);
    // After close(): releases the UDP socket once the packets queued so far are out, and returns
    // when it is released (the port is free), even while connection handles are still held.
    Task<> release_socket();
    bool is_closed() const;

    // Test hook: drops each outgoing datagram with this probability (0 disables).
    void set_drop_probability_for_testing(double p);

  private:
    explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
    std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace vz::network::quic
