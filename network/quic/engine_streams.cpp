/*
 * Gives the application's coroutines their view of a connection and its streams, on top of state
 * that is shared with the I/O thread and guarded by the endpoint lock `ep->mu`. A waiting
 * operation runs as a loop: check the state under the lock, release it, suspend in wait_change,
 * then check again, since a wake is only a hint. Writes copy data into the stream's chunks and put
 * the stream on the send queue, and a flush passes it on to ngtcp2; reads drain the receive buffer
 * and give flow-control credit back. Calls that change something ngtcp2 must send end with
 * post_flush or flush_here, or it would wait for some later flush.
 */
#include "base/lock.hpp"
#include "network/quic/engine_internal.hpp"

namespace vz::network::quic {

using namespace detail;

namespace {

std::shared_ptr<ConnCore> core_of(const std::shared_ptr<detail::ConnHandle>& h) {
    // Returns a counted reference, so the ConnCore outlives a coroutine's suspension even if the
    // handle it came from is gone by then.
    return h->core;
}

// Whether the peer's next stream in opening order has arrived (a stream whose first packet was
// lost shows up after later ones; it is still handed out first).
bool next_ready(const std::map<int64_t, std::shared_ptr<StreamCore>>& q, int64_t next) {
    // The map is sorted by stream ID, so its first entry decides. With `next` at 4 and only stream
    // 8 here, 8 <= 4 fails and the caller waits; once 4 arrives it becomes the first entry and is
    // ready. While `next` is still -1, no real ID passes.
    return !q.empty() && q.begin()->first <= next;
}

// Hands an incoming stream to the application; with the lock held.
void take_incoming(ConnCore& c, StreamCore& s) {
    s.accepted = true;
    // A stream that closed while it was still waiting kept its place in the peer's stream limit.
    // The place is given back here, once, and the flush lets the peer hear of it.
    if (s.credit_owed && !c.finished()) {
        s.credit_owed = false;
        detail::return_credit(c.conn, s.id);
        c.post_flush();
    }
}

// Checks the connection is usable for stream work; with the lock held.
std::optional<Error> conn_unusable(const ConnCore& c) {
    // True from the moment close() is called, before any closing packet has left. A connection
    // still in its handshake passes, so callers that need an established one check that
    // themselves.
    if (c.finished()) return c.closed_error();
    return std::nullopt;
}

// Why a write to an abandoned stream cannot go on: the peer gave the whole stream up (its reset,
// with its code), it asked us to stop sending, or we reset it. Nothing when it was not abandoned.
std::optional<Error> abandoned(const StreamCore& s) {
    // A reset of the peer's sending side alone is no reason to stop writing: the other direction
    // of a bidirectional stream may go on. Only together with a stop, an abort or the stream's end
    // does it explain the failure, and then it goes first because it carries a code.
    const bool stopped = s.stopped_by_peer || s.stop_seen;
    if ((s.send_aborted || s.closed || stopped) && s.reset_received)
        return make_error(Error::Kind::Reset,
                          fmt::format("stream reset by peer: error code {}", s.reset_code),
                          s.reset_code);
    if (stopped) return make_error(Error::Kind::Stopped, "stopped by peer");
    if (s.send_aborted || s.closed) return make_error(Error::Kind::Refused, "stream reset");
    return std::nullopt;
}

// Queues the head of `data` on the stream: what fits in its last chunk, else in a new one. The
// bytes queued; with the lock held.
size_t append_some(ConnCore& c, StreamCore& s, std::span<const uint8_t> data) {
    // Only the last chunk is ever filled; earlier ones stay as they are until acknowledged.
    // Callers loop until all is queued: 100000 bytes on an empty stream take one call of 65536 and
    // one of 34464.
    if (s.chunks.empty() || s.chunks.back().len == s.chunks.back().cap) {
        detail::Chunk ch;
        ch.data = c.take_chunk();
        ch.cap = kChunk;
        s.chunks.push_back(std::move(ch));
    }
    auto& last = s.chunks.back();
    const size_t n = std::min(data.size(), last.cap - last.len);
    std::memcpy(last.data.get() + last.len, data.data(), n);
    last.len += n;
    s.queued += n;
    // Counts across all streams of the connection, since the send window that writers compare it
    // with is the connection's, not the stream's.
    c.unacked += n;
    return n;
}

}  // namespace

// ---- Connection ----

Task<Result<>> Connection::handshake() {
    auto c = core_of(h_);
    for (;;) {
        {
            // Established alone is not enough: after a local close() the state stays as it was
            // until the close is processed, and the caller must get the error instead of a
            // success.
            vz::Lock lock(c->ep->mu);
            if (c->state == ConnCore::State::Established && !c->close_requested)
                co_return Result<>{};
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
            vz::Lock lock(c->ep->mu);
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
            int64_t id = -1;
            // Starting from "blocked" makes an unfinished handshake look like a used-up stream
            // limit, so both end in the same wait below and ngtcp2 is not asked before the
            // connection is established.
            int rv = NGTCP2_ERR_STREAM_ID_BLOCKED;
            if (c->state == ConnCore::State::Established)
                rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamCore>();
                s->id = id;
                s->bidi = bidi;
                s->local = true;
                // Set at once because a local stream never passes through the accept queues. It is
                // also entered in `streams` under the same lock that opened it, so no packet for
                // it can be handled before it can be found.
                s->accepted = true;
                c->streams[id] = s;
                co_return s;
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                co_return std::unexpected(make_error(Error::Kind::Internal, ngtcp2_strerror(rv)));
        }
        // Must agree with the attempt above: another task may take the free slot between this
        // check and the next round, in which case the loop simply waits again.
        auto ready = [c, bidi] {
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
    // The copy keeps the user's handle alive across the wait, so the connection is not closed for
    // want of handles while a stream is being opened, and the Connection object itself is not
    // touched after suspension.
    auto h = h_;
    auto s = co_await open_local_stream(h, true);
    if (!s) co_return std::unexpected(s.error());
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
            vz::Lock lock(c->ep->mu);
            // Looked at before the connection's own state, so streams that arrived before the
            // connection ended can still be accepted and their buffered data read.
            if (next_ready(c->incoming_bidi, c->next_bidi_accept)) {
                auto s = c->incoming_bidi.begin()->second;
                c->incoming_bidi.erase(c->incoming_bidi.begin());
                // IDs of one kind advance by four, because the two low bits tell who opened the
                // stream and whether it is bidirectional: after stream 1 the next one is 5.
                c->next_bidi_accept = s->id + 4;
                take_incoming(*c, *s);
                co_return BidiStream{SendStream(h, s), RecvStream(h, s)};
            }
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c] {
            return c->finished() || next_ready(c->incoming_bidi, c->next_bidi_accept);
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

Task<Result<RecvStream>> Connection::accept_uni() {
    auto h = h_;
    auto c = core_of(h);
    for (;;) {
        {
            vz::Lock lock(c->ep->mu);
            if (next_ready(c->incoming_uni, c->next_uni_accept)) {
                auto s = c->incoming_uni.begin()->second;
                c->incoming_uni.erase(c->incoming_uni.begin());
                c->next_uni_accept = s->id + 4;
                take_incoming(*c, *s);
                co_return RecvStream(h, s);
            }
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c] {
            return c->finished() || next_ready(c->incoming_uni, c->next_uni_accept);
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        if (!ok) co_return std::unexpected(cancelled());
    }
}

void Connection::close(uint64_t code, std::string_view reason) {
    auto c = core_of(h_);
    {
        vz::Lock lock(c->ep->mu);
        // The first close wins; a later call, or one after the peer's close, leaves the recorded
        // code and reason alone.
        if (c->finished()) return;
        c->close_requested = true;
        c->close_code = code;
        c->close_reason = std::string(reason);
        // Recorded here and not when the packet leaves, so that operations failing from now on
        // already report a local close.
        c->close_info = CloseInfo{CloseInfo::Origin::Local, true, code, c->close_reason,
                                  "connection closed locally"};
        c->post_flush();
    }
    // Wakes all waiters whatever their tag, since reads and writes end too. It comes after the
    // endpoint lock is released because the waiters' checks take that lock.
    detail::wake_core(c->events);
}

Task<CloseInfo> Connection::closed() {
    auto c = core_of(h_);
    for (;;) {
        {
            // `close_info` is set as soon as close() is called, so the state is tested as well:
            // the task ends when the connection has really left its active states, not when
            // closing was merely requested.
            vz::Lock lock(c->ep->mu);
            if (c->close_info && c->state != ConnCore::State::Handshaking &&
                c->state != ConnCore::State::Established)
                co_return *c->close_info;
        }
        auto ready = [c] {
            return c->state != ConnCore::State::Handshaking &&
                   c->state != ConnCore::State::Established;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready);
        // The return type has no room for an error, so a cancelled wait is told apart only by this
        // message; the connection may still be open.
        if (!ok) co_return CloseInfo{CloseInfo::Origin::Local, true, 0, "", "operation cancelled"};
    }
}

std::optional<CloseInfo> Connection::close_info() const {
    auto c = core_of(h_);
    vz::Lock lock(c->ep->mu);
    if (!c->finished()) return std::nullopt;
    return c->close_info;
}

bool Connection::is_closed() const {
    auto c = core_of(h_);
    vz::Lock lock(c->ep->mu);
    return c->finished();
}

UdpAddress Connection::remote_address() const {
    auto c = core_of(h_);
    vz::Lock lock(c->ep->mu);
    UdpAddress r = c->remote;
    // An IPv6 socket that also serves IPv4 reports such peers in IPv4-mapped form; callers get the
    // plain IPv4 address with the same port.
    if (r.address().is_v6() && r.address().to_v6().is_v4_mapped())
        r = UdpAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, r.address().to_v6()),
                       r.port());
    return r;
}

UdpAddress Connection::local_address() const {
    return core_of(h_)->local;
}

std::string Connection::alpn() const {
    auto c = core_of(h_);
    vz::Lock lock(c->ep->mu);
    return c->alpn;
}

std::vector<uint8_t> Connection::peer_certificate_der() const {
    auto c = core_of(h_);
    vz::Lock lock(c->ep->mu);
    unsigned n = 0;
    // The list belongs to the TLS session, so the certificate is copied out under the lock. The
    // first entry is the peer's own certificate; the result is empty when it sent none.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &n);
    if (!certs || n == 0) return {};
    return std::vector<uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

std::optional<PeerTransportParams> Connection::peer_transport_params() const {
    auto c = core_of(h_);
    vz::Lock lock(c->ep->mu);
    if (c->state == ConnCore::State::Handshaking || c->state == ConnCore::State::Closed)
        return std::nullopt;
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c->conn);
    if (!p) return std::nullopt;
    PeerTransportParams r;
    // ngtcp2 keeps durations in nanoseconds: 30000000000 becomes 30000 ms. The division drops
    // fractions, so a delay under one millisecond reads as 0.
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
    vz::Lock lock(c->ep->mu);
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(c->conn, &info);
    ConnectionStats s;
    s.smoothed_rtt_ms = static_cast<double>(info.smoothed_rtt) / NGTCP2_MILLISECONDS;
    s.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
    s.bytes_in_flight = info.bytes_in_flight;
    s.cwnd = info.cwnd;
    return s;
}

void Connection::set_keep_alive(std::chrono::milliseconds interval) {
    auto c = core_of(h_);
    {
        vz::Lock lock(c->ep->mu);
        if (c->finished() || c->state == ConnCore::State::Closed) return;
        // Zero or a negative interval falls back to the connection's configured value. If that is
        // 0 as well, UINT64_MAX turns keep-alive off.
        const uint64_t ms = interval.count() > 0 ? static_cast<uint64_t>(interval.count())
                                                 : c->settings.keep_alive_ms;
        ngtcp2_conn_set_keep_alive_timeout(c->conn, ms > 0 ? ms * NGTCP2_MILLISECONDS : UINT64_MAX);
        c->post_flush();  // the endpoint's timer learns the new deadline
    }
}

std::chrono::milliseconds Connection::silent_for() const {
    auto c = core_of(h_);
    ngtcp2_tstamp last = 0;
    {
        vz::Lock lock(c->ep->mu);
        last = c->last_received;
    }
    const ngtcp2_tstamp now = detail::now_ts();
    // The timestamps are unsigned, so without the comparison a `last` later than `now` would wrap
    // to an enormous silence.
    return std::chrono::milliseconds(now > last ? (now - last) / NGTCP2_MILLISECONDS : 0);
}

// ---- SendStream ----

SendStream& SendStream::operator=(SendStream&& o) noexcept {
    // Without this test, assigning a stream to itself would release it and so finish it.
    if (this != &o) {
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

SendStream::~SendStream() {
    release();
}

int64_t SendStream::id() const {
    return s_ ? s_->id : -1;
}

void SendStream::release() {
    if (!s_ || !c_) return;
    auto c = c_->core;
    {
        vz::Lock lock(c->ep->mu);
        // Dropping the handle ends the stream in good order: data already queued is still sent,
        // followed by the FIN. A stream already finished, reset or closed is left as it is.
        if (!c->finished() && !s_->fin_requested && !s_->send_aborted && !s_->closed) {
            s_->fin_requested = true;
            c->enqueue(s_);
            c->post_flush();
        }
    }
    s_.reset();
    c_.reset();
}

Task<Result<>> SendStream::write(std::span<const uint8_t> data) {
    auto c = c_->core;
    auto s = s_;
    size_t off = 0;
    const uint64_t window = c->settings.send_window;
    for (;;) {
        {
            vz::Lock lock(c->ep->mu);
            // Checked again after each wait, so a write can fail when part of `data` is already
            // queued. Those bytes stay queued, also after a cancellation; the result does not tell
            // how many there were.
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
            // A stream the peer gave up entirely (reset and stopped) tells its reason.
            if (auto e = abandoned(*s)) co_return std::unexpected(*e);
            if (s->fin_requested)
                co_return std::unexpected(
                    make_error(Error::Kind::Refused, "stream already finished"));
            // A stream's first bytes always go out, even with a full window: the peer accepts
            // streams in the order they were opened, and the data filling the window may belong
            // to later streams that it cannot take before it has seen this one.
            while (off < data.size() && (c->unacked < window || s->queued == 0))
                off += append_some(*c, *s, data.subspan(off));
            // Done before waiting for room as well: room comes from acknowledgements, and those
            // need the queued part to be sent. The window is tested before each chunk, so one step
            // may pass it by up to 64 KiB.
            if (off > 0 || data.empty()) {
                c->enqueue(s);
                c->post_flush();
            }
            if (off == data.size()) co_return Result<>{};
            // window_released() clears this flag and reports freed room only if it was set, so it
            // is set anew, under the lock, before each wait.
            c->window_waited = true;
        }
        auto ready = [c, s, window] {
            return c->finished() || s->send_aborted || s->stop_seen || c->unacked < window;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready, window_wait(s->id));
        if (!ok) co_return std::unexpected(cancelled());
    }
}

bool SendStream::try_write(std::initializer_list<std::span<const uint8_t>> parts) {
    auto c = c_->core;
    auto& s = *s_;
    size_t total = 0;
    for (auto p : parts) total += p.size();
    std::vector<ConnWake> wakes;
    {
        vz::Lock lock(c->ep->mu);
        if (conn_unusable(*c) || abandoned(s) || s.fin_requested) return false;
        // All or nothing, without the first-bytes exception of write(). With a window of 1000000
        // and 990000 unacknowledged, parts of 8 and 12000 bytes are refused and nothing is queued.
        // An empty write returns false too.
        if (total == 0 || c->unacked + total > c->settings.send_window) return false;
        // One hold of the lock covers all parts, so another task's write cannot land between them.
        for (auto p : parts)
            for (size_t off = 0; off < p.size();) off += append_some(*c, s, p.subspan(off));
        c->enqueue(s_);
        c->flush_here(wakes);
    }
    // Tasks are woken after the lock is released, as their checks need it.
    for (auto& w : wakes) wake_conn(w);
    return true;
}

Result<> SendStream::finish() {
    auto c = c_->core;
    vz::Lock lock(c->ep->mu);
    // Tested first, so finishing twice succeeds even if the connection has ended in between.
    if (s_->fin_requested) return {};
    if (auto e = conn_unusable(*c)) return std::unexpected(*e);
    if (s_->send_aborted) return std::unexpected(*abandoned(*s_));
    s_->fin_requested = true;
    c->enqueue(s_);
    c->post_flush();
    return {};
}

void SendStream::reset(uint64_t code) {
    auto c = c_->core;
    vz::Lock lock(c->ep->mu);
    // A stream whose finish was requested can still be reset until it closes; a second reset keeps
    // the first code.
    if (c->finished() || s_->send_aborted || s_->closed) return;
    s_->send_aborted = true;
    ngtcp2_conn_shutdown_stream_write(c->conn, 0, s_->id, code);
    // Another task's write or flushed() on the stream ends (the flush takes the wake).
    c->wake_stream(s_->id);
    c->post_flush();
}

Task<Result<>> SendStream::flushed() {
    auto c = c_->core;
    auto s = s_;
    for (;;) {
        {
            // A stream with nothing written passes at once, 0 >= 0. For a finished stream the FIN
            // must have been sent, but its own acknowledgement is not awaited here.
            vz::Lock lock(c->ep->mu);
            // Everything arrived; a stop or a reset of the peer that follows changes nothing.
            if (s->acked >= s->queued && (!s->fin_requested || s->fin_sent)) co_return Result<>{};
            // A stream closes once both directions have ended, also when the peer gave it up:
            // only one that was not abandoned closed because its data arrived.
            if (s->closed && !s->send_aborted) co_return Result<>{};
            if (s->send_aborted || s->stop_seen) co_return std::unexpected(*abandoned(*s));
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c, s] {
            return c->finished() || s->send_aborted || s->stop_seen || s->closed ||
                   (s->acked >= s->queued && (!s->fin_requested || s->fin_sent));
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready, stream_wait(s->id));
        if (!ok) co_return std::unexpected(cancelled());
    }
}

Task<Result<>> SendStream::peer_stopped() {
    if (!s_ || !c_) co_return std::unexpected(make_error(Error::Kind::Refused, "no stream"));
    auto c = c_->core;
    auto s = s_;
    for (;;) {
        {
            vz::Lock lock(c->ep->mu);
            // Success means the peer asked us to stop. A stream that ends normally does not
            // complete the wait, which then lasts until the connection ends or the task is
            // cancelled.
            if (s->stop_seen || s->stopped_by_peer) co_return Result<>{};
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c, s] { return c->finished() || s->stop_seen || s->stopped_by_peer; };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready, stream_wait(s->id));
        if (!ok) co_return std::unexpected(cancelled());
    }
}

Task<Result<>> SendStream::transmitted() {
    auto c = c_->core;
    auto s = s_;
    for (;;) {
        {
            vz::Lock lock(c->ep->mu);
            // Weaker than flushed(): with 5000 bytes queued, 5000 sent and 1200 acknowledged this
            // returns, while flushed() still waits. The FIN plays no part.
            if (s->closed || s->sent >= s->queued) co_return Result<>{};
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
            if (s->send_aborted)
                co_return std::unexpected(make_error(Error::Kind::Refused, "stream reset"));
            s->transmit_waited = true;
        }
        auto ready = [c, s] {
            return c->finished() || s->send_aborted || s->closed || s->sent >= s->queued;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready, stream_wait(s->id));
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

RecvStream::~RecvStream() {
    release();
}

int64_t RecvStream::id() const {
    return s_ ? s_->id : -1;
}

void RecvStream::release() {
    if (!s_ || !c_) return;
    // Unlike the sending side, dropping the reading handle abandons the stream: unread data is
    // thrown away and the peer is told to stop unless it has already ended.
    stop(0);
    s_.reset();
    c_.reset();
}

void RecvStream::stop(uint64_t code) {
    auto c = c_->core;
    vz::Lock lock(c->ep->mu);
    if (s_->recv_stopped) return;
    s_->recv_stopped = true;
    // Unread bytes still count against the peer's flow control. They are noted before the buffer
    // is cleared and credited below, or the window shared with other streams would stay smaller.
    size_t dropped = s_->rbuffered;
    for (auto& ch : s_->rbuf) c->recycle(ch);
    s_->rbuf.clear();
    s_->rpos = 0;
    s_->rbuffered = 0;
    // Another task's read on the stream ends (the flush takes the wake).
    c->wake_stream(s_->id);
    if (!c->finished() && !s_->closed) {
        // After a FIN or a reset the peer sends nothing more on the stream, so there is nothing to
        // ask it to stop.
        if (!s_->fin_received && !s_->reset_received)
            ngtcp2_conn_shutdown_stream_read(c->conn, 0, s_->id, code);
        c->consume_credit(*s_, dropped);
    }
    c->post_flush();
}

bool RecvStream::peer_finished() const {
    if (!s_ || !c_) return false;
    auto c = c_->core;
    vz::Lock lock(c->ep->mu);
    // Tells that the FIN arrived, not that the data before it has been read; read_some() may still
    // have bytes to give.
    return s_->fin_received;
}

std::optional<uint64_t> RecvStream::peer_reset_code() const {
    if (!s_ || !c_) return std::nullopt;
    auto c = c_->core;
    vz::Lock lock(c->ep->mu);
    if (!s_->reset_received) return std::nullopt;
    return s_->reset_code;
}

Task<Result<size_t>> RecvStream::read_some(std::span<uint8_t> out) {
    auto c = c_->core;
    auto s = s_;
    for (;;) {
        {
            vz::Lock lock(c->ep->mu);
            // Buffered data comes before any end or error, so what arrived ahead of a reset or a
            // lost connection is still delivered.
            if (s->rbuffered > 0 && !out.empty()) {
                size_t n = 0;
                while (n < out.size() && !s->rbuf.empty()) {
                    auto& front = s->rbuf.front();
                    // One read may span blocks: with 536 bytes left in a full front block and room
                    // for 1000, it takes 536, recycles the block and takes up to 464 from the
                    // next.
                    size_t take = std::min(out.size() - n, front.len - s->rpos);
                    std::memcpy(out.data() + n, front.data.get() + s->rpos, take);
                    n += take;
                    s->rpos += take;
                    if (s->rpos == front.len) {
                        // The last block stays while it has space left, with `rpos` at its end, so
                        // that later data can follow in it. The break is needed: another round
                        // would copy 0 bytes for ever.
                        if (front.len < front.cap && s->rbuf.size() == 1) break;  // still filling
                        c->recycle(front);
                        s->rbuf.pop_front();
                        s->rpos = 0;
                    }
                }
                s->rbuffered -= n;
                c->consume_credit(*s, n);
                if (!c->finished()) c->post_flush();
                co_return n;
            }
            if (s->recv_stopped)
                co_return std::unexpected(make_error(Error::Kind::Refused, "stream stopped"));
            // Zero means the end of the stream, unless `out` was empty. The FIN is tested before a
            // reset, so a stream received in full ends normally.
            if (s->fin_received || out.empty()) co_return size_t{0};
            if (s->reset_received)
                co_return std::unexpected(
                    make_error(Error::Kind::Reset,
                               fmt::format("stream reset by peer: error code {}", s->reset_code),
                               s->reset_code));
            if (auto e = conn_unusable(*c)) co_return std::unexpected(*e);
        }
        auto ready = [c, s] {
            return c->finished() || s->rbuffered > 0 || s->fin_received || s->reset_received ||
                   s->recv_stopped;
        };
        bool ok = co_await detail::wait_change(c->events, &c->ep->mu, ready, stream_wait(s->id));
        if (!ok) co_return std::unexpected(cancelled());
    }
}

Task<Result<>> RecvStream::read_exact(std::span<uint8_t> out, size_t* got) {
    size_t have = 0;
    // `got` is updated after each piece, so it also holds the right count when the read fails or
    // is cancelled midway.
    if (got) *got = 0;
    while (have < out.size()) {
        auto rest = out.subspan(have);
        auto r = co_await read_some(rest);
        if (!r) co_return std::unexpected(r.error());
        // `rest` is never empty inside the loop, so a zero can only mean that the stream ended too
        // soon. An empty `out` succeeds without touching the stream.
        if (*r == 0)
            co_return std::unexpected(make_error(Error::Kind::Finished, "stream finished early"));
        have += *r;
        if (got) *got = have;
    }
    co_return Result<>{};
}

Task<Result<std::vector<uint8_t>>> RecvStream::read_exact(size_t n) {
    std::vector<uint8_t> buf(n);
    std::span<uint8_t> view(buf);
    auto r = co_await read_exact(view, nullptr);
    // Bytes read before a failure are lost with `buf`; a caller that needs them uses the overload
    // with `got`.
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
        // Checked before appending, so `buf` never exceeds the limit. With a limit of 20000,
        // pieces of 16384 and 3616 bytes pass and one more byte fails; a stream of exactly the
        // limit succeeds.
        if (buf.size() + *r > limit)
            co_return std::unexpected(make_error(
                Error::Kind::Refused, fmt::format("stream longer than {} bytes", limit)));
        buf.insert(buf.end(), tmp, tmp + *r);
    }
}

}  // namespace vz::network::quic
