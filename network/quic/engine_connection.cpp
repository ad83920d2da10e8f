/*
 * Writes a connection's packets, releases send buffers as data is acknowledged, and takes the
 * connection through its closing states. flush is the centre: it takes streams in turn from
 * send_queue, lets ngtcp2 build packets in txbuf and sends them in runs of equal-sized datagrams.
 * Whatever ends the connection leads to set_closed, which records the reason and wakes everyone.
 * Wakes gathered along the way are collected by take_wake under the endpoint lock and delivered by
 * wake_conn, which takes another mutex, after that lock is released.
 */
#include "base/lock.hpp"
#include "network/quic/engine_internal.hpp"

namespace vz::network::quic::detail {

// ---- ConnCore ----

ConnCore::~ConnCore() {
    // Either may be null if setup ended early. The connection goes first, while the TLS session
    // its crypto callbacks work with still exists.
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

// Releases whole chunks from the front once they are acknowledged and the send cursor has passed
// them. base is the stream offset of the front chunk. With chunks of 100 and 50 bytes, base 0,
// acked 120 and the cursor in the second, the first goes and base becomes 100. The second ends at
// 150 and stays.
void ConnCore::free_acked(StreamCore& s) {
    size_t freed = 0;
    while (!s.chunks.empty() && s.base + s.chunks.front().len <= s.acked &&
           (s.send_idx > 0 || s.chunks.front().len <= s.send_off)) {
        auto len = s.chunks.front().len;
        s.base += len;
        freed += len;
        recycle(s.chunks.front());
        s.chunks.pop_front();
        // send_idx counts from the front, so it shifts with each removal. If the cursor was at the
        // end of the removed chunk itself, it restarts at 0 for the next one.
        if (s.send_idx > 0)
            --s.send_idx;
        else
            s.send_off = 0;
    }
    // Writers may be waiting for buffer space, on this stream or on the connection's total, so
    // both are told.
    if (freed) {
        unacked -= std::min<uint64_t>(unacked, freed);
        wake_stream(s.id);
        window_released();
    }
}

// Moves all pending wakes into one ConnWake and resets them, so each is delivered once. It appends
// nothing when there is nothing to tell.
void ConnCore::take_wake(std::vector<ConnWake>& out) {
    if (!wake_needed && !wake_everyone && !window_freed && stream_wakes.empty()) return;
    ConnWake w;
    w.core = events;
    w.everyone = wake_everyone;
    w.conn = wake_needed;
    w.window = window_freed;
    w.streams = std::move(stream_wakes);
    wake_needed = wake_everyone = window_freed = false;
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    stream_wakes.clear();
    out.push_back(std::move(w));
}

void wake_conn(const ConnWake& w) {
    vz::Lock lock(w.core->mutex);
    if (w.everyone) {
        w.core->wake_all(lock);
        return;
    }
    // A tag is either kConnWait or a stream's tag, possibly with the kWindowWait bit added. A
    // waiter with that bit wakes when the window was freed and also when its stream is named,
    // which is why the bit is masked off before the comparison.
    w.core->wake_tagged(lock, [&w](uint64_t tag) {
        if (tag == kConnWait) return w.conn;
        if ((tag & kWindowWait) && w.window) return true;
        const uint64_t stream = tag & ~kWindowWait;
        for (const int64_t id : w.streams)
            if (stream_wait(id) == stream) return true;
        return false;
    });
}

// Hands back credit for n received bytes. A closed stream has no window of its own left to extend,
// but its bytes still count against the connection's, so that part is returned in any case.
void ConnCore::consume_credit(StreamCore& s, size_t n) {
    if (!conn || n == 0) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
}

void ConnCore::post_flush() {
    // Many requests before the task runs become one flush.
    if (flush_posted.exchange(true)) return;
    // A weak reference, so a queued task does not keep a finished connection alive.
    std::weak_ptr<ConnCore> weak = weak_from_this();
    asio::post(ep->io, [weak]() {
        auto c = weak.lock();
        if (!c) return;
        // Cleared before the flush: a request made while it runs then posts another task instead
        // of being lost.
        c->flush_posted = false;
        std::vector<ConnWake> wakes;
        {
            vz::Lock lock(c->ep->mu);
            c->flush(now_ts());
            c->take_wake(wakes);
            c->ep->arm_timer();
        }
        for (auto& w : wakes) wake_conn(w);
    });
}

// Flushes in the calling thread, which holds the endpoint lock and must deliver the wakes after
// releasing it. The timer is not armed here. If the connection is due before the timer would fire,
// say at 200 with the timer at 500, a posted flush arms it on the io thread.
void ConnCore::flush_here(std::vector<ConnWake>& wakes) {
    flush(now_ts());
    take_wake(wakes);
    if (state == State::Closed) return;
    const ngtcp2_tstamp due = (state == State::Closing || state == State::Draining)
                                  ? close_deadline
                                  : ngtcp2_conn_get_expiry(conn);
    if (due < ep->timer_at) post_flush();
}

void ConnCore::send_batch(const uint8_t* data, size_t len, size_t seg) {
    ep->send_raw(remote, data, len, seg);
}

// Cuts a datagram into the QUIC packets it contains, without copying: the parts point into d. An
// Initial of 1200 bytes followed by a 40-byte short-header packet gives two parts. If a header
// cannot be followed to its end, the whole datagram comes back as a single part.
std::vector<std::span<const uint8_t>> split_coalesced(std::span<const uint8_t> d) {
    const std::vector<std::span<const uint8_t>> whole{d};
    std::vector<std::span<const uint8_t>> parts;
    auto varint = [&d](size_t& at, uint64_t& v) {
        if (at >= d.size()) return false;
        size_t n = size_t{1} << (d[at] >> 6);
        if (n > d.size() - at) return false;
        v = d[at] & 0x3f;
        for (size_t i = 1; i < n; ++i) v = (v << 8) | d[at + i];
        at += n;
        return true;
    };
    size_t off = 0;
    while (off < d.size()) {
        // A clear top bit marks a short header. It has no length field, so the packet runs to the
        // end of the datagram and is the last.
        if ((d[off] & 0x80) == 0) {
            parts.push_back(d.subspan(off));
            break;
        }
        const unsigned type = (d[off] >> 4) & 0x3;
        if (type == 3) return whole;  // Retry: no length field
        size_t at = off + 5;          // first byte, version
        // Destination and source connection ids, each a length byte followed by that many bytes.
        // If the second one runs past the end, the length reads below fail and the datagram stays
        // whole.
        for (int cid = 0; cid < 2; ++cid) {
            if (at >= d.size()) return whole;
            at += 1 + size_t{d[at]};
        }
        uint64_t v = 0;
        if (type == 0 && (!varint(at, v) || v > d.size() - at)) return whole;  // Initial: token
        at += type == 0 ? v : 0;
        // The length covers the packet number and payload, so adding it lands on the next packet's
        // first byte.
        if (!varint(at, v) || v > d.size() - at) return whole;
        at += v;
        parts.push_back(d.subspan(off, at - off));
        off = at;
    }
    return parts;
}

// Keeps copies, since txbuf may be reused and the same close can be sent again through
// resend_close. Each QUIC packet becomes a datagram of its own.
void ConnCore::send_close(const uint8_t* data, size_t len) {
    close_datagrams.clear();
    for (auto part : split_coalesced({data, len}))
        close_datagrams.emplace_back(part.begin(), part.end());
    resend_close();
}

void ConnCore::resend_close() {
    for (const auto& d : close_datagrams) send_batch(d.data(), d.size(), d.size());
}

// The first recorded reason is kept; callers that want theirs to count set close_info beforehand.
// Closing and Draining last three probe timeouts, so a PTO of 100 ms gives a deadline 300 ms from
// ts. A connection that goes straight to Closed needs no deadline.
void ConnCore::set_closed(CloseInfo info, State st, ngtcp2_tstamp ts) {
    if (!close_info) close_info = std::move(info);
    state = st;
    if (st != State::Closed) close_deadline = ts + 3 * ngtcp2_conn_get_pto(conn);
    wake_everyone = true;
    send_queue.clear();
}

// The peer has closed, so the state becomes Draining, in which flush sends nothing, not even a
// close of our own.
void ConnCore::peer_closed(ngtcp2_tstamp ts) {
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn);
    CloseInfo info;
    info.origin = CloseInfo::Origin::Peer;
    info.application = e->type == NGTCP2_CCERR_TYPE_APPLICATION;
    info.code = e->error_code;
    info.reason = close_reason_of(*e);
    info.message = fmt::format("closed by peer: {}", describe_ccerr(*e));
    set_closed(std::move(info), State::Draining, ts);
}

void ConnCore::fail(int liberr, ngtcp2_tstamp ts) {
    if (liberr == NGTCP2_ERR_DRAINING || ngtcp2_conn_in_draining_period(conn)) {
        // The library read the peer's close while doing something else (a packet it had kept
        // back until it had the keys for it is read on the next write): the peer ended it.
        peer_closed(ts);
        return;
    }
    // A TLS failure is reported to the peer by its alert; other library errors are mapped to a
    // transport error code.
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
    // In these two cases the peer gets no close packet: the connection ends at once, without a
    // closing period.
    if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE) {
        set_closed(*close_info, State::Closed, ts);
        return;
    }
    send_connection_close(ccerr, ts);
}

