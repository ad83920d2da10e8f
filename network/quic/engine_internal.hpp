#pragma once
// The QUIC engine's own state behind the public handles of engine.hpp, shared by its source
// files: engine_callbacks.cpp (the ngtcp2 callbacks), engine_connection.cpp (sending and closing a
// connection), engine_endpoint.cpp (the socket, its I/O thread and Endpoint) and
// engine_streams.cpp (Connection and its streams). Only these files include it.
#include "network/quic/engine.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "network/quic/tls.hpp"
#include "network/quic/udp.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include "base/lock.hpp"
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

namespace vz::network::quic::detail {

using vz::async::detail::WaitCore;

inline constexpr std::string_view kTarget = "vuzeruduze_network::quic";
inline constexpr size_t kCidLen = 16;
inline constexpr size_t kTxBuf = 64 * 1500;    // one send burst; never zero-filled
inline constexpr size_t kMaxGsoBytes = 65000;  // below the 64 KiB UDP datagram limit
inline constexpr size_t kChunk = 64 * 1024;    // send buffer unit; a write is queued chunk by chunk
inline constexpr size_t kChunkPool = 64;       // spare chunks kept per connection (4 MiB)
inline constexpr size_t kMaxIncoming = 64;     // unaccepted connection attempts kept
// New connection attempts one address may start: a burst of this many, then this many a second.
// Each attempt costs the server a TLS handshake and the application a place in its tables; an
// address that goes on opening attempts as fast as they are turned away is not answered beyond
// this (its client tries again on its own timers), so a few addresses cannot keep the endpoint
// busy with handshakes nobody finishes. Far above what a person's viewer ever needs.
inline constexpr double kAttemptBurst = 16;
inline constexpr double kAttemptsPerSecond = 8;
inline constexpr size_t kMaxAttemptSources = 4096;  // addresses whose attempts are counted
// The longest this endpoint delays an acknowledgement, announced to the peer (max_ack_delay).
// The peer adds it to every probe time-out, so it is what a lost tail ACK costs the sender:
// at 25 ms (the library's default) a link with a few percent loss in both directions spends
// most of its time waiting out probe time-outs. Below 1 ms the library's timer granularity
// decides anyway; ACKs still go out at once for every second packet and for any gap.
inline constexpr ngtcp2_duration kMaxAckDelay = 1 * NGTCP2_MILLISECONDS;

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ts)));
}

inline Error make_error(Error::Kind kind, std::string message, uint64_t code = 0) {
    return Error{kind, std::move(message), code};
}

inline void random_bytes(uint8_t* dest, size_t len) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

inline std::string cid_key(const uint8_t* data, size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

inline std::string describe_code(bool application, uint64_t code) {
    if (application) return fmt::format("application error {}", code);
    if (code >= 0x100 && code < 0x200) {
        auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
        const char* name = gnutls_alert_get_name(alert);
        return fmt::format("TLS alert {} ({})", code & 0xff, name ? name : "unknown");
    }
    return fmt::format("transport error 0x{:x}", code);
}

// The reason a peer wrote into its close, made fit to show: valid UTF-8 without control or
// bidirectional formatting characters.
inline std::string close_reason_of(const ngtcp2_ccerr& e) {
    return utf8::plain_text(std::string_view(reinterpret_cast<const char*>(e.reason), e.reasonlen),
                            1024);
}

inline std::string describe_ccerr(const ngtcp2_ccerr& e) {
    bool app = e.type == NGTCP2_CCERR_TYPE_APPLICATION;
    std::string reason = close_reason_of(e);
    std::string text = describe_code(app, e.error_code);
    if (!reason.empty()) text += fmt::format(": {}", reason);
    return text;
}

// What a waiter on a connection's events waits for, as its tag: the connection itself
// (kConnWait: its handshake, its streams to accept or open, its close), one stream's state
// (stream_wait), or that too and room in the connection's send window (window_wait). A change
// wakes only the waiters it concerns, so that data for one stream does not send every task that
// waits on the connection to the runtime, each to take the endpoint lock and wait again; the
// connection's end wakes them all.
inline constexpr uint64_t kConnWait = 0;
inline constexpr uint64_t kWindowWait = uint64_t{1} << 63;
inline uint64_t stream_wait(int64_t id) {
    return static_cast<uint64_t>(id) + 1;
}
inline uint64_t window_wait(int64_t id) {
    return stream_wait(id) | kWindowWait;
}

// The waiters of one connection to wake, taken with the endpoint lock held and woken after it
// was released.
struct ConnWake {
    std::shared_ptr<WaitCore> core;
    bool everyone = false;
    bool conn = false;
    bool window = false;
    std::vector<int64_t> streams;
};
void wake_conn(const ConnWake& w);

struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
    size_t cap = 0;
};

