/*
 * Runs QUIC endpoints, connections and streams on ngtcp2 and GnuTLS. Each endpoint has one I/O
 * thread for its socket and timer, and application coroutines share state with it under the
 * endpoint's mutex. A received datagram is routed by connection ID into ngtcp2, whose callbacks
 * update the stream state; application writes fill chunks and post a flush, which builds and sends
 * packets on the I/O thread. Changes set wake_needed, and once the lock is released the
 * connection's waiters are woken and test their conditions again.
 */
#include "network/quic/engine.hpp"

#include "base/log.hpp"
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
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

namespace vz::network::quic {

namespace {
constexpr std::string_view kTarget = "vuzeruduze_network::quic";
// Length of the connection IDs made here. Packets with a short header do not state the length, so
// handle_datagram decodes them with this value; IDs of another length would not be found in
// by_cid.
constexpr size_t kCidLen = 16;
constexpr size_t kTxBuf = 64 * 1500;    // one send burst; never zero-filled
constexpr size_t kMaxGsoBytes = 65000;  // below the 64 KiB UDP datagram limit
constexpr size_t kChunk = 64 * 1024;        // send buffer unit; a write is queued chunk by chunk
constexpr size_t kChunkPool = 64;           // spare chunks kept per connection (4 MiB)
constexpr size_t kMaxIncoming = 64;     // unaccepted connection attempts kept

// Uses the steady clock because the asio timer does too: to_time_point turns an ngtcp2 deadline
// straight back into a timer deadline.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ts)));
}

Error make_error(Error::Kind kind, std::string message, uint64_t code = 0) {
    return Error{kind, std::move(message), code};
}

void random_bytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

// The ID is binary and may contain zero bytes, so the key is built with an explicit length.
std::string cid_key(const uint8_t* data, size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

std::string describe_code(bool application, uint64_t code) {
    if (application) return fmt::format("application error {}", code);
    // QUIC carries TLS alerts as 0x100 plus the alert number: 0x128 is alert 40.
    if (code >= 0x100 && code < 0x200) {
        auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
        const char* name = gnutls_alert_get_name(alert);
        return fmt::format("TLS alert {} ({})", code & 0xff, name ? name : "unknown");
    }
    return fmt::format("transport error 0x{:x}", code);
}

std::string describe_ccerr(const ngtcp2_ccerr& e) {
    bool app = e.type == NGTCP2_CCERR_TYPE_APPLICATION;
    std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    std::string text = describe_code(app, e.error_code);
    if (!reason.empty()) text += fmt::format(": {}", reason);
    return text;
}

}  // namespace

namespace detail {

using vz::async::detail::WaitCore;

// A buffer of cap bytes whose first len bytes hold data. The rest is uninitialised.
struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
    size_t cap = 0;
};

// State of one stream, shared by the connection's maps and the application's stream handles and
// guarded by the endpoint's lock. While the stream is open, the send offsets keep the order base
// <= acked <= sent <= queued. A handle can outlast the entry in the connection's map, so the
// closed flag must be tested before the stream's ID is given to ngtcp2.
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
    // Index and offset form the send cursor. In the last chunk send_off may equal the chunk's
    // length, so that bytes appended later are picked up from there.
    size_t send_idx = 0;  // chunk holding offset `sent`
    size_t send_off = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_aborted = false;  // reset by us or stopped by the peer
    bool stopped_by_peer = false;
    uint64_t stop_code = 0;
    // Set when ngtcp2 has no credit for this stream's data. It takes the stream out of
    // has_send_work() until new stream credit arrives or the next flush tries again.
    bool blocked = false;  // flow control
    bool in_send_queue = false;

    // Receive side.
    std::deque<Chunk> rbuf;  // received bytes not yet read, in 64 KiB blocks
    size_t rpos = 0;         // read position in rbuf.front()
    // Unread bytes over all of rbuf, not counting what rpos has already passed.
    uint64_t rbuffered = 0;
    bool fin_received = false;
    bool reset_received = false;
    uint64_t reset_code = 0;
    bool recv_stopped = false;

    bool closed = false;  // ngtcp2 has closed the stream
    bool accepted = false;      // handed to the application (always true for local streams)
    bool credit_owed = false;   // closed before it was accepted: the peer's slot comes back later

    // A FIN alone counts as work: after finish() with everything sent, sent equals queued and one
    // more frame still has to go out.
    bool has_send_work() const {
        return !send_aborted && !blocked && (sent < queued || (fin_requested && !fin_sent));
    }
};

// One connection, guarded by its endpoint's lock. It starts in Handshaking and normally reaches
// Established; a local close or an error leads to Closing, a close from the peer to Draining, and
// both end in Closed after a short period. Some failures go to Closed directly.
struct ConnCore : std::enable_shared_from_this<ConnCore> {
    enum class State { Handshaking, Established, Closing, Draining, Closed };

    EndpointCore* ep = nullptr;
    // Keeps the endpoint core alive as long as the connection. The endpoint's containers hold the
    // connection in turn, so the two own each other until remove() or shutdown() takes the
    // connection out of them.
    std::shared_ptr<EndpointCore> ep_keep;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    // GnuTLS keeps a pointer to this member to find the ngtcp2 connection, so the object must not
    // move once the session is set up.
    ngtcp2_crypto_conn_ref ref{};
    bool is_server = false;
    UdpAddress remote;
    UdpAddress local;
    TransportSettings settings;
    std::shared_ptr<WaitCore> events = std::make_shared<WaitCore>();

    State state = State::Handshaking;
    std::optional<CloseInfo> close_info;
    bool close_requested = false;
    uint64_t close_code = 0;
    std::string close_reason;
    // The encoded closing packet, kept so that it can be sent again when the peer goes on sending.
    std::vector<uint8_t> close_pkt;
    int close_resends = 0;
    ngtcp2_tstamp close_deadline = 0;

    // Streams that ngtcp2 still has open. A stream the peer opened is also in one of the two maps
    // below until the application accepts it, and it may stay there after it has left this one.
    std::map<int64_t, std::shared_ptr<StreamCore>> streams;
    std::map<int64_t, std::shared_ptr<StreamCore>> incoming_bidi;
    std::map<int64_t, std::shared_ptr<StreamCore>> incoming_uni;
    int64_t next_bidi_accept = -1;  // the peer's next stream ID to hand out, in opening order
    int64_t next_uni_accept = -1;
    std::deque<std::shared_ptr<StreamCore>> send_queue;
    // Bytes held in send chunks over all streams. Writers compare it with the send window, and it
    // falls when whole chunks are acknowledged or a stream closes.
    uint64_t unacked = 0;
    bool any_blocked = false;

    std::vector<std::string> cids;
    std::vector<std::unique_ptr<uint8_t[]>> chunk_pool;  // recycled send chunks (no page faults)
    std::unique_ptr<uint8_t[]> txbuf;
    // Atomic because the posted handler clears it before taking the lock.
    std::atomic<bool> flush_posted{false};
    // Collected while the lock is held and acted on after it is released.
    bool wake_needed = false;
    std::string alpn;

    ~ConnCore();

    // A requested close counts as finished at once, before its packet has gone out, so no new
    // stream work starts in between.
    bool finished() const { return state == State::Closing || state == State::Draining || state == State::Closed || close_requested; }
    std::string closed_text() const {
        if (close_info) return close_info->message;
        return "connection closed";
    }
    Error closed_error() const { return make_error(Error::Kind::ConnectionClosed, closed_text()); }

    // The flag keeps a stream from being queued twice, so calling this for a stream that is
    // already waiting is harmless.
    void enqueue(const std::shared_ptr<StreamCore>& s) {
        if (!s->in_send_queue && s->has_send_work()) {
            s->in_send_queue = true;
            send_queue.push_back(s);
        }
    }
    void post_flush();
    void flush(ngtcp2_tstamp ts);
    void send_batch(const uint8_t* data, size_t len, size_t seg);
    void fail(int liberr, ngtcp2_tstamp ts);
    void enter_closing(ngtcp2_tstamp ts);
    void set_closed(CloseInfo info, State st, ngtcp2_tstamp ts);
    void free_acked(StreamCore& s);
    std::unique_ptr<uint8_t[]> take_chunk() {
        // Plain new leaves the memory uninitialised, which spares filling 64 KiB that will be
        // overwritten.
        if (chunk_pool.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]);
        auto c = std::move(chunk_pool.back());
        chunk_pool.pop_back();
        return c;
    }
    void recycle(Chunk& ch) {
        // When the pool is full, the data stays in the chunk and is freed with it.
        if (ch.cap == kChunk && chunk_pool.size() < kChunkPool) chunk_pool.push_back(std::move(ch.data));
    }
    void consume_credit(StreamCore& s, size_t n);
};

