/*
 * Turns events that ngtcp2 reports while it reads or writes packets into changes of ConnCore and
 * StreamCore state, and builds the callback table, settings and transport parameters a connection
 * starts with. The callbacks do not wake waiting threads themselves: they set wake flags or record
 * stream ids on the ConnCore, which are collected afterwards. Streams live in c->streams, and
 * those the peer opened also sit in an incoming map until the application takes them. Beside this
 * runs a second reading of each decrypted payload, which finds STOP_SENDING frames: decrypt_cb
 * collects their ids while a PacketWatch is alive, and its destructor acts on them.
 */
#include "network/quic/engine_internal.hpp"

namespace vz::network::quic::detail {

// ---- ngtcp2 callbacks (called with the endpoint lock held) ----

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    // The ref's user_data must be a ConnCore, since the cast is unchecked. conn is read at each
    // call, so the ref itself need not change when conn is set.
    return static_cast<ConnCore*>(ref->user_data)->conn;
}

namespace {

ConnCore* self(void* user_data) {
    return static_cast<ConnCore*>(user_data);
}

// The connection whose packet this thread is reading (see PacketWatch).
thread_local ConnCore* reading = nullptr;

// One variable-length integer; false at the end of the payload.
bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
    // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. For 0x41 0x02 the
    // prefix 01 makes n 2, v starts as 1, and (1 << 8) | 2 gives 258. On failure p has not moved.
    if (p >= end) return false;
    const size_t n = size_t{1} << (*p >> 6);
    if (static_cast<size_t>(end - p) < n) return false;
    v = *p & 0x3f;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
    p += n;
    return true;
}

// Steps over count integers whose values do not matter. A failure part way leaves p after the ones
// already read, so callers give up on the payload.
bool varints(const uint8_t*& p, const uint8_t* end, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i)
        if (!varint(p, end, v)) return false;
    return true;
}

// Compares n with what is left rather than forming p + n first, because n can be as large as a
// 62-bit integer read from the packet.
bool skip(const uint8_t*& p, const uint8_t* end, uint64_t n) {
    if (static_cast<uint64_t>(end - p) < n) return false;
    p += n;
    return true;
}

// A length-prefixed field.
bool skip_sized(const uint8_t*& p, const uint8_t* end) {
    uint64_t n = 0;
    return varint(p, end, n) && skip(p, end, n);
}

// Decrypts through the library's own helper, then looks into the plaintext before ngtcp2 handles
// its frames. The plaintext is shorter than the ciphertext by the AEAD tag (max_overhead): 1200
// bytes with a 16-byte tag leave 1184 to scan. A packet that failed to decrypt is not scanned, and
// neither is one read with no PacketWatch on this thread. The scan has no influence on the result
// returned.
int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
               size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen) {
    const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                            noncelen, aad, aadlen);
    if (rv == 0 && reading && ciphertextlen >= aead->max_overhead)
        scan_stop_sending(std::span<const uint8_t>(dest, ciphertextlen - aead->max_overhead),
                          reading->peer_stops);
    return rv;
}

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
    random_bytes(dest, destlen);
}

