/*
 * Runs QUIC connections over one UDP socket with a dedicated I/O thread. That thread reads
 * datagrams in batches, finds each one's connection by destination connection ID, lets ngtcp2
 * process it, then sends the answers. Connections, the ID map, the accept queue and the closed
 * flag are shared with caller threads under mu; wake-ups gathered under that lock are delivered
 * after it is released. A server attempt passes a per-address budget and a queue bound before it
 * is registered, and accept() later takes it from the queue. One timer serves the earliest
 * deadline among the connections.
 */
#include "base/lock.hpp"
#include "network/quic/engine_internal.hpp"

namespace vz::network::quic {
namespace detail {

// ---- EndpointCore ----

void EndpointCore::send_raw(const UdpAddress& to, const uint8_t* data, size_t len, size_t seg) {
    // Zero is the normal case and goes straight to the one-call send below. A positive value, set
    // through set_drop_probability_for_testing(), simulates loss on outgoing datagrams.
    double p = drop_p.load(std::memory_order_relaxed);
    if (p > 0) {
        std::uniform_real_distribution<double> dist(0, 1);
        // The buffer is cut into its datagrams here so that each is dropped or sent on its own:
        // 3000 bytes with seg 1200 become 1200, 1200 and 600. seg must not be zero, or the loop
        // would not advance.
        for (size_t off = 0; off < len; off += seg) {
            size_t n = std::min(seg, len - off);
            if (dist(rng) < p) continue;
            udp::send(sock.native_handle(), to, data + off, n, n, false);
        }
        return;
    }
    // A failed send is only traced and the caller is not told. To QUIC it looks like a packet lost
    // on the way, which loss recovery already handles.
    auto ec = udp::send(sock.native_handle(), to, data, len, seg, gso);
    if (ec) log::trace(kTarget, "send failed", {{"error", ec.message()}});
}

void EndpointCore::start() {
    thread = std::thread([this] {
        // The release store pairs with the acquire load in shutdown(), which compares this ID to
        // learn whether it was called from the I/O thread itself.
        thread_id.store(std::this_thread::get_id(), std::memory_order_release);
        auto weak_rx = [this] {
            sock.async_wait(asio::socket_base::wait_read, [this](boost::system::error_code ec) {
                if (!ec && !stopping) on_readable();
            });
        };
        // The first wait must be registered before run(): an io_context without pending work
        // returns from run() at once, and the thread would end.
        weak_rx();
        io.run();
        log::debug(kTarget, "endpoint I/O thread ended", {{"local_addr", to_string(local)}});
    });
}

// Works in rounds of receive, process, wake, flush, and takes the lock twice per round, so that
// woken tasks can get at their connections between the processing and the sending.
void EndpointCore::on_readable() {
    if (!sock.is_open()) return;  // released (Endpoint::release_socket)
    std::vector<std::shared_ptr<ConnCore>> touched;
    std::vector<ConnWake> wakes;
    bool drained = false;
    // The bound on rounds lets the timer and posted flushes, which share this io_context, have
    // their turn while datagrams keep streaming in.
    for (int round = 0; round < 8 && !drained; ++round) {
        auto ec = rx.receive(sock.native_handle());
        size_t count = rx.count();
        if (ec) {
            log::warn(kTarget, "UDP receive failed", {{"error", ec.message()}});
            // After an error the socket is treated as empty: the handler goes back to waiting for
            // readability instead of retrying in a tight loop.
            drained = true;
            break;
        }
        if (count == 0) {
            drained = true;
            break;
        }
        {
            // The datagrams of one batch are handled under a single lock and share one timestamp,
            // which saves a lock and a clock read for each.
            vz::Lock lock(mu);
            auto ts = now_ts();
            for (size_t i = 0; i < count; ++i)
                handle_datagram(rx.data(i), rx.size(i), rx.from(i), touched, ts);
            for (auto& c : touched) {
                // A change of the whole connection (its handshake done, streams to accept or
                // open, its end) is seen only with its answers sent, as the lock is let go
                // below: a task that finds the handshake done must find the last handshake
                // flight (the client's Finished, the server's HANDSHAKE_DONE) on its way, or
                // what it sends next, on this or another connection, can reach the peer first.
                if (c->conn_changed()) c->flush(ts);
                c->take_wake(wakes);
            }
        }
        // The readers of what arrived are woken before this thread writes the answers (ACKs,
        // credit): a task takes its turn on the runtime meanwhile, not after the send.
        for (auto& w : wakes) wake_conn(w);
        wakes.clear();
        {
            // The lock was free during the wake-ups, so the time is read afresh and a connection
            // may have changed state since the first pass.
            vz::Lock lock(mu);
            auto ts = now_ts();
            for (auto& c : touched) {
                c->flush(ts);
                c->take_wake(wakes);
                // Wake-ups are taken before the removal, and touched still holds a reference, so
                // the connection outlives its erasure from the maps here.
                if (c->state == ConnCore::State::Closed) remove(c);
            }
            arm_timer();
        }
        touched.clear();
        for (auto& w : wakes) wake_conn(w);
        wakes.clear();
    }
    if (stopping) return;
    if (drained) {
        sock.async_wait(asio::socket_base::wait_read, [this](boost::system::error_code ec) {
            if (!ec && !stopping) on_readable();
        });
    } else {
        // The socket may still hold data, so the handler queues itself again directly; handlers
        // that were queued earlier run first.
        asio::post(io, [this] {
            if (!stopping) on_readable();
        });
    }
}

// Called with mu held. Picks out version negotiation, stateless resets and new attempts first;
// what is left goes to the connection found, which is added to touched so that the caller flushes
// it and collects its wake-ups.
void EndpointCore::handle_datagram(const uint8_t* data, size_t len, const UdpAddress& from,
                                   std::vector<std::shared_ptr<ConnCore>>& touched,
                                   ngtcp2_tstamp ts) {
    ngtcp2_version_cid vc;
    // A short header does not state the length of its connection ID, so the decoder is told
    // kCidLen. This works because the source IDs generated in this code have exactly that length.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (!server || closed) return;
        uint8_t out[256];
        uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        uint8_t unused;
        random_bytes(&unused, 1);
        // The peer's source ID becomes the destination of the reply and the other way round, as
        // the client matches the answer by them.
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
        // The top bit of the first byte tells a long header from a short one. Only a long header
        // can open a connection, so a short one with an unknown ID ends in this branch.
        if ((data[0] & 0x80) == 0) {
            // A short-header packet for no connection ID of ours: a stateless reset from a peer
            // that forgot one of our connections (only that connection can tell), or a packet of
            // a connection that is gone, which gets a reset of its own.
            if (take_stateless_reset(data, len, from, touched, ts)) return;
            if (server && !closed) send_stateless_reset(vc.dcid, vc.dcidlen, len, from, ts);
            return;
        }
        if (!server || closed) return;
        ngtcp2_pkt_hd hd;
        // Passes only for a packet that can begin a connection. The checks run from cheap to
        // costly: parsing, then the sender's budget, then room in the queue, and only then the
        // ngtcp2 and TLS objects.
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        if (!take_attempt(from.address(), ts)) return;  // under a flood: not even a log line
        if (incoming.size() >= kMaxIncoming) make_incoming_room(ts);
        c = accept_initial(hd, from, ts);
        if (!c) return;
    }
    // A draining connection must stay silent, and a closed one has nothing left to say.
    if (c->state == ConnCore::State::Closed || c->state == ConnCore::State::Draining) return;
    if (c->state == ConnCore::State::Closing) {
        // The closing packet is repeated in answer to at most four later datagrams (counter values
        // 0 to 3), so a peer that missed it gets another chance without an endless exchange.
        if (!c->close_datagrams.empty() && c->close_resends++ < 4) c->resend_close();
        return;
    }
    ngtcp2_path path;
    ngtcp2_sockaddr_union la, ra;
    to_ngtcp2_addr(local, path.local, la);
    to_ngtcp2_addr(from, path.remote, ra);
    path.user_data = nullptr;
    ngtcp2_pkt_info pi{};
    {
        PacketWatch watch(*c);
        rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, ts);
    }
    if (fresh && rv != 0 && rv != NGTCP2_ERR_CRYPTO) {
        // The first packet of an attempt was unusable (not a TLS refusal, which the peer is
        // told about): no connection attempt at all.
        std::erase(incoming, c);
        remove(c);
        return;
    }
    // Several datagrams of a batch often belong to one connection; listing it once avoids repeated
    // flushes.
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    if (rv == 0) {
        // Moves only when ngtcp2 accepted the packet, so a datagram that failed to process does
        // not count as a sign of life.
        c->last_received = ts;
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        c->peer_closed(ts);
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

// Called with mu held. Returns null when any setup step fails; the connection enters the maps and
// the queue only after the last of them, so an early return leaves no entry behind.
std::shared_ptr<ConnCore> EndpointCore::accept_initial(const ngtcp2_pkt_hd& hd,
                                                       const UdpAddress& from, ngtcp2_tstamp ts) {
    auto c = std::make_shared<ConnCore>();
    c->ep = this;
    // Keeps the endpoint alive as long as the connection exists, which the raw pointer above
    // relies on. The resulting reference cycle through conns is broken by remove() or by the
    // clearing in shutdown().
    c->ep_keep = shared_from_this();
    c->is_server = true;
    // The low bits of a stream ID encode who opened it and its direction, and IDs of one kind step
    // by four: the client's bidirectional streams are 0, 4, 8 and its unidirectional ones 2, 6,
    // 10.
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
    // The server has to repeat the destination ID of the client's first packet; the client
    // compares it with what it sent and gives up on a mismatch.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    // The token is computed from the ID rather than stored, so send_stateless_reset() can produce
    // the same one after the connection is gone.
    if (!reset_token(scid, params.stateless_reset_token)) return nullptr;
    params.stateless_reset_token_present = 1;

    auto cb = make_callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params,
                               nullptr, c.get()) != 0)
        return nullptr;
    const auto& crypto = *server->crypto;
    if (gnutls_init(&c->tls,
                    GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
        gnutls_priority_set(c->tls, crypto.priority()) != 0 ||
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, crypto.credentials()) != 0 ||
        set_alpn(c->tls, crypto.alpn(), crypto.alpn_mandatory() ? GNUTLS_ALPN_MANDATORY : 0) != 0)
        return nullptr;
    // The TLS session holds a pointer to ref, and through it the ngtcp2 crypto callbacks find the
    // connection. ref is a member of the ConnCore, so it lives as long as the object it points
    // back to.
    c->ref.get_conn = get_conn;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    c->last_received = now_ts();
    if (c->settings.keep_alive_ms > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                           c->settings.keep_alive_ms * NGTCP2_MILLISECONDS);