// The part of an endpoint shared between its handles, its connections and its I/O thread. The
// mutex guards the connections, their streams and the lookup tables. The receiver, the timer and
// soon_posted are used by handlers on the I/O thread alone.
struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    std::mutex mu;
    asio::io_context io{1};
    asio::ip::udp::socket sock{io};
    asio::steady_timer timer{io};
    std::thread thread;
    std::thread::id thread_id;

    std::optional<ClientSetup> client;
    std::optional<ServerSetup> server;
    UdpAddress local;
    bool gso = false;

    // One connection appears under several keys, one for each ID that packets to it may carry.
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
    std::set<std::shared_ptr<ConnCore>> conns;
    std::deque<std::shared_ptr<ConnCore>> incoming;
    std::shared_ptr<WaitCore> accept_events = std::make_shared<WaitCore>();
    // Refuses new connections while existing ones finish closing; stopping is the stronger flag,
    // which ends the I/O thread's work.
    bool closed = false;
    std::atomic<bool> stopping{false};

    udp::Receiver rx;
    // The time the pending timer is set for. The maximum value means that none is pending.
    ngtcp2_tstamp timer_at = UINT64_MAX;
    bool soon_posted = false;
    std::atomic<double> drop_p{0};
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
    void remove(const std::shared_ptr<ConnCore>& c);
    void send_raw(const UdpAddress& to, const uint8_t* data, size_t len, size_t seg);
    // Runs `f` on the I/O thread under the lock, then flushes and wakes what changed.
    void wake(std::vector<std::shared_ptr<WaitCore>>& cores);
};

// The user's handle on a connection: when the last one goes, the connection is closed.
class ConnHandle {
public:
    ConnHandle(std::shared_ptr<ConnCore> c, std::shared_ptr<EndpointHandle> e)
        : core(std::move(c)), ep(std::move(e)) {}
    // The body runs before the members are destroyed, so the close is posted to the I/O thread
    // before the endpoint handle below can start a shutdown.
    ~ConnHandle();
    std::shared_ptr<ConnCore> core;
    // Keeps the endpoint running while a connection handle exists, even when the application has
    // dropped its own endpoint.
    std::shared_ptr<EndpointHandle> ep;
};

// The last owner of this handle shuts the endpoint down. The core's own destructor could not do
// it, because connections hold references to the core that only the shutdown releases.
class EndpointHandle {
public:
    explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
    ~EndpointHandle() { core->shutdown(); }
    std::shared_ptr<EndpointCore> core;
};

namespace {

// Callers let go of the endpoint's lock first, because a waiter's condition takes that lock.
void wake_core(const std::shared_ptr<WaitCore>& core) {
    std::unique_lock lock(core->mutex);
    core->wake_all(lock);
}

// Waits until `ready` (called with the endpoint lock held) holds or something changes.
template <class Ready>
Task<bool> wait_change(std::shared_ptr<WaitCore> core, std::mutex* mu, Ready ready) {
    // The condition takes the lock by itself, so a caller must have released it before awaiting.
    auto check = [mu, ready]() {
        std::lock_guard lock(*mu);
        return ready();
    };
    auto ex = co_await asio::this_coro::executor;
    auto [ec] = co_await vz::async::detail::wait_change(ex, core, check);
    // False means the wait was cancelled. True says only that something may have changed, which is
    // why callers loop and look at the state again under the lock.
    co_return !ec;
}

Error cancelled() { return make_error(Error::Kind::Cancelled, "operation cancelled"); }

// ---- ngtcp2 callbacks (called with the endpoint lock held) ----

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn;
}

ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

// The ID enters by_cid before the packet announcing it is sent, so the peer's first packet that
// uses it finds the connection. The copy in cids lets remove() find every key later.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* user_data) {
    auto* c = self(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->by_cid[key] = c->shared_from_this();
    c->cids.push_back(key);
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = self(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->by_cid.erase(key);
    std::erase(c->cids, key);
    return 0;
}

StreamCore* find_stream(ConnCore* c, int64_t id) {
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
}

void return_credit(ngtcp2_conn* conn, int64_t stream_id) {
    if (ngtcp2_is_bidi_stream(stream_id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

// Called for streams the peer opens. The stream goes into two maps: one for delivering its data,
// one for the application to accept it from.
int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    auto* c = self(user_data);
    auto s = std::make_shared<StreamCore>();
    s->id = stream_id;
    s->bidi = ngtcp2_is_bidi_stream(stream_id);
    s->local = false;
    c->streams[stream_id] = s;
    (s->bidi ? c->incoming_bidi : c->incoming_uni)[stream_id] = s;
    c->wake_needed = true;
    return 0;
}

// Copies the data into the stream's chunks. No flow-control credit is returned here: that happens
// when the application reads, so a stream nobody reads stops the peer at the window.
int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* user_data, void*) {
    auto* c = self(user_data);
    auto s = find_stream(c, stream_id);
    // Data that nobody will read is dropped, but its credit goes back at once. Without that, the
    // connection's window would shrink for the other streams.
    if (!s || s->recv_stopped) {
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    size_t left = datalen;
    while (left > 0) {
        if (s->rbuf.empty() || s->rbuf.back().len == s->rbuf.back().cap) {
            Chunk ch;
            ch.data = c->take_chunk();
            ch.cap = kChunk;
            s->rbuf.push_back(std::move(ch));
        }
        auto& last = s->rbuf.back();
        size_t n = std::min(left, last.cap - last.len);
        // With 100 bytes arriving and 40 free in the last chunk, the first pass copies 40 from
        // offset 0, and the second copies 60 from offset 40 into a new chunk.
        std::memcpy(last.data.get() + last.len, data + (datalen - left), n);
        last.len += n;
        left -= n;
    }
    s->rbuffered += datalen;
    // The end of the stream can arrive with no data at all; the loop above then does nothing.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c->wake_needed = true;
    return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset,
                                uint64_t datalen, void* user_data, void*) {
    auto* c = self(user_data);
    auto s = find_stream(c, stream_id);
    if (!s) return 0;
    // The maximum keeps the mark from moving backwards.
    s->acked = std::max(s->acked, offset + datalen);
    c->free_acked(*s);
    return 0;
}

// ngtcp2 forgets the stream after this call. The callback settles what readers and writers will
// see, releases the send buffer, and gives the peer its stream slot back or notes that it is owed.
int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                    void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) {
        auto s = it->second;
        s->closed = true;
        // A reader that has seen neither the end nor a reset would otherwise wait for data that
        // cannot come any more.
        if (!s->fin_received && !s->reset_received && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
            s->reset_received = true;
            s->reset_code = app_error_code;
        }
        if (!s->fin_sent) s->send_aborted = true;
        // Nothing more will be retransmitted: release the send buffer.
        c->unacked -= std::min(c->unacked, s->queued - std::min(s->queued, s->base));
        // The bytes from base to queued have just been taken off unacked. Moving base up to queued
        // keeps them from being subtracted again.
        s->chunks.clear();
        s->base = s->queued;
        s->send_idx = 0;
        s->send_off = 0;
        c->streams.erase(stream_id);
    }
    // Give the peer its stream credit back as its streams close, but only for streams the
    // application has taken: unaccepted streams keep their slot (and bound what a peer can
    // park here).
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
        // A stream still waiting to be accepted keeps its slot for now; take_incoming() returns it
        // when the application takes the stream.
        auto owed = [&] {
            auto& q = ngtcp2_is_bidi_stream(stream_id) ? c->incoming_bidi : c->incoming_uni;
            auto qi = q.find(stream_id);
            if (qi == q.end()) return false;
            qi->second->credit_owed = true;
            return true;
        };
        if (!owed()) return_credit(conn, stream_id);
    }
    c->wake_needed = true;
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                    void* user_data, void*) {
    auto* c = self(user_data);
    if (auto s = find_stream(c, stream_id)) {
        // Once the end has arrived all the data is here, so a later reset changes nothing for the
        // reader.
        if (!s->fin_received) {
            s->reset_received = true;
            s->reset_code = app_error_code;
        }
    }
    c->wake_needed = true;
    return 0;
}

// Writers then fail with the peer's code, and flush skips the stream, because send_aborted removes
// it from the send work.
int stream_stop_sending_cb(ngtcp2_conn*, int64_t stream_id, uint64_t app_error_code,
                           void* user_data, void*) {
    auto* c = self(user_data);
    if (auto s = find_stream(c, stream_id)) {
        s->stopped_by_peer = true;
        s->stop_code = app_error_code;
        s->send_aborted = true;
    }
    c->wake_needed = true;
    return 0;
}

// Wakes the coroutines in open_local_stream that wait for a free stream slot.
int extend_max_streams_cb(ngtcp2_conn*, uint64_t, void* user_data) {
    self(user_data)->wake_needed = true;
    return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) {
        // A blocked stream was dropped from the send queue, so it has to be put back as well as
        // unblocked.
        it->second->blocked = false;
        c->enqueue(it->second);
    }
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    auto* c = self(user_data);
    gnutls_datum_t proto{};
    // Without a negotiated protocol the name stays empty.
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
        c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    if (!c->is_server) {
        // The server must have picked one of our protocols.
        const auto& offered = c->ep->client ? c->ep->client->crypto->alpn() : std::vector<std::string>{};
        // Failing the callback makes the packet read fail, and fail() then closes the connection.
        // With no protocols offered, there is nothing to compare.
        if (!offered.empty() && std::find(offered.begin(), offered.end(), c->alpn) == offered.end())
            return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->state = ConnCore::State::Established;
    c->wake_needed = true;
    return 0;
}