struct StreamCore {
    int64_t id = 0;
    bool bidi = false;
    bool local = false;

    // Send side. `chunks` holds every byte from offset `base` on, kept until acknowledged.
    std::deque<Chunk> chunks;
    uint64_t base = 0;    // stream offset of chunks.front()
    uint64_t queued = 0;  // end offset of queued data
    uint64_t sent = 0;    // offset handed to ngtcp2
    uint64_t acked = 0;   // everything below is acknowledged
    size_t send_idx = 0;  // chunk holding offset `sent`
    size_t send_off = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_aborted = false;     // reset by us or stopped by the peer
    bool stopped_by_peer = false;  // the peer's STOP_SENDING (its code is not known)
    // The peer's STOP_SENDING was seen in its packets, also when all our data had arrived (the
    // library then tells nothing of it).
    bool stop_seen = false;
    bool blocked = false;  // flow control
    bool in_send_queue = false;
    bool transmit_waited = false;  // someone waits for `sent` to reach `queued`

    // Receive side.
    std::deque<Chunk> rbuf;  // received bytes not yet read, in 64 KiB blocks
    size_t rpos = 0;         // read position in rbuf.front()
    uint64_t rbuffered = 0;
    bool fin_received = false;
    bool reset_received = false;
    uint64_t reset_code = 0;
    bool recv_stopped = false;

    bool closed = false;       // ngtcp2 has closed the stream
    bool accepted = false;     // handed to the application (always true for local streams)
    bool credit_owed = false;  // closed before it was accepted: the peer's slot comes back later

    bool has_send_work() const {
        return !send_aborted && !blocked && (sent < queued || (fin_requested && !fin_sent));
    }
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
    enum class State { Handshaking, Established, Closing, Draining, Closed };

    EndpointCore* ep = nullptr;
    std::shared_ptr<EndpointCore> ep_keep;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool is_server = false;
    UdpAddress remote;
    UdpAddress local;
    TransportSettings settings;
    std::shared_ptr<WaitCore> events = std::make_shared<WaitCore>();

    State state = State::Handshaking;
    ngtcp2_tstamp last_received = 0;  // when the peer's last packet was taken in
    std::optional<CloseInfo> close_info;
    bool close_requested = false;
    uint64_t close_code = 0;
    std::string close_reason;
    // The closing packets, one datagram per packet space, so that a peer reads the one of the
    // keys it holds (a peer that dropped its Initial keys may skip a whole datagram that starts
    // with an Initial packet); sent again a few times while the peer keeps sending.
    std::vector<std::vector<uint8_t>> close_datagrams;
    int close_resends = 0;
    ngtcp2_tstamp close_deadline = 0;

    std::map<int64_t, std::shared_ptr<StreamCore>> streams;
    std::map<int64_t, std::shared_ptr<StreamCore>> incoming_bidi;
    std::map<int64_t, std::shared_ptr<StreamCore>> incoming_uni;
    int64_t next_bidi_accept = -1;  // the peer's next stream ID to hand out, in opening order
    int64_t next_uni_accept = -1;
    std::deque<std::shared_ptr<StreamCore>> send_queue;
    uint64_t unacked = 0;
    bool any_blocked = false;