// Makes a new id under which the peer may address this connection. The endpoint's by_cid finds the
// connection by it, and c->cids lists the same keys from the connection's side, so the two must
// change together. The token comes first: if it fails, nothing has been registered.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* user_data) {
    auto* c = self(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (!c->ep->reset_token(*cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->by_cid[key] = c->shared_from_this();
    c->cids.push_back(key);
    return 0;
}

// The reverse of get_new_connection_id_cb: a retired id must leave both by_cid and c->cids.
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = self(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->by_cid.erase(key);
    std::erase(c->cids, key);
    return 0;
}

}  // namespace

// The pointer is borrowed from the shared_ptr in the map, so it must not be kept past the stream's
// removal in stream_close_cb without a reference of its own.
StreamCore* find_stream(ConnCore* c, int64_t id) {
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
}

// Lets the peer open one more stream of the same kind as stream_id. Call it once for each finished
// peer stream, or the limit drifts from the configured number.
void return_credit(ngtcp2_conn* conn, int64_t stream_id) {
    if (ngtcp2_is_bidi_stream(stream_id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

namespace {

// Both maps hold the same object. That is how stream_close_cb can leave a note (credit_owed) on a
// stream that is already gone from c->streams but was not accepted yet.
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

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* user_data, void*) {
    auto* c = self(user_data);
    auto s = find_stream(c, stream_id);
    // Nobody will read these bytes, so their flow control credit goes back at once. Without that,
    // discarded data would use up the connection's window and stall its other streams.
    if (!s || s->recv_stopped) {
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    size_t left = datalen;
    // Fills the free end of the last chunk before taking a new one. With 100 bytes free and 250
    // arriving, 100 go into the old chunk and the other 150 into fresh ones. No window is extended
    // on this path: buffered bytes keep their credit until it is handed back through
    // consume_credit.
    while (left > 0) {
        if (s->rbuf.empty() || s->rbuf.back().len == s->rbuf.back().cap) {
            Chunk ch;
            ch.data = c->take_chunk();
            ch.cap = kChunk;
            s->rbuf.push_back(std::move(ch));
        }
        auto& last = s->rbuf.back();
        size_t n = std::min(left, last.cap - last.len);
        std::memcpy(last.data.get() + last.len, data + (datalen - left), n);
        last.len += n;
        left -= n;
    }
    s->rbuffered += datalen;
    // A FIN may come with no data at all. The loop above then does nothing, but the reader still
    // has to be woken to see the end.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c->wake_stream(stream_id);
    return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                void* user_data, void*) {
    auto* c = self(user_data);
    auto s = find_stream(c, stream_id);
    if (!s) return 0;
    // acked is the end offset of acknowledged data and never moves back. free_acked compares it
    // with chunk ends, so a partly acknowledged chunk stays.
    s->acked = std::max(s->acked, offset + datalen);
    c->free_acked(*s);
    return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                    void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) {
        // This copy keeps the stream alive after it is erased from the map below.
        auto s = it->second;
        s->closed = true;
        // A close with an error code counts as a reset only if the reader has seen neither a FIN
        // nor a reset, so a complete stream stays complete and an earlier reset code is kept.
        if (!s->fin_received && !s->reset_received &&
            (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
            s->reset_received = true;
            s->reset_code = app_error_code;
        }
        // Closed before our FIN went out: writers must learn that the rest will not be sent.
        if (!s->fin_sent) s->send_aborted = true;
        // Nothing more will be retransmitted: release the send buffer.
        c->unacked -= std::min(c->unacked, s->queued - std::min(s->queued, s->base));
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
        // Being still in the incoming map means the application has not taken the stream. The debt
        // is then recorded on the stream and true is returned, so that no credit is given here.
        auto owed = [&] {
            auto& q = ngtcp2_is_bidi_stream(stream_id) ? c->incoming_bidi : c->incoming_uni;
            auto qi = q.find(stream_id);
            if (qi == q.end()) return false;
            qi->second->credit_owed = true;
            return true;
        };
        if (!owed()) return_credit(conn, stream_id);
    }
    c->wake_stream(stream_id);
    c->window_released();
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                    void* user_data, void*) {
    auto* c = self(user_data);
    if (auto s = find_stream(c, stream_id)) {
        // Once the FIN has arrived the end of the data is known, and a late reset must not turn it
        // into an error.
        if (!s->fin_received) {
            s->reset_received = true;
            s->reset_code = app_error_code;
        }
    }
    c->wake_stream(stream_id);
    return 0;
}

// Called when this side stops reading a stream (RecvStream::stop), not when the peer asks us to
// stop sending: the library reports that only by refusing the stream's next write (see
// ConnCore::flush).
int stream_stop_sending_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    self(user_data)->wake_stream(stream_id);
    return 0;
}

// Serves both stream kinds. Threads waiting to open a stream are woken as connection waiters and
// have to check for themselves whether their kind now has room.
int extend_max_streams_cb(ngtcp2_conn*, uint64_t, void* user_data) {
    self(user_data)->wake_needed = true;
    return 0;
}

// The peer raised this stream's limit, so it goes back in the send queue. Nothing is written here:
// the next flush picks it up.
int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) {
        it->second->blocked = false;
        c->enqueue(it->second);
    }
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    auto* c = self(user_data);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
        c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    if (!c->is_server) {
        // The server must have picked one of our protocols.
        const auto& offered =
            c->ep->client ? c->ep->client->crypto->alpn() : std::vector<std::string>{};
        // A client that offered protocols fails the handshake if the selected one is not among
        // them. With an empty offer there is nothing to check. This comes before the state
        // changes, so a refused connection is never marked Established.
        if (!offered.empty() && std::find(offered.begin(), offered.end(), c->alpn) == offered.end())
            return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->state = ConnCore::State::Established;
    c->wake_needed = true;
    return 0;
}

}  // namespace

// Frames carry no common length, so each must be stepped over exactly to find the next. The
// payload 01 05 04 00 is a PING, then STOP_SENDING for stream 4 with code 0, and appends 4 to out.
// The scan ends quietly at a truncated or unknown frame and keeps the ids found so far.
void scan_stop_sending(std::span<const uint8_t> payload, std::vector<int64_t>& out) {
    const uint8_t* p = payload.data();
    const uint8_t* const end = p + payload.size();
    while (p < end) {
        uint64_t type = 0;
        if (!varint(p, end, type)) return;
        switch (type) {
            case 0x00:  // PADDING
            case 0x01:  // PING
            case 0x1e:  // HANDSHAKE_DONE
                break;
            case 0x02:    // ACK
            case 0x03: {  // ACK with ECN counts
                uint64_t ranges = 0;
                // Largest acknowledged and delay, then the range count, then the first range. Each
                // further range is a gap and a length, so a count of 2 means four more integers. A
                // huge count ends as soon as the payload runs out.
                if (!varints(p, end, 2) || !varint(p, end, ranges) || !varints(p, end, 1)) return;
                for (uint64_t i = 0; i < ranges; ++i)
                    if (!varints(p, end, 2)) return;
                if (type == 0x03 && !varints(p, end, 3)) return;
                break;
            }
            case 0x04:  // RESET_STREAM
                if (!varints(p, end, 3)) return;
                break;
            case 0x05: {  // STOP_SENDING
                uint64_t id = 0;
                // The error code must be readable too before the id is reported, so a cut-off
                // frame adds nothing.
                if (!varint(p, end, id) || !varints(p, end, 1)) return;
                out.push_back(static_cast<int64_t>(id));
                break;
            }
            case 0x06:  // CRYPTO
                if (!varints(p, end, 1) || !skip_sized(p, end)) return;
                break;
            case 0x07:  // NEW_TOKEN
                if (!skip_sized(p, end)) return;
                break;
            case 0x10:  // MAX_DATA
            case 0x12:  // MAX_STREAMS
            case 0x13:
            case 0x14:  // DATA_BLOCKED
            case 0x16:  // STREAMS_BLOCKED
            case 0x17:
            case 0x19:  // RETIRE_CONNECTION_ID
                if (!varints(p, end, 1)) return;
                break;
            case 0x11:  // MAX_STREAM_DATA
            case 0x15:  // STREAM_DATA_BLOCKED
                if (!varints(p, end, 2)) return;
                break;
            case 0x18: {  // NEW_CONNECTION_ID
                // Sequence number and retire-prior-to come first. The id length is a plain byte,
                // not a variable-length integer, hence the separate end check. The 16 are the
                // stateless reset token after the id.
                if (!varints(p, end, 2) || p >= end) return;
                const uint64_t cid_len = *p++;
                if (!skip(p, end, cid_len + 16)) return;
                break;
            }
            case 0x1a:  // PATH_CHALLENGE
            case 0x1b:  // PATH_RESPONSE
                if (!skip(p, end, 8)) return;
                break;
            case 0x1c:  // CONNECTION_CLOSE (transport)
                if (!varints(p, end, 2) || !skip_sized(p, end)) return;
                break;
            case 0x1d:  // CONNECTION_CLOSE (application)
                if (!varints(p, end, 1) || !skip_sized(p, end)) return;
                break;
            default:
                // The low bits of the type say which fields follow: 0x04 an offset, 0x02 a length.
                // 0x01 is the FIN and adds no field. Type 0x0e thus has id, offset, length and
                // data.
                if (type >= 0x08 && type <= 0x0f) {  // STREAM
                    if (!varints(p, end, 1)) return;
                    if ((type & 0x04) && !varints(p, end, 1)) return;
                    if (!(type & 0x02)) return;  // its data runs to the end of the packet
                    if (!skip_sized(p, end)) return;
                    break;
                }
                return;  // a frame this scan does not know: the rest is not read
        }
    }
}

// Marks c as the connection being read on this thread while the object lives. The previous one is
// saved, so watches can nest and must end in reverse order.
PacketWatch::PacketWatch(ConnCore& c) : c_(c), outer_(reading) {
    reading = &c;
}

PacketWatch::~PacketWatch() {
    reading = outer_;
    // Acts on the ids only now, once the packets read in this scope are done with, so streams
    // opened or closed by them are already in their final place in the map.
    c_.take_peer_stops();
}

// Only wakes the stream's waiters and sets stop_seen, once per stream however often the frame is
// repeated. Marking the stream as aborted is left to flush, when the library refuses its next
// write.
void ConnCore::take_peer_stops() {
    for (const int64_t id : peer_stops) {
        auto it = streams.find(id);
        if (it == streams.end()) continue;
        auto& s = *it->second;
        // A stream of ours that the peer only reads, or a bidirectional one.
        if (!s.bidi && !s.local) continue;
        if (s.stop_seen) continue;
        s.stop_seen = true;
        wake_stream(id);
    }
    peer_stops.clear();
}

ngtcp2_callbacks make_callbacks(bool server) {
    // Zeroed first, so an event without a handler here is a null callback. The client and server
    // tables differ only in how the handshake starts.
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = decrypt_cb;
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
    // The defaults have to come first, as they overwrite the whole struct. ts must be from the
    // same clock as the times later passed to flush.
    ngtcp2_settings_default(&st);
    st.initial_ts = ts;
    st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // ngtcp2 counts in nanoseconds: 100 ms becomes 100,000,000.
    st.initial_rtt = t.initial_rtt_ms * NGTCP2_MILLISECONDS;
    st.max_tx_udp_payload_size = t.max_udp_payload;
    st.no_pmtud = t.pmtud ? 0 : 1;
    // The same two values are the initial limits in fill_params, so a window starts at its
    // ceiling.
    st.max_window = t.connection_receive_window;
    st.max_stream_window = t.stream_receive_window;
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = t.max_bidi_streams;
    p.initial_max_streams_uni = t.max_uni_streams;
    // Local and remote are seen from this side: the limits for what the peer may send on
    // bidirectional streams we opened and on those it opened. Both get the same window.
    p.initial_max_stream_data_bidi_local = t.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    p.initial_max_stream_data_uni = t.stream_receive_window;
    p.initial_max_data = t.connection_receive_window;
    p.max_idle_timeout = t.idle_timeout_ms * NGTCP2_MILLISECONDS;
    p.max_ack_delay = kMaxAckDelay;
}

// out points into storage, so storage must outlive every use of out and must not be moved. The
// address has to fit in the union.
void to_ngtcp2_addr(const UdpAddress& a, ngtcp2_addr& out, ngtcp2_sockaddr_union& storage) {
    std::memcpy(&storage, a.data(), a.size());
    out.addr = &storage.sa;
    out.addrlen = static_cast<ngtcp2_socklen>(a.size());
}

int set_alpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
    std::vector<gnutls_datum_t> d;
    // The entries point at the strings' own bytes without copying, so alpn must stay unchanged
    // during the call. The const_cast is there because gnutls_datum_t has no const form.
    for (auto& p : alpn)
        d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                     static_cast<unsigned>(p.size())});
    // With no protocols, ALPN is left unset and that counts as success.
    if (d.empty()) return 0;
    return gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
}

}  // namespace vz::network::quic::detail