// The roles differ in how the first packets are handled: the server reacts to a client's Initial,
// the client creates one and handles Retry. The other cryptographic callbacks come from ngtcp2's
// GnuTLS helper.
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stream_stop_sending_cb;
    cb.extend_max_local_streams_bidi = extend_max_streams_cb;
    cb.extend_max_local_streams_uni = extend_max_streams_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.handshake_completed = handshake_completed_cb;
    return cb;
}

void fill_settings(ngtcp2_settings& st, const TransportSettings& t, ngtcp2_tstamp ts) {
    ngtcp2_settings_default(&st);
    // Must come from the same clock as every later timestamp given to this connection.
    st.initial_ts = ts;
    st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    st.initial_rtt = t.initial_rtt_ms * NGTCP2_MILLISECONDS;
    st.max_tx_udp_payload_size = t.max_udp_payload;
    st.no_pmtud = t.pmtud ? 0 : 1;
    // These two are upper limits for ngtcp2's own growth of the receive windows. They equal the
    // initial windows set in fill_params, so the windows stay at that size.
    st.max_window = t.connection_receive_window;
    st.max_stream_window = t.stream_receive_window;
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = t.max_bidi_streams;
    p.initial_max_streams_uni = t.max_uni_streams;
    // Local and remote tell which side opened the stream. Both get the same window, so it does not
    // matter who opens one.
    p.initial_max_stream_data_bidi_local = t.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    p.initial_max_stream_data_uni = t.stream_receive_window;
    p.initial_max_data = t.connection_receive_window;
    // ngtcp2 counts in nanoseconds: 90,000 ms becomes 90,000,000,000.
    p.max_idle_timeout = t.idle_timeout_ms * NGTCP2_MILLISECONDS;
}

// The result points into the storage argument, which must therefore live as long as the address is
// in use.
void to_ngtcp2_addr(const UdpAddress& a, ngtcp2_addr& out, ngtcp2_sockaddr_union& storage) {
    std::memcpy(&storage, a.data(), a.size());
    out.addr = &storage.sa;
    out.addrlen = static_cast<ngtcp2_socklen>(a.size());
}

int set_alpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
    std::vector<gnutls_datum_t> d;
    for (auto& p : alpn)
        d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                     static_cast<unsigned>(p.size())});
    // An empty list counts as success and leaves the session without protocol negotiation.
    if (d.empty()) return 0;
    return gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
}

}  // namespace

// ---- ConnCore ----

ConnCore::~ConnCore() {
    // Either pointer may still be null when setting up the connection failed part-way.
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

// Releases whole chunks from the front. A chunk may go when it is fully acknowledged and the send
// cursor has passed it. With chunks of 65,536 and 34,464 bytes, both sent, and 70,000
// acknowledged, the first goes, base becomes 65,536 and send_idx drops from 1 to 0; the second
// ends at 100,000 and stays.
void ConnCore::free_acked(StreamCore& s) {
    size_t freed = 0;
    while (!s.chunks.empty() && s.base + s.chunks.front().len <= s.acked &&
           (s.send_idx > 0 || s.chunks.front().len <= s.send_off)) {
        auto len = s.chunks.front().len;
        s.base += len;
        freed += len;
        recycle(s.chunks.front());
        s.chunks.pop_front();
        if (s.send_idx > 0)
            --s.send_idx;
        else
            s.send_off = 0;
    }
    if (freed) {
        unacked -= std::min<uint64_t>(unacked, freed);
        // Writers may be waiting for room in the send window.
        wake_needed = true;
    }
}

// Tells ngtcp2 that n received bytes have been used up, which lets the peer send as many more. A
// closed stream needs no credit of its own, but the connection's share is still due.
void ConnCore::consume_credit(StreamCore& s, size_t n) {
    if (!conn || n == 0) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
}

void ConnCore::post_flush() {
    // One handler serves all requests made before it runs, so many small writes end in a single
    // flush.
    if (flush_posted.exchange(true)) return;
    // The queued handler should not keep the connection alive; if it is gone by then, there is
    // nothing to flush.
    std::weak_ptr<ConnCore> weak = weak_from_this();
    asio::post(ep->io, [weak]() {
        auto c = weak.lock();
        if (!c) return;
        // Cleared before the flush: work queued after this point posts a new handler and cannot be
        // missed.
        c->flush_posted = false;
        std::vector<std::shared_ptr<WaitCore>> wakes;
        {
            std::lock_guard lock(c->ep->mu);
            c->flush(now_ts());
            if (c->wake_needed) {
                c->wake_needed = false;
                wakes.push_back(c->events);
            }
            c->ep->arm_timer();
        }
        for (auto& w : wakes) wake_core(w);
    });
}

void ConnCore::send_batch(const uint8_t* data, size_t len, size_t seg) {
    ep->send_raw(remote, data, len, seg);
}

// Common end of every close. An existing reason is kept, so callers that want their own reason to
// win set close_info first, as fail() does. Emptying the send queue stops further stream data.
void ConnCore::set_closed(CloseInfo info, State st, ngtcp2_tstamp ts) {
    if (!close_info) close_info = std::move(info);
    state = st;
    // Closing and Draining last three probe timeouts, the span QUIC asks for, so late packets
    // still find the connection. on_timer ends the period.
    if (st != State::Closed) close_deadline = ts + 3 * ngtcp2_conn_get_pto(conn);
    wake_needed = true;
    send_queue.clear();
}

// Closes the connection after an ngtcp2 error. A TLS failure is reported to the peer as its alert,
// another error as the matching transport error. The peer is sent a closing packet unless the
// connection was dropped or went idle.
void ConnCore::fail(int liberr, ngtcp2_tstamp ts) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
        ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    std::string text = liberr == NGTCP2_ERR_CRYPTO
                           ? fmt::format("handshake failed: {}", describe_ccerr(ccerr))
                           : fmt::format("connection error: {}", ngtcp2_strerror(liberr));
    close_info = CloseInfo{CloseInfo::Origin::Failure, false, ccerr.error_code, "", text};
    // There is no one to inform in these cases, so no packet is built and the state goes straight
    // to Closed.
    if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE) {
        set_closed(*close_info, State::Closed, ts);
        return;
    }
    if (!txbuf) txbuf.reset(new uint8_t[kTxBuf]);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.get(),
                                                ngtcp2_conn_get_max_tx_udp_payload_size(conn),
                                                &ccerr, ts);
    // Writing may yield nothing; the connection still passes through Closing, just without a
    // packet to repeat.
    if (n > 0) {
        close_pkt.assign(txbuf.get(), txbuf.get() + n);
        send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size());
    }
    set_closed(*close_info, State::Closing, ts);
}

// Sends the application's code and reason to the peer. Whoever set close_requested must have
// filled close_info too, since it is read here without a test.
void ConnCore::enter_closing(ngtcp2_tstamp ts) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, close_code,
                                       reinterpret_cast<const uint8_t*>(close_reason.data()),
                                       close_reason.size());
    if (!txbuf) txbuf.reset(new uint8_t[kTxBuf]);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.get(),
                                                ngtcp2_conn_get_max_tx_udp_payload_size(conn),
                                                &ccerr, ts);
    if (n > 0) {
        close_pkt.assign(txbuf.get(), txbuf.get() + n);
        send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size());
        set_closed(*close_info, State::Closing, ts);
    } else {
        // Nothing can be sent (e.g. no keys yet): the connection just goes.
        set_closed(*close_info, State::Closed, ts);
    }
}