    // The streams named by STOP_SENDING frames of the packet being read (see PacketWatch).
    std::vector<int64_t> peer_stops;
    // Marks the streams of peer_stops; with the lock held, after a packet was read.
    void take_peer_stops();

    std::vector<std::string> cids;
    std::vector<std::unique_ptr<uint8_t[]>> chunk_pool;  // recycled send chunks (no page faults)
    std::unique_ptr<uint8_t[]> txbuf;
    std::atomic<bool> flush_posted{false};
    // Waiters to wake (see ConnWake): the connection's own, every one, the streams', and the
    // writers waiting for room in the send window once there is some (window_waited: a writer
    // waits for it; window_freed: acknowledgements made some).
    bool wake_needed = false;
    bool wake_everyone = false;
    bool window_waited = false;
    bool window_freed = false;
    std::vector<int64_t> stream_wakes;
    std::string alpn;

    ~ConnCore();

    bool finished() const {
        return state == State::Closing || state == State::Draining || state == State::Closed ||
               close_requested;
    }
    std::string closed_text() const {
        if (close_info) return close_info->message;
        return "connection closed";
    }
    Error closed_error() const { return make_error(Error::Kind::ConnectionClosed, closed_text()); }

    void enqueue(const std::shared_ptr<StreamCore>& s) {
        if (!s->in_send_queue && s->has_send_work()) {
            s->in_send_queue = true;
            send_queue.push_back(s);
        }
    }
    void wake_stream(int64_t id) {
        if (std::find(stream_wakes.begin(), stream_wakes.end(), id) == stream_wakes.end())
            stream_wakes.push_back(id);
    }
    // Send buffer was released: a writer waiting for the window may go on.
    void window_released() {
        if (window_waited) {
            window_waited = false;
            window_freed = true;
        }
    }
    // Whether the connection as a whole has changed since its wakes were last taken (as
    // opposed to one of its streams or its send window): what its own waiters look at.
    bool conn_changed() const { return wake_needed || wake_everyone; }
    // Takes what is to be woken (with the lock held) into `out`, if anything.
    void take_wake(std::vector<ConnWake>& out);
    void post_flush();
    // Flushes on the calling thread, with the lock held (what to wake goes to `wakes`): written
    // data leaves without waiting for the I/O thread's turn. The endpoint's timer is the I/O
    // thread's, so a deadline the flush moved earlier reaches it through post_flush.
    void flush_here(std::vector<ConnWake>& wakes);
    void flush(ngtcp2_tstamp ts);
    void send_batch(const uint8_t* data, size_t len, size_t seg);
    // Keeps the closing datagram that ngtcp2 wrote, split packet by packet, and sends it.
    void send_close(const uint8_t* data, size_t len);
    void resend_close();
    // The peer's close arrived (the library is draining): records it as the peer's.
    void peer_closed(ngtcp2_tstamp ts);
    void fail(int liberr, ngtcp2_tstamp ts);
    void enter_closing(ngtcp2_tstamp ts);
    // Turns away an attempt the application has not taken yet (CONNECTION_REFUSED).
    void refuse(ngtcp2_tstamp ts);
    // Sends the closing packets for `ccerr` and enters the closing state; closes at once when
    // nothing can be sent. `close_info` is set already.
    void send_connection_close(const ngtcp2_ccerr& ccerr, ngtcp2_tstamp ts);
    void set_closed(CloseInfo info, State st, ngtcp2_tstamp ts);
    void free_acked(StreamCore& s);
    std::unique_ptr<uint8_t[]> take_chunk() {
        if (chunk_pool.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]);
        auto c = std::move(chunk_pool.back());
        chunk_pool.pop_back();
        return c;
    }
    void recycle(Chunk& ch) {
        if (ch.cap == kChunk && chunk_pool.size() < kChunkPool)
            chunk_pool.push_back(std::move(ch.data));
    }
    void consume_credit(StreamCore& s, size_t n);
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    vz::Mutex mu;
    asio::io_context io{1};
    asio::ip::udp::socket sock{io};
    asio::steady_timer timer{io};
    std::thread thread;
    // Set by the I/O thread itself as it starts; read by whichever thread shuts the endpoint down
    // (to know whether it is the I/O thread), so atomic.
    std::atomic<std::thread::id> thread_id;

    std::optional<ClientSetup> client;
    std::optional<ServerSetup> server;
    UdpAddress local;
    bool gso = false;

    std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
    std::set<std::shared_ptr<ConnCore>> conns;
    std::deque<std::shared_ptr<ConnCore>> incoming;
    std::shared_ptr<WaitCore> accept_events = std::make_shared<WaitCore>();
    bool closed = false;
    std::atomic<bool> stopping{false};

    udp::Receiver rx;
    ngtcp2_tstamp timer_at = UINT64_MAX;
    bool soon_posted = false;
    std::atomic<double> drop_p{0};
    // Keys the stateless reset token of every connection ID this endpoint gives out, so that a
    // packet of a connection it has forgotten can still be answered with a reset.
    uint8_t reset_secret[32] = {};
    // What each address that started connection attempts lately may still start (see
    // kAttemptBurst): the attempts it has left and when that was counted.
    struct AttemptBudget {
        double left = 0;
        ngtcp2_tstamp at = 0;
    };
    std::map<asio::ip::address, AttemptBudget> attempt_budgets;
    ngtcp2_tstamp budgets_pruned = 0;
    // Stateless resets sent in the current second (they are answers to any sender: bounded).
    size_t resets_sent = 0;
    ngtcp2_tstamp resets_window = 0;
    std::mt19937_64 rng{std::random_device{}()};

    void start();
    void shutdown();
    void on_readable();
    void on_timer(bool fired);
    void arm_timer();
    void handle_datagram(const uint8_t* data, size_t len, const UdpAddress& from,
                         std::vector<std::shared_ptr<ConnCore>>& touched, ngtcp2_tstamp ts);
    std::shared_ptr<ConnCore> accept_initial(const ngtcp2_pkt_hd& hd, const UdpAddress& from,
                                             ngtcp2_tstamp ts);
    // How busy the senders of waiting attempts are: the attempts waiting from each sender's
    // network (its /24, or its /64 for IPv6: what one host or one customer usually holds) and
    // then from its own address. Many addresses of one network count as one busy sender.
    using Busyness = std::pair<size_t, size_t>;
    struct Waiting {
        std::map<asio::ip::address, size_t> by_network, by_address;
        Busyness of(const ConnCore& c) const;
    };
    Waiting waiting() const;
    // The waiting attempt to hand out next: the oldest of the least busy sender, so that an
    // attempt from a quiet address does not wait behind a busy address's many.
    // `incoming` is not empty.
    std::deque<std::shared_ptr<ConnCore>>::iterator next_incoming();
    // Turns away one attempt that waits to be accepted, so that a newer one can wait: the
    // oldest of the busiest sender, one still in its handshake before one that has finished it.
    // A few busy addresses or networks only push out their own attempts, an abandoned
    // handshake goes before a peer that has completed its own, and an attempt from anywhere else
    // still gets its turn.
    void make_incoming_room(ngtcp2_tstamp ts);
    // Counts a new connection attempt from `from`; false when that address has started too many
    // lately.
    bool take_attempt(const asio::ip::address& from, ngtcp2_tstamp ts);
    void remove(const std::shared_ptr<ConnCore>& c);
    // Hands a packet without a known connection ID to the connections with its sender, any of
    // which may recognise it as a stateless reset; true when one did (and has ended).
    bool take_stateless_reset(const uint8_t* data, size_t len, const UdpAddress& from,
                              std::vector<std::shared_ptr<ConnCore>>& touched, ngtcp2_tstamp ts);
    // The stateless reset token of a connection ID of ours; false when it cannot be made.
    bool reset_token(const ngtcp2_cid& cid, uint8_t* token) const;
    void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t len, const UdpAddress& to,
                              ngtcp2_tstamp ts);
    void send_raw(const UdpAddress& to, const uint8_t* data, size_t len, size_t seg);
    // Runs `f` on the I/O thread under the lock, then flushes and wakes what changed.
    void wake(std::vector<std::shared_ptr<WaitCore>>& cores);
};