// Carries out a close the application asked for. close_info must be filled before close_requested
// is set, because send_connection_close reads it.
void ConnCore::enter_closing(ngtcp2_tstamp ts) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, close_code,
                                       reinterpret_cast<const uint8_t*>(close_reason.data()),
                                       close_reason.size());
    send_connection_close(ccerr, ts);
}

// Turns the connection away with a transport error rather than an application one, so application
// is false in the recorded reason.
void ConnCore::refuse(ngtcp2_tstamp ts) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    close_info = CloseInfo{CloseInfo::Origin::Local, false, NGTCP2_CONNECTION_REFUSED, "",
                           "connection refused: too many connection attempts waiting"};
    send_connection_close(ccerr, ts);
}

// Callers must have set close_info, which is dereferenced on both paths. The packet is written at
// the start of txbuf and overwrites what is there.
void ConnCore::send_connection_close(const ngtcp2_ccerr& ccerr, ngtcp2_tstamp ts) {
    if (!txbuf) txbuf.reset(new uint8_t[kTxBuf]);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.get(),
                                                ngtcp2_conn_get_max_tx_udp_payload_size(conn),
                                                &ccerr, ts);
    if (n > 0) {
        send_close(txbuf.get(), static_cast<size_t>(n));
        set_closed(*close_info, State::Closing, ts);
    } else {
        // Nothing can be sent (e.g. no keys yet): the connection just goes.
        set_closed(*close_info, State::Closed, ts);
    }
}