    // Both IDs lead here: until the client has seen our chosen ID it keeps addressing packets to
    // the one it made up, so a second Initial or a retransmission would otherwise look like a new
    // attempt.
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

// A budget per address that refills with time, called with mu held. If the burst were 10 and the
// rate 2 per second, an address left with 0.5 would have 1.0 after a quarter of a second: one
// attempt passes and 0 remains.
bool EndpointCore::take_attempt(const asio::ip::address& from, ngtcp2_tstamp ts) {
    auto refilled = [ts](const AttemptBudget& b) {
        const double seconds = static_cast<double>(ts - b.at) / NGTCP2_SECONDS;
        return std::min(kAttemptBurst, b.left + seconds * kAttemptsPerSecond);
    };
    auto it = attempt_budgets.find(from);
    if (it == attempt_budgets.end()) {
        // Addresses that have their whole budget back are forgotten, looked for at most ten
        // times a second (a flood of new addresses must not make each packet walk the map).
        if (attempt_budgets.size() >= kMaxAttemptSources &&
            ts - budgets_pruned >= NGTCP2_SECONDS / 10) {
            budgets_pruned = ts;
            std::erase_if(attempt_budgets,
                          [&](const auto& e) { return refilled(e.second) >= kAttemptBurst; });
        }
        // More addresses at once than are counted: the application's own bounds still hold.
        if (attempt_budgets.size() >= kMaxAttemptSources) return true;
        it = attempt_budgets.emplace(from, AttemptBudget{kAttemptBurst, ts}).first;
    }
    auto& budget = it->second;
    // The refill is credited and the clock moved even when the attempt is refused. Fractions stay
    // in left, so frequent refused attempts do not cost the sender its refill.
    budget.left = refilled(budget);
    budget.at = ts;
    if (budget.left < 1) return false;
    budget.left -= 1;
    return true;
}

// Counts the queued attempts per network and per address from scratch, so there are no running
// counters to keep in step with the queue. The result holds only while mu stays locked.
EndpointCore::Waiting EndpointCore::waiting() const {
    Waiting w;
    for (const auto& c : incoming) {
        ++w.by_network[network_of(c->remote.address())];
        ++w.by_address[c->remote.address()];
    }
    return w;
}

EndpointCore::Busyness EndpointCore::Waiting::of(const ConnCore& c) const {
    // at() throws for an absent key, so this may be asked only about connections that were in
    // incoming when the counts were taken.
    return {by_network.at(network_of(c.remote.address())), by_address.at(c.remote.address())};
}

// Picks the attempt whose sender has the fewest waiting, so one busy sender cannot hold up the
// others: with five queued from one network and one from another, the single one goes first. Among
// equals min_element returns the first, which is the oldest. The queue must not be empty if the
// result is to be dereferenced.
std::deque<std::shared_ptr<ConnCore>>::iterator EndpointCore::next_incoming() {
    const auto waiting_now = waiting();
    return std::min_element(incoming.begin(), incoming.end(), [&](const auto& a, const auto& b) {
        return waiting_now.of(*a) < waiting_now.of(*b);
    });
}

void EndpointCore::make_incoming_room(ngtcp2_tstamp ts) {
    // An attempt that has ended already goes first; else the oldest of the busiest sender,
    // one still in its handshake before one that has finished it.
    auto victim =
        std::find_if(incoming.begin(), incoming.end(), [](const auto& c) { return c->finished(); });
    if (victim == incoming.end() && !incoming.empty()) {
        const auto waiting_now = waiting();
        Busyness most{};
        for (const auto& c : incoming) most = std::max(most, waiting_now.of(*c));
        auto busiest = [&](const auto& c) { return waiting_now.of(*c) == most; };
        // New attempts are appended, so the first match in each of these searches is the oldest
        // one.
        victim = std::find_if(incoming.begin(), incoming.end(), [&](const auto& c) {
            return busiest(c) && !ngtcp2_conn_get_handshake_completed(c->conn);
        });
        if (victim == incoming.end())
            victim = std::find_if(incoming.begin(), incoming.end(), busiest);
    }
    if (victim == incoming.end()) return;
    // A copy of the pointer is needed before the erase, which destroys the element that victim
    // refers to.
    auto c = *victim;
    incoming.erase(victim);
    if (!c->finished()) {
        log::debug(kTarget, "connection attempt refused: too many waiting to be accepted",
                   {{"remote_addr", to_string(c->remote)}});
        c->refuse(ts);
    }
    // A refused connection that is still in its closing period stays in conns, where on_timer()
    // removes it at its deadline.
    if (c->state == ConnCore::State::Closed) remove(c);
}

bool EndpointCore::take_stateless_reset(const uint8_t* data, size_t len, const UdpAddress& from,
                                        std::vector<std::shared_ptr<ConnCore>>& touched,
                                        ngtcp2_tstamp ts) {
    if (len < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN)
        return false;
    ngtcp2_path path;
    ngtcp2_sockaddr_union la, ra;
    to_ngtcp2_addr(local, path.local, la);
    to_ngtcp2_addr(from, path.remote, ra);
    path.user_data = nullptr;
    // A reset carries random bytes where the connection ID would be, so by_cid cannot help. The
    // live connections with that remote address are tried one after another.
    for (const auto& c : conns) {
        if (c->remote != from || c->state == ConnCore::State::Closed ||
            c->state == ConnCore::State::Draining || c->state == ConnCore::State::Closing)
            continue;
        // The connection checks the packet's last 16 bytes against the peer's reset tokens; a
        // packet that is no reset is just dropped.
        ngtcp2_pkt_info pi{};
        // For a packet that matched no connection ID, this result means that the reset token
        // fitted. With any other result the search goes on, and if none fits the caller may answer
        // with a reset of its own.
        if (ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, ts) != NGTCP2_ERR_DRAINING)
            continue;
        c->set_closed(
            CloseInfo{CloseInfo::Origin::Peer, false, 0, "", "closed by peer: stateless reset"},
            ConnCore::State::Draining, ts);
        touched.push_back(c);
        return true;
    }
    return false;
}