// Writes what ngtcp2 allows now, with the lock held on the I/O thread. Each round picks a stream,
// lets ngtcp2 put its data into the current packet, and gathers finished packets of equal size for
// one send call. The burst is bounded, and pacing decides when the next one follows.
void ConnCore::flush(ngtcp2_tstamp ts) {
    if (state == State::Closed || state == State::Draining) return;
    if (state == State::Closing) return;
    if (close_requested) {
        enter_closing(ts);
        return;
    }
    if (!txbuf) txbuf.reset(new uint8_t[kTxBuf]);
    // None of the callbacks in use reports new credit for the whole connection, so each flush
    // simply tries the blocked streams again.
    if (any_blocked) {
        any_blocked = false;
        for (auto& [id, s] : streams) {
            if (s->blocked) {
                s->blocked = false;
                enqueue(s);
            }
        }
    }

    const size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    // The burst is the smallest of several limits. With a payload of 1452 bytes, 65,000 / 1452
    // gives 44 packets and 96,000 / 1452 gives 66, so at most 44 go out, fewer if the send quantum
    // is smaller.
    size_t max_pkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn) / path_max);
    max_pkts = std::min<size_t>(max_pkts, 64);
    max_pkts = std::min<size_t>(max_pkts, std::max<size_t>(1, kMaxGsoBytes / max_payload));
    max_pkts = std::min<size_t>(max_pkts, kTxBuf / max_payload);

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint8_t* buf = txbuf.get();
    size_t off = 0, seg = 0, npkts = 0;
    size_t total_pkts = 0;
    ngtcp2_vec vecs[16];

    for (;;) {
        StreamCore* s = nullptr;
        while (!send_queue.empty()) {
            auto& f = send_queue.front();
            // Entries whose work has gone, through a reset, a block or a close, are removed here
            // as they come to the front.
            if (f->has_send_work() && !f->closed) {
                s = f.get();
                break;
            }
            f->in_send_queue = false;
            send_queue.pop_front();
        }
        size_t nvec = 0;
        // Lets ngtcp2 keep a packet open after one stream's data, so that the next round can add
        // data of another stream to it.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // With no stream chosen, the call still writes acknowledgements and control frames, and
        // completes a packet left open.
        int64_t sid = -1;
        if (s) {
            sid = s->id;
            size_t idx = s->send_idx, o = s->send_off;
            while (nvec < 16 && idx < s->chunks.size()) {
                auto& ch = s->chunks[idx];
                if (o < ch.len) vecs[nvec++] = {ch.data.get() + o, ch.len - o};
                ++idx;
                o = 0;
            }
            bool all = idx >= s->chunks.size();
            // The end may be marked only when the pieces reach the last chunk. With 20 chunks
            // waiting, the first 16 go without it; otherwise the stream would end too early.
            if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, max_payload, &ndatalen,
                                           flags, sid, nvec ? vecs : nullptr, nvec, ts);
        // Must come before the tests of n: ngtcp2 can take stream data and still return the
        // negative code that asks for more.
        if (s && ndatalen >= 0) {
            // Advance the stream's send cursor.
            size_t left = static_cast<size_t>(ndatalen);
            s->sent += left;
            while (left > 0) {
                auto& ch = s->chunks[s->send_idx];
                size_t take = std::min(left, ch.len - s->send_off);
                s->send_off += take;
                left -= take;
                // At the end of the last chunk the cursor stays put, because the next write may
                // append to that same chunk.
                if (s->send_off == ch.len && s->send_idx + 1 < s->chunks.size()) {
                    ++s->send_idx;
                    s->send_off = 0;
                }
            }
            // ngtcp2 may take less than was offered. The end has gone out only if every queued
            // byte went with it.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
            // Round robin between streams, packet by packet.
            if (!send_queue.empty() && send_queue.front().get() == s) {
                auto keep = std::move(send_queue.front());
                send_queue.pop_front();
                s->in_send_queue = false;
                // Puts the stream at the back of the queue if it still has work, and leaves it out
                // if not.
                enqueue(keep);
            }
        }
        if (n < 0) {
            // The packet has room left; the next round continues it at the same place in the
            // buffer.
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // The stream now has no send work, so the next round takes it off the queue and
                // tries another.
                s->blocked = true;
                any_blocked = true;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) s->send_aborted = true;
                continue;
            }
            // The packets gathered so far count as sent for ngtcp2, so they leave before the
            // closing packet.
            if (off > 0) send_batch(buf, off, seg);
            fail(static_cast<int>(n), ts);
            return;
        }
        // Nothing is left to send, or congestion control or pacing does not allow more now.
        if (n == 0) break;
        size_t len = static_cast<size_t>(n);
        if (npkts > 0 && len > seg) {
            // Segments of one send must not grow: send what we have, start anew.
            send_batch(buf, off, seg);
            // The new packet moves to the front of the buffer and starts a batch. After two
            // packets of 1200 bytes, one of 1452 is moved from offset 2400 to 0; the two areas can
            // overlap, hence memmove.
            std::memmove(buf, buf + off, len);
            off = 0;
            npkts = 0;
        }
        if (npkts == 0) seg = len;
        off += len;
        ++npkts;
        ++total_pkts;
        // Only the last segment of a batch may be shorter than the others, so a short packet ends
        // it.
        if (len < seg || npkts >= max_pkts || off + max_payload > kTxBuf) {
            send_batch(buf, off, seg);
            off = 0;
            npkts = 0;
        }
        // Work left over is not lost: the pacing time set below becomes part of the connection's
        // expiry, and the timer calls flush again.
        if (total_pkts >= max_pkts) break;
    }
    if (off > 0) send_batch(buf, off, seg);
    // Tells ngtcp2 when the burst left, from which it works out when the next may go.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// ---- EndpointCore ----

void EndpointCore::send_raw(const UdpAddress& to, const uint8_t* data, size_t len, size_t seg) {
    // With a drop probability set, the batch is taken apart so that each datagram is lost on its
    // own: 3000 bytes with segments of 1452 become 1452, 1452 and 96.
    double p = drop_p.load(std::memory_order_relaxed);
    if (p > 0) {
        std::uniform_real_distribution<double> dist(0, 1);
        for (size_t off = 0; off < len; off += seg) {
            size_t n = std::min(seg, len - off);
            if (dist(rng) < p) continue;
            udp::send(sock.native_handle(), to, data + off, n, n, false);
        }
        return;
    }
    auto ec = udp::send(sock.native_handle(), to, data, len, seg, gso);
    // A failed send is treated like a lost packet: QUIC's loss recovery sends the data again.
    if (ec) log::trace(kTarget, "send failed", {{"error", ec.message()}});
}

void EndpointCore::start() {
    thread = std::thread([this] {
        thread_id = std::this_thread::get_id();
        auto weak_rx = [this] {
            // Waits for readability only; the datagrams themselves are fetched in on_readable with
            // a batched receive.
            sock.async_wait(asio::socket_base::wait_read, [this](boost::system::error_code ec) {
                if (!ec && !stopping) on_readable();
            });
        };
        weak_rx();
        io.run();
        log::debug(kTarget, "endpoint I/O thread ended", {{"local_addr", to_string(local)}});
    });
}

// Handles up to eight batches in a row and then lets other handlers run, so that heavy traffic
// does not hold up timers and posted flushes.
void EndpointCore::on_readable() {
    if (!sock.is_open()) return;  // released (Endpoint::release_socket)
    std::vector<std::shared_ptr<ConnCore>> touched;
    std::vector<std::shared_ptr<WaitCore>> wakes;
    bool drained = false;
    for (int round = 0; round < 8 && !drained; ++round) {
        auto ec = rx.receive(sock.native_handle());
        size_t count = rx.count();
        if (ec) {
            log::warn(kTarget, "UDP receive failed", {{"error", ec.message()}});
            drained = true;
            break;
        }
        if (count == 0) {
            drained = true;
            break;
        }
        // Taken anew for each batch, after the system call, so application threads get their turn
        // between batches.
        std::lock_guard lock(mu);
        auto ts = now_ts();
        for (size_t i = 0; i < count; ++i) handle_datagram(rx.data(i), rx.size(i), rx.from(i), touched, ts);
        // Flushing after the whole batch lets one acknowledgement cover many packets, instead of
        // answering each one.
        for (auto& c : touched) {
            c->flush(ts);
            if (c->wake_needed) {
                c->wake_needed = false;
                wakes.push_back(c->events);
            }
            if (c->state == ConnCore::State::Closed) remove(c);
        }
        touched.clear();
        arm_timer();
    }
    for (auto& w : wakes) wake_core(w);
    if (stopping) return;
    if (drained) {
        sock.async_wait(asio::socket_base::wait_read, [this](boost::system::error_code ec) {
            if (!ec && !stopping) on_readable();
        });
    } else {
        // More datagrams may be waiting, so the handler queues itself behind those already posted
        // instead of waiting for the socket.
        asio::post(io, [this] {
            if (!stopping) on_readable();
        });
    }
}

// Finds or creates the connection for one datagram, feeds it to ngtcp2 and translates the result
// into a state change. Connections it reaches are added to touched, and the caller flushes and
// wakes them once the batch is through.
void EndpointCore::handle_datagram(const uint8_t* data, size_t len, const UdpAddress& from,
                                   std::vector<std::shared_ptr<ConnCore>>& touched,
                                   ngtcp2_tstamp ts) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    // The sender used an unsupported version. A server answers with the one it speaks; the two IDs
    // change places, since the reply goes back to their owner.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (!server || closed) return;
        uint8_t out[256];
        uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        uint8_t unused;
        random_bytes(&unused, 1);
        auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen,
                                                      vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) send_raw(from, out, static_cast<size_t>(n), static_cast<size_t>(n));
        return;
    }
    if (rv != 0) return;
    std::shared_ptr<ConnCore> c;
    bool fresh = false;
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
        c = it->second;
    } else {
        fresh = true;
        // Without a server setup, a packet with an unknown ID cannot start anything and is
        // ignored.
        if (!server || closed) return;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        // At the limit the packet is ignored without an answer. A client that repeats its first
        // packet gets in once the application has accepted others.
        if (incoming.size() >= kMaxIncoming) return;
        c = accept_initial(hd, from, ts);
        if (!c) return;
    }
    if (c->state == ConnCore::State::Closed || c->state == ConnCore::State::Draining) return;
    if (c->state == ConnCore::State::Closing) {
        // The peer may have missed the closing packet. It is repeated for the first four packets
        // that still arrive, and then silence follows.
        if (!c->close_pkt.empty() && c->close_resends++ < 4)
            send_raw(c->remote, c->close_pkt.data(), c->close_pkt.size(), c->close_pkt.size());
        return;
    }
    ngtcp2_path path;
    ngtcp2_sockaddr_union la, ra;
    to_ngtcp2_addr(local, path.local, la);
    to_ngtcp2_addr(from, path.remote, ra);
    path.user_data = nullptr;
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, ts);
    if (fresh && rv != 0 && rv != NGTCP2_ERR_CRYPTO) {
        // The first packet of an attempt was unusable (not a TLS refusal, which the peer is
        // told about): no connection attempt at all.
        std::erase(incoming, c);
        remove(c);
        return;
    }
    // Added even when the read failed, so that the caller also wakes the waiters of a failed
    // connection. A connection with several packets in the batch is listed once.
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    if (rv == 0) return;
    // The peer has closed. Its code and reason are copied out of ngtcp2 for the application, and
    // nothing more is sent.
    if (rv == NGTCP2_ERR_DRAINING) {
        const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(c->conn);
        CloseInfo info;
        info.origin = CloseInfo::Origin::Peer;
        info.application = e->type == NGTCP2_CCERR_TYPE_APPLICATION;
        info.code = e->error_code;
        info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
        info.message = fmt::format("closed by peer: {}", describe_ccerr(*e));
        c->set_closed(std::move(info), ConnCore::State::Draining, ts);
        return;
    }
    if (rv == NGTCP2_ERR_CLOSING) return;
    if (rv == NGTCP2_ERR_DROP_CONN) {
        c->set_closed(CloseInfo{CloseInfo::Origin::Failure, false, 0, "", "connection dropped"},
                      ConnCore::State::Closed, ts);
        return;
    }
    c->fail(rv, ts);
}