// The user's handle on a connection: when the last one goes, the connection is closed.
class ConnHandle {
  public:
    ConnHandle(std::shared_ptr<ConnCore> c, std::shared_ptr<EndpointHandle> e)
        : core(std::move(c)), ep(std::move(e)) {}
    ~ConnHandle();
    std::shared_ptr<ConnCore> core;
    std::shared_ptr<EndpointHandle> ep;
};

class EndpointHandle {
  public:
    explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
    ~EndpointHandle() { core->shutdown(); }
    std::shared_ptr<EndpointCore> core;
};

inline void wake_core(const std::shared_ptr<WaitCore>& core) {
    vz::Lock lock(core->mutex);
    core->wake_all(lock);
}

// Waits until `ready` (called with the endpoint lock held) holds or something changes.
// `tag` says what it waits for (kConnWait, stream_wait, window_wait) on a connection's events.
template <class Ready>
Task<bool> wait_change(std::shared_ptr<WaitCore> core, vz::Mutex* mu, Ready ready,
                       uint64_t tag = kConnWait) {
    auto check = [mu, ready]() {
        vz::Lock lock(*mu);
        return ready();
    };
    auto ex = co_await asio::this_coro::executor;
    auto [ec] = co_await vz::async::detail::wait_change(ex, core, check, tag);
    co_return !ec;
}