// The same ID and secret give the same token. The secret is drawn at random in adopt(), so tokens
// are valid for this endpoint's lifetime only.
bool EndpointCore::reset_token(const ngtcp2_cid& cid, uint8_t* token) const {
    return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret, sizeof reset_secret,
                                                        &cid) == 0;
}

void EndpointCore::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t len,
                                        const UdpAddress& to, ngtcp2_tstamp ts) {
    // At most this many a second; each one smaller than the packet it answers (so that two
    // endpoints never answer each other's resets forever), and never below the smallest size a
    // reset may have.
    constexpr size_t kMaxPerSecond = 100;
    constexpr size_t kMaxSize = 64;
    constexpr size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
    // The reply is at least one byte shorter than the packet, so the packet needs one byte more
    // than the smallest reset: two bytes besides the random part and the token, where the reset
    // has one.
    if (dcidlen != kCidLen || len < 2 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + kTokenLen) return;
    // A new window opens with the first request that comes a second or more after the last one
    // opened; until then the count carries on.
    if (ts - resets_window >= NGTCP2_SECONDS) {
        resets_window = ts;
        resets_sent = 0;
    }
    if (resets_sent >= kMaxPerSecond) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidlen);
    uint8_t token[kTokenLen];
    if (!reset_token(cid, token)) return;
    // A 40-byte packet gets 39 bytes: 1 header byte, 22 random bytes and the 16-byte token. A
    // 100-byte packet gets the cap of 64, with 47 random bytes.
    const size_t size = std::min(len - 1, kMaxSize);
    uint8_t rand[kMaxSize];
    random_bytes(rand, size - 1 - kTokenLen);
    uint8_t out[kMaxSize];
    auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, size - 1 - kTokenLen);
    if (n <= 0) return;
    ++resets_sent;
    send_raw(to, out, static_cast<size_t>(n), static_cast<size_t>(n));
    log::trace(kTarget, "stateless reset sent", {{"remote_addr", to_string(to)}});
}