// Creates the server side of a connection from a client's first packet. Nothing is registered
// until the TLS setup has succeeded, so on an early return the half-built object frees itself.
std::shared_ptr<ConnCore> EndpointCore::accept_initial(const ngtcp2_pkt_hd& hd,
                                                       const UdpAddress& from, ngtcp2_tstamp ts) {
    auto c = std::make_shared<ConnCore>();
    c->ep = this;
    c->ep_keep = shared_from_this();
    c->is_server = true;
    // The two lowest bits of a stream ID give its opener and direction: the client's bidirectional
    // streams are 0, 4, 8 and its unidirectional ones 2, 6, 10.
    c->next_bidi_accept = 0;  // client-initiated streams
    c->next_uni_accept = 2;
    c->remote = from;
    c->local = local;
    c->settings = server->transport;

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    ngtcp2_path path;
    ngtcp2_sockaddr_union la, ra;
    to_ngtcp2_addr(local, path.local, la);
    to_ngtcp2_addr(from, path.remote, ra);
    path.user_data = nullptr;

    ngtcp2_settings st;
    fill_settings(st, c->settings, ts);
    ngtcp2_transport_params params;
    fill_params(params, c->settings);
    // The client compares this with the ID it first chose, as QUIC requires, so it must be the one
    // from its packet.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    params.stateless_reset_token_present = 1;

    auto cb = make_callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params,
                               nullptr, c.get()) != 0)
        return nullptr;
    const auto& crypto = *server->crypto;
    if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
        gnutls_priority_set(c->tls, crypto.priority()) != 0 ||
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, crypto.credentials()) != 0 ||
        set_alpn(c->tls, crypto.alpn(), crypto.alpn_mandatory() ? GNUTLS_ALPN_MANDATORY : 0) != 0)
        return nullptr;
    c->ref.get_conn = get_conn;
    c->ref.user_data = c.get();
    // Links the TLS session back to the connection; the helper callbacks find the ngtcp2 object
    // through it.
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    if (c->settings.keep_alive_ms > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn, c->settings.keep_alive_ms * NGTCP2_MILLISECONDS);

    // Two IDs lead here from the start: the one made above, and the one the client invented for
    // its first packets and uses until it has learned ours.
    for (const ngtcp2_cid* cid : {static_cast<const ngtcp2_cid*>(&scid), &hd.dcid}) {
        auto key = cid_key(cid->data, cid->datalen);
        by_cid[key] = c;
        c->cids.push_back(key);
    }
    conns.insert(c);
    incoming.push_back(c);
    // Wake acceptors once this batch is done.
    asio::post(io, [core = accept_events] { wake_core(core); });
    log::trace(kTarget, "incoming connection attempt", {{"remote_addr", to_string(from)}});
    return c;
}

// Takes the connection out of the endpoint's tables and so ends their shared ownership.
// Application handles may still hold it, and they find it in state Closed. The caller needs a
// reference of its own.
void EndpointCore::remove(const std::shared_ptr<ConnCore>& c) {
    for (auto& k : c->cids) {
        auto it = by_cid.find(k);
        // Erases a key only if it still leads to this connection.
        if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    c->state = ConnCore::State::Closed;
    conns.erase(c);
}

// Finds the earliest deadline over all connections and makes sure a handler runs by then. For a
// closing connection that is the end of its closing period, for others the expiry ngtcp2 reports.
void EndpointCore::arm_timer() {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns) {
        ngtcp2_tstamp t = (c->state == ConnCore::State::Closing || c->state == ConnCore::State::Draining)
                              ? c->close_deadline
                              : ngtcp2_conn_get_expiry(c->conn);
        next = std::min(next, t);
    }
    // Re-arm only when the deadline moves earlier: a timer that fires early finds nothing
    // expired and simply arms again (this keeps timerfd updates off the per-packet path).
    if (next >= timer_at) return;
    // A deadline that is (almost) due runs as the next handler: no timer update needed. This
    // is the common case under pacing at high rates.
    if (next <= now_ts() + 50 * NGTCP2_MICROSECONDS) {
        // One such handler is enough, however many times this is called before it runs.
        if (!soon_posted) {
            soon_posted = true;
            asio::post(io, [this] {
                soon_posted = false;
                if (!stopping) on_timer(false);
            });
        }
        return;
    }
    timer_at = next;
    // Changing the expiry cancels the earlier wait, and its handler returns on the error code.
    timer.expires_at(to_time_point(next));
    timer.async_wait([this](boost::system::error_code ec) {
        if (ec || stopping) return;
        on_timer(true);
    });
}

// Handles the deadlines that are due. When it was posted and not fired, an armed timer is still
// pending, so timer_at keeps its value.
void EndpointCore::on_timer(bool fired) {
    std::vector<std::shared_ptr<WaitCore>> wakes;
    {
        std::lock_guard lock(mu);
        if (fired) timer_at = UINT64_MAX;
        auto ts = now_ts();
        // A copy, because remove() erases from conns during the loop.
        std::vector<std::shared_ptr<ConnCore>> list(conns.begin(), conns.end());
        for (auto& c : list) {
            if (c->state == ConnCore::State::Closing || c->state == ConnCore::State::Draining) {
                if (ts >= c->close_deadline) {
                    c->state = ConnCore::State::Closed;
                    c->wake_needed = true;
                }
            } else if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
                // Lets ngtcp2 deal with loss detection and other timeouts; the flush below then
                // sends what it decided on, such as probes.
                int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
                if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                    c->set_closed(CloseInfo{CloseInfo::Origin::IdleTimeout, false, 0, "",
                                            "timed out"},
                                  ConnCore::State::Closed, ts);
                } else if (rv != 0) {
                    c->fail(rv, ts);
                } else {
                    c->flush(ts);
                }
            }
            if (c->wake_needed) {
                c->wake_needed = false;
                wakes.push_back(c->events);
            }
            if (c->state == ConnCore::State::Closed) remove(c);
        }
        arm_timer();
    }
    for (auto& w : wakes) wake_core(w);
}

// Closes everything and ends the I/O thread. The work is posted so that it runs on that thread
// after the flushes already queued; this function then waits for the thread to finish.
void EndpointCore::shutdown() {
    bool on_io_thread = std::this_thread::get_id() == thread_id;
    asio::post(io, [this] {
        std::vector<std::shared_ptr<WaitCore>> wakes{accept_events};
        {
            std::lock_guard lock(mu);
            closed = true;
            auto ts = now_ts();
            for (auto& c : conns) {
                if (c->state == ConnCore::State::Handshaking || c->state == ConnCore::State::Established) {
                    if (!c->close_requested) {
                        c->close_requested = true;
                        c->close_code = 0;
                        c->close_reason.clear();
                        c->close_info = CloseInfo{CloseInfo::Origin::Local, true, 0, "",
                                                  "connection closed locally"};
                    }
                    // The last chance to send: with close_requested set, flush writes the closing
                    // packet and nothing else.
                    c->flush(ts);
                }
                // There is no closing period here, since no thread will be left to keep it.
                c->state = ConnCore::State::Closed;
                wakes.push_back(c->events);
            }
            stopping = true;
        }
        for (auto& w : wakes) wake_core(w);
        // Handlers still queued do not run after this.
        io.stop();
    });
    if (on_io_thread) {
        // A thread cannot join itself, which would be the case when the last handle is dropped
        // inside a handler.
        thread.detach();
    } else if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard lock(mu);
    // Also breaks the circular ownership between the endpoint and its connections.
    by_cid.clear();
    incoming.clear();
    conns.clear();
}

// Dropping the last handle closes the connection with code 0 and does not wait: the closing packet
// leaves on the I/O thread. A connection that is already closing keeps its reason.
ConnHandle::~ConnHandle() {
    if (!core) return;
    std::lock_guard lock(core->ep->mu);
    if (!core->finished()) {
        core->close_requested = true;
        core->close_code = 0;
        core->close_reason.clear();
        core->close_info = CloseInfo{CloseInfo::Origin::Local, true, 0, "", "connection closed locally"};
        core->post_flush();
    }
}

}  // namespace detail