inline Error cancelled() {
    return make_error(Error::Kind::Cancelled, "operation cancelled");
}

// The packets of one datagram, each on its own (a short-header packet runs to the end); the
// whole datagram as one part when it does not parse.
std::vector<std::span<const uint8_t>> split_coalesced(std::span<const uint8_t> datagram);

// ---- Set-up helpers and callbacks shared with the endpoint (engine_callbacks.cpp) ----

// While a packet of `c` is read (ngtcp2_conn_read_pkt, on the endpoint's thread): the decrypt
// callback notes the STOP_SENDING frames of what it decrypts in c.peer_stops, since the library
// reports a peer's STOP_SENDING only by refusing a stream's next write, and not at all once all
// of the stream's data has arrived. Marks the streams when it ends.
class PacketWatch {
  public:
    explicit PacketWatch(ConnCore& c);
    ~PacketWatch();
    PacketWatch(const PacketWatch&) = delete;
    PacketWatch& operator=(const PacketWatch&) = delete;

  private:
    ConnCore& c_;
    ConnCore* outer_;
};
// The stream IDs of the STOP_SENDING frames in a packet's plaintext, appended to `out`; the scan
// ends at a frame type it does not know.
void scan_stop_sending(std::span<const uint8_t> payload, std::vector<int64_t>& out);

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
StreamCore* find_stream(ConnCore* c, int64_t id);
// Gives the peer back one stream of the kind of `stream_id`.
void return_credit(ngtcp2_conn* conn, int64_t stream_id);
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& st, const TransportSettings& t, ngtcp2_tstamp ts);
void fill_params(ngtcp2_transport_params& p, const TransportSettings& t);
void to_ngtcp2_addr(const UdpAddress& a, ngtcp2_addr& out, ngtcp2_sockaddr_union& storage);
int set_alpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags);

}  // namespace vz::network::quic::detail