// Called with mu held, and harmless when repeated. It erases from conns, so it must not run inside
// a loop over that set. The accept queue is left alone: an attempt that ended while queued stays
// there until accept() or make_incoming_room() takes it.
void EndpointCore::remove(const std::shared_ptr<ConnCore>& c) {
    for (auto& k : c->cids) {
        auto it = by_cid.find(k);
        // An ID may meanwhile map to another connection; only entries that still point to this one
        // are erased.
        if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    c->state = ConnCore::State::Closed;
    conns.erase(c);
}

// Called with mu held, as it walks conns. With no connections next stays at UINT64_MAX and the
// first check returns.
void EndpointCore::arm_timer() {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns) {
        // Once a connection is closing or draining, ngtcp2's own timers no longer matter, just the
        // end of that period.
        ngtcp2_tstamp t =
            (c->state == ConnCore::State::Closing || c->state == ConnCore::State::Draining)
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
        // The flag keeps at most one such handler queued however often this is reached. timer_at
        // stays as it is, since a timer set earlier is still pending; hence on_timer(false).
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
    // Setting a new expiry cancels the wait already pending; its handler then runs with an error
    // and returns without doing anything.
    timer.expires_at(to_time_point(next));
    timer.async_wait([this](boost::system::error_code ec) {
        if (ec || stopping) return;
        on_timer(true);
    });
}

void EndpointCore::on_timer(bool fired) {
    std::vector<ConnWake> wakes;
    {
        vz::Lock lock(mu);
        // Without this reset timer_at would keep a time in the past, every later deadline would
        // compare as not earlier, and arm_timer() would not set the timer again.
        if (fired) timer_at = UINT64_MAX;
        auto ts = now_ts();
        // A copy, because remove() erases from conns while the loop runs. It also keeps each
        // connection alive until its wake-ups are taken.
        std::vector<std::shared_ptr<ConnCore>> list(conns.begin(), conns.end());
        for (auto& c : list) {
            if (c->state == ConnCore::State::Closing || c->state == ConnCore::State::Draining) {
                if (ts >= c->close_deadline) {
                    c->state = ConnCore::State::Closed;
                    c->wake_everyone = true;
                }
            } else if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
                int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
                // An idle timeout ends the connection without a closing packet: the state goes
                // straight to Closed and remove() below drops it in the same pass.
                if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                    c->set_closed(
                        CloseInfo{CloseInfo::Origin::IdleTimeout, false, 0, "", "timed out"},
                        ConnCore::State::Closed, ts);
                } else if (rv != 0) {
                    c->fail(rv, ts);
                } else {
                    // Handling the expiry only decides what is due, such as a probe or a delayed
                    // acknowledgement; the flush puts it on the wire.
                    c->flush(ts);
                }
            }
            c->take_wake(wakes);
            if (c->state == ConnCore::State::Closed) remove(c);
        }
        arm_timer();
    }
    for (auto& w : wakes) wake_conn(w);
}