using detail::ConnCore;
using detail::EndpointCore;
using detail::StreamCore;
using detail::cancelled;
using detail::fill_params;
using detail::fill_settings;
using detail::make_callbacks;
using detail::set_alpn;
using detail::to_ngtcp2_addr;

namespace {

std::shared_ptr<ConnCore> core_of(const std::shared_ptr<detail::ConnHandle>& h) { return h->core; }

// Whether the peer's next stream in opening order has arrived (a stream whose first packet was
// lost shows up after later ones; it is still handed out first).
bool next_ready(const std::map<int64_t, std::shared_ptr<StreamCore>>& q, int64_t next) {
    // The map is sorted by ID. With 4 expected and only 8 here, the answer is no; once 4 arrives
    // it is the first key, and the answer is yes.
    return !q.empty() && q.begin()->first <= next;
}

// Hands an incoming stream to the application; with the lock held.
void take_incoming(ConnCore& c, StreamCore& s) {
    s.accepted = true;
    // The stream closed before it was accepted, so its slot goes back now. The flush carries the
    // new limit to the peer.
    if (s.credit_owed && !c.finished()) {
        s.credit_owed = false;
        detail::return_credit(c.conn, s.id);
        c.post_flush();
    }
}

// Checks the connection is usable for stream work; with the lock held.
std::optional<Error> conn_unusable(const ConnCore& c) {
    if (c.finished()) return c.closed_error();
    return std::nullopt;
}

}  // namespace

std::string to_string(const UdpAddress& addr) {
    // The brackets separate an IPv6 address, which contains colons itself, from the port.
    if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
    return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

// ---- Endpoint ----

Result<Endpoint> Endpoint::bind(const UdpAddress& addr, bool dual_stack,
                                std::optional<ClientSetup> client, std::optional<ServerSetup> server) {
    // Gives the socket a context to be opened in; adopt() moves the descriptor to the endpoint's
    // own one.
    asio::io_context scratch;
    asio::ip::udp::socket sock(scratch);
    boost::system::error_code ec;
    sock.open(addr.protocol(), ec);
    if (!ec && addr.address().is_v6()) {
        boost::system::error_code ignored;
        // Has to be set before the bind. A refusal is not an error: the endpoint then works with
        // IPv6 alone.
        sock.set_option(asio::ip::v6_only(!dual_stack), ignored);
        if (ignored) log::debug(kTarget, "dual-stack socket refused, staying IPv6-only", {{"error", ignored.message()}});
    }
    if (!ec) sock.bind(addr, ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    return adopt(std::move(sock), std::move(client), std::move(server));
}

// Turns a bound socket into a running endpoint. A socket that is not open fails at the address
// query, before anything has been taken from it.
Result<Endpoint> Endpoint::adopt(asio::ip::udp::socket socket, std::optional<ClientSetup> client,
                                 std::optional<ServerSetup> server) {
    auto core = std::make_shared<EndpointCore>();
    boost::system::error_code ec;
    UdpAddress local = socket.local_endpoint(ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    auto protocol = local.protocol();
    // An asio socket belongs to its context, so the raw descriptor is released there and assigned
    // to the endpoint's socket.
    auto fd = socket.release(ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    core->sock.assign(protocol, fd, ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    // The receive loop reads until nothing is left, and a blocking socket would stall the I/O
    // thread there.
    core->sock.non_blocking(true, ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    core->local = local;
    core->client = std::move(client);
    core->server = std::move(server);
    bool want_gso = (core->client && core->client->transport.gso) || (core->server && core->server->transport.gso);
    // Records whether segmented sending is really available, which may differ from what was asked
    // for.
    core->gso = udp::tune_socket(core->sock.native_handle(), want_gso);
    if (want_gso) udp::Receiver::enable_gro(core->sock.native_handle());
    // Comes last: from here on the I/O thread reads the fields filled in above.
    core->start();
    return Endpoint(std::make_shared<detail::EndpointHandle>(core));
}

// Needs no lock, because the address is set before the thread starts and does not change
// afterwards.
UdpAddress Endpoint::local_address() const { return h_->core->local; }

void Endpoint::set_default_client(ClientSetup setup) {
    std::lock_guard lock(h_->core->mu);
    h_->core->client = std::move(setup);
}

bool Endpoint::has_default_client() const {
    std::lock_guard lock(h_->core->mu);
    return h_->core->client.has_value();
}

void Endpoint::set_drop_probability_for_testing(double p) { h_->core->drop_p = p; }

bool Endpoint::is_closed() const {
    std::lock_guard lock(h_->core->mu);
    return h_->core->closed;
}

// Prepares a client connection and returns without waiting. The first packet leaves with the
// posted flush, and handshake() tells how it went. An early error return leaves nothing
// registered.
Result<Connection> Endpoint::connect(const UdpAddress& remote, std::string_view server_name) {
    auto* ep = h_->core.get();
    std::lock_guard lock(ep->mu);
    if (!ep->client) return std::unexpected(make_error(Error::Kind::Refused, "no default client configuration"));
    if (ep->closed) return std::unexpected(make_error(Error::Kind::Refused, "endpoint closing"));
    if (remote.port() == 0 || remote.address().is_unspecified())
        return std::unexpected(make_error(Error::Kind::Refused, "invalid remote address " + to_string(remote)));
    // An IPv6 socket may reach an IPv4 peer through a mapped address, which is formed below; an
    // IPv4 socket cannot reach an IPv6 peer.
    if (remote.protocol() != ep->local.protocol() &&
        !(ep->local.address().is_v6() && remote.address().is_v4()))
        return std::unexpected(make_error(Error::Kind::Refused, "invalid remote address: address family mismatch"));
    UdpAddress to = remote;
    if (ep->local.address().is_v6() && remote.address().is_v4())
        to = UdpAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());

    auto c = std::make_shared<ConnCore>();
    c->ep = ep;
    c->ep_keep = h_->core;
    c->next_bidi_accept = 1;  // server-initiated streams
    c->next_uni_accept = 3;
    c->remote = to;
    c->local = ep->local;
    c->settings = ep->client->transport;
    auto ts = now_ts();

    ngtcp2_cid scid, dcid;
    // A client picks both IDs: the first names itself, the second stands in for the server's until
    // the server has sent its own.
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    ngtcp2_path path;
    ngtcp2_sockaddr_union la, ra;
    to_ngtcp2_addr(ep->local, path.local, la);
    to_ngtcp2_addr(to, path.remote, ra);
    path.user_data = nullptr;
    ngtcp2_settings st;
    fill_settings(st, c->settings, ts);
    ngtcp2_transport_params params;
    fill_params(params, c->settings);
    auto cb = make_callbacks(false);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st,
                                    &params, nullptr, c.get());
    if (rv != 0) return std::unexpected(make_error(Error::Kind::Internal, ngtcp2_strerror(rv)));
    const auto& crypto = *ep->client->crypto;
    std::string name(server_name);
    if ((rv = gnutls_init(&c->tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) != 0 ||
        (rv = ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0 ||
        (rv = gnutls_priority_set(c->tls, crypto.priority())) != 0 ||
        (rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, crypto.credentials())) != 0 ||
        (rv = set_alpn(c->tls, crypto.alpn(), 0)) != 0 ||
        (rv = gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, name.data(), name.size())) != 0)
        return std::unexpected(make_error(Error::Kind::Internal, rv < 0 ? gnutls_strerror(rv) : "TLS session setup failed"));
    c->ref.get_conn = detail::get_conn;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    if (c->settings.keep_alive_ms > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn, c->settings.keep_alive_ms * NGTCP2_MILLISECONDS);

    // Only our own ID is registered, since the server's packets are addressed to it.
    auto key = cid_key(scid.data, scid.datalen);
    ep->by_cid[key] = c;
    c->cids.push_back(key);
    ep->conns.insert(c);
    c->post_flush();
    return Connection(std::make_shared<detail::ConnHandle>(c, h_));
}

// Takes connection attempts in order of arrival. A connection may be handed out before its
// handshake is complete, so callers still await handshake(). A closed endpoint and a cancelled
// wait both give an empty result.
Task<std::optional<Connection>> Endpoint::accept() {
    auto h = h_;
    auto* ep = h->core.get();
    for (;;) {
        {
            std::lock_guard lock(ep->mu);
            if (!ep->incoming.empty()) {
                auto c = ep->incoming.front();
                ep->incoming.pop_front();
                co_return Connection(std::make_shared<detail::ConnHandle>(c, h));
            }
            if (ep->closed) co_return std::nullopt;
        }
        auto ready = [ep] { return ep->closed || !ep->incoming.empty(); };
        bool ok = co_await detail::wait_change(ep->accept_events, &ep->mu, ready);
        if (!ok) co_return std::nullopt;
    }
}

// Closes every connection with the same code and refuses new ones. The I/O thread goes on running,
// so the closing packets can still be sent and repeated.
void Endpoint::close(uint64_t code, std::string_view reason) {
    auto* ep = h_->core.get();
    std::vector<std::shared_ptr<detail::WaitCore>> wakes{ep->accept_events};
    {
        std::lock_guard lock(ep->mu);
        ep->closed = true;
        for (auto& c : ep->conns) {
            if (c->finished()) continue;
            c->close_requested = true;
            c->close_code = code;
            c->close_reason = std::string(reason);
            c->close_info = CloseInfo{CloseInfo::Origin::Local, true, code, c->close_reason,
                                      "connection closed locally"};
            c->post_flush();
            wakes.push_back(c->events);
        }
        // Attempts nobody has accepted are closed above like the others; here they just leave the
        // queue.
        ep->incoming.clear();
    }
    for (auto& w : wakes) detail::wake_core(w);
}

Task<> Endpoint::release_socket() {
    auto core = h_->core;
    if (core->stopping) co_return;
    auto [tx, rx] = vz::async::make_oneshot<bool>();
    auto done = std::make_shared<vz::async::OneShotSender<bool>>(std::move(tx));
    // Runs after the flushes that close() posted, so the closing packets leave first.
    asio::post(core->io, [core, done] {
        // Runs on the I/O thread, so the socket is never closed in the middle of a receive or a
        // send there.
        boost::system::error_code ec;
        core->sock.close(ec);
        done->send(true);
    });
    (void)co_await rx.recv();  // a stopped I/O thread drops the handler: the socket is gone too
}

// ---- Connection ----

Task<Result<>> Connection::handshake() {
    auto c = core_of(h_);
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            // A close requested right after the handshake is reported as closed and not as
            // success.
            if (c->state == ConnCore::State::Established && !c->close_requested) co_return Result<>{};
            if (c->finished()) co_return std::unexpected(c->closed_error());
        }
        auto ready = [c] { return c->state != ConnCore::State::Handshaking || c->close_requested; };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

namespace {
// Opens a local stream, waiting while the peer's stream limit is used up.
Task<Result<std::shared_ptr<StreamCore>>> open_local_stream(std::shared_ptr<detail::ConnHandle> h,
                                                            bool bidi) {
    auto c = core_of(h);
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
            int64_t id = -1;
            // Starts as blocked, so a connection still in its handshake waits below in the same
            // way as one with no free slot.
            int rv = NGTCP2_ERR_STREAM_ID_BLOCKED;
            if (c->state == ConnCore::State::Established)
                rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamCore>();
                s->id = id;
                s->bidi = bidi;
                s->local = true;
                s->accepted = true;
                c->streams[id] = s;
                co_return s;
            }
            // Being out of slots leads to waiting; any other error ends the attempt.
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                co_return std::unexpected(make_error(Error::Kind::Internal, ngtcp2_strerror(rv)));
        }
        auto ready = [c, bidi] {
            // A finished connection ends the wait too; the next round then returns the reason.
            if (c->finished()) return true;
            if (c->state != ConnCore::State::Established) return false;
            return (bidi ? ngtcp2_conn_get_streams_bidi_left(c->conn)
                         : ngtcp2_conn_get_streams_uni_left(c->conn)) > 0;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}
}  // namespace

Task<Result<BidiStream>> Connection::open_bidi() {
    auto h = h_;
    auto s = co_await open_local_stream(h, true);
    if (!s) co_return std::unexpected(s.error());
    // Both halves share one stream object and each keeps the connection handle, so an open stream
    // keeps its connection alive.
    co_return BidiStream{SendStream(h, *s), RecvStream(h, *s)};
}

Task<Result<SendStream>> Connection::open_uni() {
    auto h = h_;
    auto s = co_await open_local_stream(h, false);
    if (!s) co_return std::unexpected(s.error());
    co_return SendStream(h, *s);
}

Task<Result<BidiStream>> Connection::accept_bidi() {
    auto h = h_;
    auto c = core_of(h);
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            // Looked at before the connection's state, so streams that arrived before a close can
            // still be accepted.
            if (next_ready(c->incoming_bidi, c->next_bidi_accept)) {
                auto s = c->incoming_bidi.begin()->second;
                c->incoming_bidi.erase(c->incoming_bidi.begin());
                // IDs of one kind are four apart, so after stream 4 the next to hand out is 8.
                c->next_bidi_accept = s->id + 4;
                take_incoming(*c, *s);
                co_return BidiStream{SendStream(h, s), RecvStream(h, s)};
            }
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c] { return c->finished() || next_ready(c->incoming_bidi, c->next_bidi_accept); };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

Task<Result<RecvStream>> Connection::accept_uni() {
    auto h = h_;
    auto c = core_of(h);
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            // The same order of tests as in accept_bidi, with the separate queue and counter for
            // one-way streams.
            if (next_ready(c->incoming_uni, c->next_uni_accept)) {
                auto s = c->incoming_uni.begin()->second;
                c->incoming_uni.erase(c->incoming_uni.begin());
                c->next_uni_accept = s->id + 4;
                take_incoming(*c, *s);
                co_return RecvStream(h, s);
            }
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c] { return c->finished() || next_ready(c->incoming_uni, c->next_uni_accept); };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

void Connection::close(uint64_t code, std::string_view reason) {
    auto c = core_of(h_);
    {
        std::lock_guard lock(c->ep->mu);
        // The first close counts; later calls change neither code nor reason.
        if (c->finished()) return;
        c->close_requested = true;
        c->close_code = code;
        c->close_reason = std::string(reason);
        c->close_info = CloseInfo{CloseInfo::Origin::Local, true, code, c->close_reason,
                                  "connection closed locally"};
        c->post_flush();
    }
    // Readers and writers can fail at once, because finished() is already true before the packet
    // is sent.
    detail::wake_core(c->events);
}

Task<CloseInfo> Connection::closed() {
    auto c = core_of(h_);
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            // A requested close is not enough here: the state must have moved on, which happens
            // when the I/O thread has dealt with the close.
            if (c->close_info && c->state != ConnCore::State::Handshaking &&
                c->state != ConnCore::State::Established)
                co_return *c->close_info;
        }
        auto ready = [c] {
            return c->state != ConnCore::State::Handshaking && c->state != ConnCore::State::Established;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        // There is no error in the return type, so a cancelled wait is reported as a local close
        // with its own text.
        if (!ok) co_return CloseInfo{CloseInfo::Origin::Local, true, 0, "", "operation cancelled"};
    }
}

std::optional<CloseInfo> Connection::close_info() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    if (!c->finished()) return std::nullopt;
    return c->close_info;
}

bool Connection::is_closed() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    return c->finished();
}