// Sends what the congestion window, pacing and the burst limit allow, and leaves the rest queued
// for a later flush. The caller holds the endpoint lock and takes the wakes afterwards.
void ConnCore::flush(ngtcp2_tstamp ts) {
    if (state == State::Closed || state == State::Draining) return;
    if (state == State::Closing) return;
    // A requested close goes first: data still queued is not sent any more.
    if (close_requested) {
        enter_closing(ts);
        return;
    }
    if (!txbuf) txbuf.reset(new uint8_t[kTxBuf]);
    if (any_blocked) {
        // Cleared before the streams are tried again, because the loop below sets it anew for
        // those that are still blocked.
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
    // The burst limit starts from what ngtcp2 suggests: a quantum of 12000 with 1200-byte packets
    // allows 10. The outer max keeps it at one packet when the quantum is smaller than a packet.
    // The next lines lower it to what one segmented send and the buffer can hold.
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

    // Each pass makes one write call, which may add a stream's data to an unfinished packet or
    // complete one. off moves only when a packet is complete.
    for (;;) {
        StreamCore* s = nullptr;
        while (!send_queue.empty()) {
            auto& f = send_queue.front();
            if (f->has_send_work() && !f->closed) {
                s = f.get();
                break;
            }
            // A stream that leaves the queue must have its flag cleared, so that it can be queued
            // again later.
            f->in_send_queue = false;
            send_queue.pop_front();
        }
        size_t nvec = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // With no stream to send, -1 still lets ngtcp2 write acknowledgements, handshake data and
        // the like, and finish a packet begun in an earlier pass.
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
            // FIN may be offered only if every remaining chunk is in vecs. With 20 chunks left,
            // the first 16 go without it, or the stream would end too early.
            bool all = idx >= s->chunks.size();
            if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, max_payload, &ndatalen,
                                           flags, sid, nvec ? vecs : nullptr, nvec, ts);
        // -1 means no stream frame was written. 0 is valid and happens when only a FIN goes out,
        // so the test includes it.
        if (s && ndatalen >= 0) {
            // Advance the stream's send cursor.
            size_t left = static_cast<size_t>(ndatalen);
            s->sent += left;
            while (left > 0) {
                auto& ch = s->chunks[s->send_idx];
                size_t take = std::min(left, ch.len - s->send_off);
                s->send_off += take;
                left -= take;
                // After the last chunk the cursor stays at its end instead of moving past it. The
                // index remains valid, and free_acked recognises a fully sent front chunk by
                // send_off having reached its length.
                if (s->send_off == ch.len && s->send_idx + 1 < s->chunks.size()) {
                    ++s->send_idx;
                    s->send_off = 0;
                }
            }
            // The library may have taken only part of the data, in which case the FIN was not
            // written. Only sent reaching queued proves it.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
            if (s->transmit_waited && s->sent >= s->queued) {
                s->transmit_waited = false;
                wake_stream(s->id);
            }
            // Round robin between streams, packet by packet.
            if (!send_queue.empty() && send_queue.front().get() == s) {
                auto keep = std::move(send_queue.front());
                send_queue.pop_front();
                s->in_send_queue = false;
                enqueue(keep);
            }
        }
        if (n < 0) {
            // The packet still has room: go round again with the same buffer position, so that
            // another stream can share it.
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // The stream stays in the queue. has_send_work must be false for a blocked or
                // aborted stream, or this loop would pick it again without end.
                s->blocked = true;
                any_blocked = true;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) {
                    // A stream we reset has no send work, so this is the peer's STOP_SENDING
                    // (the library tells neither when it came nor its code). Blocked streams
                    // are tried at every flush, so a writer that waits for flow control or
                    // acknowledgements learns of it too.
                    if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->send_aborted)
                        s->stopped_by_peer = true;
                    s->send_aborted = true;
                    wake_stream(s->id);
                }
                continue;
            }
            // Packets already built must go out first, since fail writes the close packet over the
            // start of the same buffer.
            if (off > 0) send_batch(buf, off, seg);
            fail(static_cast<int>(n), ts);
            return;
        }
        // Nothing more to write, or congestion control and pacing do not allow it now.
        if (n == 0) break;
        size_t len = static_cast<size_t>(n);
        if (npkts > 0 && len > seg) {
            // Segments of one send must not grow: send what we have, start anew.
            send_batch(buf, off, seg);
            // After 1200-byte packets, one of 1350 starts a new run at the front of the buffer,
            // with seg 1350. The two areas can overlap, hence memmove.
            std::memmove(buf, buf + off, len);
            off = 0;
            npkts = 0;
        }
        if (npkts == 0) seg = len;
        off += len;
        ++npkts;
        ++total_pkts;
        // Only the last segment of a send may be shorter, so a short packet ends the run: 1200,
        // 1200 and 300 go out as 2700 bytes with seg 1200. A run also ends when another full
        // packet might not fit in the buffer.
        if (len < seg || npkts >= max_pkts || off + max_payload > kTxBuf) {
            send_batch(buf, off, seg);
            off = 0;
            npkts = 0;
        }
        if (total_pkts >= max_pkts) break;
    }
    if (off > 0) send_batch(buf, off, seg);
    // Tells the pacer that a burst was sent at ts. The expiry read by flush_here then reflects
    // when the next one may go.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

}  // namespace vz::network::quic::detail