void EndpointCore::shutdown() {
    bool on_io_thread = std::this_thread::get_id() == thread_id.load(std::memory_order_acquire);
    // Runs on the I/O thread, after the handlers that are already queued, so flushes posted
    // earlier still get their turn before the loop stops.
    asio::post(io, [this] {
        std::vector<std::shared_ptr<WaitCore>> wakes{accept_events};
        {
            vz::Lock lock(mu);
            closed = true;
            auto ts = now_ts();
            for (auto& c : conns) {
                if (c->state == ConnCore::State::Handshaking ||
                    c->state == ConnCore::State::Established) {
                    // A close that was already requested keeps its own code and reason.
                    if (!c->close_requested) {
                        c->close_requested = true;
                        c->close_code = 0;
                        c->close_reason.clear();
                        c->close_info = CloseInfo{CloseInfo::Origin::Local, true, 0, "",
                                                  "connection closed locally"};
                    }
                    // The closing packet is sent right here, because the loop stops at the end of
                    // this handler and a posted flush would not run.
                    c->flush(ts);
                }
                c->state = ConnCore::State::Closed;
                wakes.push_back(c->events);
            }
            stopping = true;
        }
        for (auto& w : wakes) wake_core(w);
        io.stop();
    });
    // A thread cannot join itself, so a call from the I/O thread detaches it instead.
    if (on_io_thread) {
        thread.detach();
    } else if (thread.joinable()) {
        thread.join();
    }
    // Emptying the maps breaks the cycle in which the endpoint holds its connections and each of
    // them holds the endpoint through ep_keep.
    vz::Lock lock(mu);
    by_cid.clear();
    incoming.clear();
    conns.clear();
}