UdpAddress Connection::remote_address() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    UdpAddress r = c->remote;
    // Undoes the mapping made in connect(), so an IPv4 peer is shown with its IPv4 address on an
    // IPv6 socket too.
    if (r.address().is_v6() && r.address().to_v6().is_v4_mapped())
        r = UdpAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, r.address().to_v6()), r.port());
    return r;
}

UdpAddress Connection::local_address() const { return core_of(h_)->local; }

std::string Connection::alpn() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    return c->alpn;
}

std::vector<uint8_t> Connection::peer_certificate_der() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &n);
    // An empty result means that the peer presented no certificate. Otherwise the first one is the
    // peer's own.
    if (!certs || n == 0) return {};
    return std::vector<uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

std::optional<PeerTransportParams> Connection::peer_transport_params() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    // The peer's parameters arrive with the handshake, so there is nothing to report before it is
    // done.
    if (c->state == ConnCore::State::Handshaking || c->state == ConnCore::State::Closed) return std::nullopt;
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c->conn);
    if (!p) return std::nullopt;
    PeerTransportParams r;
    r.max_idle_timeout_ms = p->max_idle_timeout / NGTCP2_MILLISECONDS;
    r.initial_max_data = p->initial_max_data;
    r.initial_max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
    r.initial_max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
    r.initial_max_stream_data_uni = p->initial_max_stream_data_uni;
    r.initial_max_streams_bidi = p->initial_max_streams_bidi;
    r.initial_max_streams_uni = p->initial_max_streams_uni;
    r.max_udp_payload_size = p->max_udp_payload_size;
    r.active_connection_id_limit = p->active_connection_id_limit;
    r.ack_delay_exponent = p->ack_delay_exponent;
    r.max_ack_delay_ms = p->max_ack_delay / NGTCP2_MILLISECONDS;
    r.max_datagram_frame_size = p->max_datagram_frame_size;
    r.disable_active_migration = p->disable_active_migration != 0;
    return r;
}

ConnectionStats Connection::stats() const {
    auto c = core_of(h_);
    std::lock_guard lock(c->ep->mu);
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(c->conn, &info);
    ConnectionStats s;
    // The cast keeps fractions: 1,500,000 ns gives 1.5 ms.
    s.smoothed_rtt_ms = static_cast<double>(info.smoothed_rtt) / NGTCP2_MILLISECONDS;
    s.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
    s.bytes_in_flight = info.bytes_in_flight;
    s.cwnd = info.cwnd;
    return s;
}

// ---- SendStream ----

SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        // The stream held so far is finished before the new one is taken over, as if its handle
        // had been destroyed.
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

SendStream::~SendStream() { release(); }

int64_t SendStream::id() const { return s_ ? s_->id : -1; }