// Letting go of the handle closes a connection that is still running, with code 0. The destructor
// just records the request and posts a flush, so it does not wait for the peer.
ConnHandle::~ConnHandle() {
    if (!core) return;
    vz::Lock lock(core->ep->mu);
    if (!core->finished()) {
        core->close_requested = true;
        core->close_code = 0;
        core->close_reason.clear();
        core->close_info =
            CloseInfo{CloseInfo::Origin::Local, true, 0, "", "connection closed locally"};
        core->post_flush();
    }
}

}  // namespace detail

using namespace detail;

std::string to_string(const UdpAddress& addr) {
    // An IPv6 address contains colons itself; the brackets keep the port apart.
    if (addr.address().is_v6())
        return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
    return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

// Groups neighbouring addresses for the queue's fairness: IPv6 by its first 64 bits, IPv4 by its
// first 24, so 256 IPv4 addresses count as one network. A dual-stack socket reports IPv4 peers in
// mapped form, so these are unwrapped first; otherwise they would all fall into the same IPv6
// network.
asio::ip::address network_of(const asio::ip::address& a) {
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        auto bytes = a.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
        return asio::ip::address_v6(bytes);
    }
    const auto v4 =
        a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return asio::ip::address_v4(v4.to_uint() & 0xffffff00u);
}

// ---- Endpoint ----

Result<Endpoint> Endpoint::bind(const UdpAddress& addr, bool dual_stack,
                                std::optional<ClientSetup> client,
                                std::optional<ServerSetup> server) {
    // A socket needs an io_context to be opened. This one is never run: adopt() takes the
    // descriptor out and assigns it to the core's own context.
    asio::io_context scratch;
    asio::ip::udp::socket sock(scratch);
    boost::system::error_code ec;
    sock.open(addr.protocol(), ec);
    if (!ec && addr.address().is_v6()) {
        boost::system::error_code ignored;
        // Has to come before bind() to take effect. A refusal is not fatal, as the socket can
        // still serve IPv6.
        sock.set_option(asio::ip::v6_only(!dual_stack), ignored);
        if (ignored)
            log::debug(kTarget, "dual-stack socket refused, staying IPv6-only",
                       {{"error", ignored.message()}});
    }
    if (!ec) sock.bind(addr, ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    return adopt(std::move(sock), std::move(client), std::move(server));
}

Result<Endpoint> Endpoint::adopt(asio::ip::udp::socket socket, std::optional<ClientSetup> client,
                                 std::optional<ServerSetup> server) {
    auto core = std::make_shared<EndpointCore>();
    boost::system::error_code ec;
    UdpAddress local = socket.local_endpoint(ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    auto protocol = local.protocol();
    // release() gives up the descriptor without closing it, so it can move to another io_context.
    auto fd = socket.release(ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    core->sock.assign(protocol, fd, ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    // The receive loop reads until nothing is left, and on a blocking socket that last read would
    // stall the I/O thread.
    core->sock.non_blocking(true, ec);
    if (ec) return std::unexpected(make_error(Error::Kind::Internal, ec.message()));
    core->local = local;
    random_bytes(core->reset_secret, sizeof core->reset_secret);
    core->client = std::move(client);
    core->server = std::move(server);
    // Both roles share the socket, so one of them asking for segmentation offload is enough.
    // Whether sends use it depends on what tune_socket() reports.
    bool want_gso = (core->client && core->client->transport.gso) ||
                    (core->server && core->server->transport.gso);
    core->gso = udp::tune_socket(core->sock.native_handle(), want_gso);
    if (want_gso) udp::Receiver::enable_gro(core->sock.native_handle());
    // Comes last: from here on the I/O thread reads the fields set above.
    core->start();
    return Endpoint(std::make_shared<detail::EndpointHandle>(core));
}

UdpAddress Endpoint::local_address() const {
    return h_->core->local;
}

void Endpoint::set_default_client(ClientSetup setup) {
    // Applies to later connect() calls; existing connections have their own copy of the transport
    // settings.
    vz::Lock lock(h_->core->mu);
    h_->core->client = std::move(setup);
}

bool Endpoint::has_default_client() const {
    vz::Lock lock(h_->core->mu);
    return h_->core->client.has_value();
}

void Endpoint::set_drop_probability_for_testing(double p) {
    // Atomic, so no lock is needed; send_raw() reads it at its next call.
    h_->core->drop_p = p;
}

bool Endpoint::is_closed() const {
    vz::Lock lock(h_->core->mu);
    return h_->core->closed;
}

// Sets up a client connection and returns before its handshake is done. The arguments are checked
// first, and the connection is registered only when the ngtcp2 and TLS setup has succeeded.
Result<Connection> Endpoint::connect(const UdpAddress& remote, std::string_view server_name) {
    auto* ep = h_->core.get();
    vz::Lock lock(ep->mu);
    if (!ep->client)
        return std::unexpected(make_error(Error::Kind::Refused, "no default client configuration"));
    if (ep->closed) return std::unexpected(make_error(Error::Kind::Refused, "endpoint closing"));
    if (remote.port() == 0 || remote.address().is_unspecified())
        return std::unexpected(
            make_error(Error::Kind::Refused, "invalid remote address " + to_string(remote)));
    // The families must match, with one exception: an IPv6 socket can reach an IPv4 peer through a
    // mapped address.
    if (remote.protocol() != ep->local.protocol() &&
        !(ep->local.address().is_v6() && remote.address().is_v4()))
        return std::unexpected(
            make_error(Error::Kind::Refused, "invalid remote address: address family mismatch"));
    UdpAddress to = remote;
    // Stored in mapped form because that is how the socket reports the peer's datagrams;
    // take_stateless_reset() compares the two addresses directly.
    if (ep->local.address().is_v6() && remote.address().is_v4())
        to = UdpAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                        remote.port());

    auto c = std::make_shared<ConnCore>();
    c->ep = ep;
    c->ep_keep = h_->core;
    // Server-opened bidirectional streams are numbered 1, 5, 9 and unidirectional ones 3, 7, 11.
    c->next_bidi_accept = 1;  // server-initiated streams
    c->next_uni_accept = 3;
    c->remote = to;
    c->local = ep->local;
    c->settings = ep->client->transport;
    auto ts = now_ts();

    ngtcp2_cid scid, dcid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    // The client cannot know the server's ID yet, so it invents one for its first packets; the
    // server's own choice replaces it during the handshake.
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
    // rv keeps the result of the step that failed, for the message below. GnuTLS errors are
    // negative; a failure with another sign gets the fixed text.
    if ((rv = gnutls_init(&c->tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA |
                                       GNUTLS_NO_END_OF_EARLY_DATA)) != 0 ||
        (rv = ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0 ||
        (rv = gnutls_priority_set(c->tls, crypto.priority())) != 0 ||
        (rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, crypto.credentials())) != 0 ||
        (rv = set_alpn(c->tls, crypto.alpn(), 0)) != 0 ||
        (rv = gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, name.data(), name.size())) != 0)
        return std::unexpected(make_error(
            Error::Kind::Internal, rv < 0 ? gnutls_strerror(rv) : "TLS session setup failed"));
    c->ref.get_conn = detail::get_conn;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    c->last_received = now_ts();
    if (c->settings.keep_alive_ms > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                           c->settings.keep_alive_ms * NGTCP2_MILLISECONDS);

    // One key is enough on this side: the server addresses its packets to our source ID, while
    // dcid names the server's end.
    auto key = cid_key(scid.data, scid.datalen);
    ep->by_cid[key] = c;
    c->cids.push_back(key);
    ep->conns.insert(c);
    c->post_flush();
    return Connection(std::make_shared<detail::ConnHandle>(c, h_));
}

Task<std::optional<Connection>> Endpoint::accept() {
    // The coroutine holds its own reference, so the endpoint survives the suspension below even if
    // the Endpoint object is destroyed meanwhile.
    auto h = h_;
    auto* ep = h->core.get();
    for (;;) {
        {
            vz::Lock lock(ep->mu);
            if (!ep->incoming.empty()) {
                // Takes the fairest choice rather than the front of the queue. The connection may
                // still be in its handshake, as attempts are queued from their first packet.
                auto next = ep->next_incoming();
                auto c = *next;
                ep->incoming.erase(next);
                co_return Connection(std::make_shared<detail::ConnHandle>(c, h));
            }
            if (ep->closed) co_return std::nullopt;
        }
        // The lock is released before suspending, so another acceptor may take the connection
        // first. The loop therefore looks at the queue again after each wake-up.
        auto ready = [ep] { return ep->closed || !ep->incoming.empty(); };
        bool ok = co_await detail::wait_change(ep->accept_events, &ep->mu, ready);
        if (!ok) co_return std::nullopt;
    }
}

void Endpoint::close(uint64_t code, std::string_view reason) {
    auto* ep = h_->core.get();
    std::vector<std::shared_ptr<detail::WaitCore>> wakes{ep->accept_events};
    {
        vz::Lock lock(ep->mu);
        // From now on connect() refuses and new attempts are ignored, while packets of existing
        // connections are still processed so that they can finish closing.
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
        // Queued attempts are also in conns, so the loop above has already asked them to close;
        // this just keeps accept() from handing them out.
        ep->incoming.clear();
    }
    // The acceptors are among those woken: with the queue empty and closed set, accept() returns
    // nullopt.
    for (auto& w : wakes) detail::wake_core(w);
}

Task<> Endpoint::release_socket() {
    auto core = h_->core;
    if (core->stopping) co_return;
    auto [tx, rx] = vz::async::make_oneshot<bool>();
    // Behind a shared_ptr the sender can be used from the handler's const call operator, and it is
    // destroyed along with a handler that is dropped unrun, which ends the wait below.
    auto done = std::make_shared<vz::async::OneShotSender<bool>>(std::move(tx));
    // Runs after the flushes that close() posted, so the closing packets leave first.
    asio::post(core->io, [core, done] {
        boost::system::error_code ec;
        vz::Lock lock(core->mu);  // a flush on another thread sends under it
        // Closing cancels the pending readability wait, and an on_readable() that is already
        // queued returns at its is_open() check.
        core->sock.close(ec);
        done->send(true);
    });
    (void)co_await rx.recv();  // a stopped I/O thread drops the handler: the socket is gone too
}

}  // namespace vz::network::quic