// Dropping a send handle ends the stream in an orderly way: queued data and the end mark still go
// out. A moved-from handle holds nothing and returns at once.
void SendStream::release() {
    if (!s_ || !c_) return;
    auto c = c_->core;
    {
        std::lock_guard lock(c->ep->mu);
        if (!c->finished() && !s_->fin_requested && !s_->send_aborted && !s_->closed) {
            s_->fin_requested = true;
            c->enqueue(s_);
            c->post_flush();
        }
    }
    s_.reset();
    c_.reset();
}

// Copies the data into chunks while the connection's send window has room and waits for
// acknowledgements when it is full. Returning means the data is queued, not that it has arrived;
// flushed() waits for that. The caller's bytes must stay valid until the task ends, since they are
// copied piece by piece.
Task<Result<>> SendStream::write(std::span<const uint8_t> data) {
    auto c = c_->core;
    auto s = s_;
    size_t off = 0;
    // The limit is shared by all streams of the connection, so one slow stream can make writers on
    // others wait.
    const uint64_t window = c->settings.send_window;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
            if (s->stopped_by_peer)
                co_return std::unexpected(make_error(Error::Kind::Stopped, fmt::format("stopped by peer: error code {}", s->stop_code), s->stop_code));
            if (s->send_aborted || s->closed)
                co_return std::unexpected(make_error(Error::Kind::Refused, "stream reset"));
            if (s->fin_requested)
                co_return std::unexpected(make_error(Error::Kind::Refused, "stream already finished"));
            // A stream's first bytes always go out, even with a full window: the peer accepts
            // streams in the order they were opened, and the data filling the window may belong
            // to later streams that it cannot take before it has seen this one.
            while (off < data.size() && (c->unacked < window || s->queued == 0)) {
                // Fill the last chunk's spare room, else start a new chunk.
                if (s->chunks.empty() || s->chunks.back().len == s->chunks.back().cap) {
                    detail::Chunk ch;
                    ch.data = c->take_chunk();
                    ch.cap = kChunk;
                    s->chunks.push_back(std::move(ch));
                }
                auto& last = s->chunks.back();
                // The window is tested before each piece and not for its exact size, so a piece of
                // up to 65,536 bytes may go past the limit.
                size_t n = std::min(data.size() - off, last.cap - last.len);
                std::memcpy(last.data.get() + last.len, data.data() + off, n);
                last.len += n;
                s->queued += n;
                c->unacked += n;
                off += n;
            }
            // Runs before a wait as well: without sending what is queued, no acknowledgement would
            // come to make room. An empty write also counts as done here.
            if (off > 0 || data.empty()) {
                c->enqueue(s);
                c->post_flush();
            }
            if (off == data.size()) co_return Result<>{};
        }
        auto ready = [c, s, window] {
            return c->finished() || s->send_aborted || c->unacked < window;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

// Marks the end behind the queued data without waiting for it to be sent. A second call succeeds
// and does nothing.
Result<> SendStream::finish() {
    auto c = c_->core;
    std::lock_guard lock(c->ep->mu);
    if (s_->fin_requested) return {};
    if (auto e = conn_unusable(*c)) return std::unexpected(*e);
    if (s_->send_aborted) return std::unexpected(make_error(Error::Kind::Refused, "stream reset"));
    s_->fin_requested = true;
    c->enqueue(s_);
    c->post_flush();
    return {};
}

// Gives up the data not yet delivered and tells the peer the code. The chunks are released when
// ngtcp2 reports the stream closed.
void SendStream::reset(uint64_t code) {
    auto c = c_->core;
    std::lock_guard lock(c->ep->mu);
    if (c->finished() || s_->send_aborted || s_->closed) return;
    s_->send_aborted = true;
    ngtcp2_conn_shutdown_stream_write(c->conn, 0, s_->id, code);
    c->post_flush();
}

Task<Result<>> SendStream::flushed() {
    auto c = c_->core;
    auto s = s_;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            // Tested before the connection's state, so data that was fully acknowledged counts as
            // flushed even if the connection closed afterwards.
            if (s->closed || (s->acked >= s->queued && (!s->fin_requested || s->fin_sent))) co_return Result<>{};
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
            if (s->send_aborted) co_return std::unexpected(make_error(Error::Kind::Refused, "stream reset"));
        }
        auto ready = [c, s] {
            return c->finished() || s->send_aborted || s->closed ||
                   (s->acked >= s->queued && (!s->fin_requested || s->fin_sent));
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

// ---- RecvStream ----

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

RecvStream::~RecvStream() { release(); }

int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

void RecvStream::release() {
    if (!s_ || !c_) return;
    // Dropping a receive handle tells the peer to stop with code 0, unless the stream has already
    // ended.
    stop(0);
    s_.reset();
    c_.reset();
}

// Discards what is buffered and asks the peer to send no more. Data that still arrives is dropped
// in recv_stream_data_cb, which looks at recv_stopped.
void RecvStream::stop(uint64_t code) {
    auto c = c_->core;
    std::lock_guard lock(c->ep->mu);
    if (s_->recv_stopped) return;
    s_->recv_stopped = true;
    size_t dropped = s_->rbuffered;
    for (auto& ch : s_->rbuf) c->recycle(ch);
    s_->rbuf.clear();
    s_->rpos = 0;
    s_->rbuffered = 0;
    if (c->finished() || s_->closed) return;
    if (!s_->fin_received && !s_->reset_received)
        ngtcp2_conn_shutdown_stream_read(c->conn, 0, s_->id, code);
    // The discarded bytes were never read, so their credit is returned here; the connection's
    // other streams need it.
    c->consume_credit(*s_, dropped);
    c->post_flush();
}

// Returns what is there, up to the size of the buffer, and waits only when nothing is buffered.
// Zero means the end of the stream, or an empty buffer from the caller.
Task<Result<size_t>> RecvStream::read_some(std::span<uint8_t> out) {
    auto c = c_->core;
    auto s = s_;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mu);
            // Buffered data comes before every error, so a reader gets all that arrived even after
            // the connection has closed.
            if (s->rbuffered > 0 && !out.empty()) {
                size_t n = 0;
                while (n < out.size() && !s->rbuf.empty()) {
                    auto& front = s->rbuf.front();
                    size_t take = std::min(out.size() - n, front.len - s->rpos);
                    std::memcpy(out.data() + n, front.data.get() + s->rpos, take);
                    n += take;
                    s->rpos += take;
                    if (s->rpos == front.len) {
                        // The last chunk still has room, and the receive callback will append to
                        // it. It stays in place with rpos at its end.
                        if (front.len < front.cap && s->rbuf.size() == 1) break;  // still filling
                        c->recycle(front);
                        s->rbuf.pop_front();
                        s->rpos = 0;
                    }
                }
                s->rbuffered -= n;
                // Reading is what reopens the window; the flush below carries the new limits to
                // the peer.
                c->consume_credit(*s, n);
                if (!c->finished()) c->post_flush();
                co_return n;
            }
            if (s->recv_stopped)
                co_return std::unexpected(make_error(Error::Kind::Refused, "stream stopped"));
            if (s->fin_received || out.empty()) co_return size_t{0};
            if (s->reset_received)
                co_return std::unexpected(make_error(Error::Kind::Reset, fmt::format("stream reset by peer: error code {}", s->reset_code), s->reset_code));
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c, s] {
            return c->finished() || s->rbuffered > 0 || s->fin_received || s->reset_received;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

// Repeats partial reads until the buffer is full. If 10 bytes are wanted and the stream ends after
// 6, the result is Finished and got holds 6. An empty buffer succeeds without reading.
Task<Result<>> RecvStream::read_exact(std::span<uint8_t> out, size_t* got) {
    size_t have = 0;
    if (got) *got = 0;
    while (have < out.size()) {
        auto rest = out.subspan(have);
        auto r = co_await read_some(rest);
        if (!r) co_return std::unexpected(r.error());
        if (*r == 0) co_return std::unexpected(make_error(Error::Kind::Finished, "stream finished early"));
        have += *r;
        if (got) *got = have;
    }
    co_return Result<>{};
}

Task<Result<std::vector<uint8_t>>> RecvStream::read_exact(size_t n) {
    // The whole size is allocated before the first byte arrives, so callers should pass a length
    // they have bounded.
    std::vector<uint8_t> buf(n);
    std::span<uint8_t> view(buf);
    auto r = co_await read_exact(view, nullptr);
    if (!r) co_return std::unexpected(r.error());
    co_return buf;
}

Task<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t limit) {
    std::vector<uint8_t> buf;
    uint8_t tmp[16384];
    for (;;) {
        std::span<uint8_t> view(tmp, sizeof tmp);
        auto r = co_await read_some(view);
        if (!r) co_return std::unexpected(r.error());
        if (*r == 0) co_return buf;
        // Exactly the limit is still accepted: with a limit of 10, 10 bytes pass and 11 fail. On
        // failure the bytes collected so far are discarded.
        if (buf.size() + *r > limit)
            co_return std::unexpected(make_error(Error::Kind::Refused, fmt::format("stream longer than {} bytes", limit)));
        buf.insert(buf.end(), tmp, tmp + *r);
    }
}

}  // namespace vz::network::quic
