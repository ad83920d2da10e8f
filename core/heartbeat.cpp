/*
 * Keeps a session's liveness check and round-trip measurement running over one bidirectional
 * stream. Once the stream is set up, a pinger and the main loop put plain frames into one queue,
 * which a sender task seals and writes. A reader task passes received payloads to the main loop,
 * which answers pings, measures pongs and counts the silence. The helper tasks end through the
 * session stop, a closed queue or the reader's own stop source.
 */
#include "core/heartbeat.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/session.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace quic = network::quic;
using Clock = std::chrono::steady_clock;

namespace {

// Microseconds since this side's own start. The peer only returns the stamp, so the two clocks
// need no common zero.
uint64_t clock_us(Clock::time_point start) {
    auto d = Clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

using FrameQueue = async::Sender<std::vector<uint8_t>>;

// Sole owner of the encryptor: pings and pongs are sealed here one after another, in the order in
// which they are written, although two tasks produce them.
async::Task<> run_heartbeat_sender(crypto::Encryptor encryptor, quic::SendStream send,
                                   async::Receiver<std::vector<uint8_t>> frames,
                                   SessionStopSignal stop) {
    for (;;) {
        auto next = frames.recv();
        auto frame = co_await unless_stopped(std::move(next), stop);
        if (!frame || !*frame) break;
        auto sealed = encryptor.encrypt(**frame);
        if (!sealed) {
            log::error(kSessionTarget,
                       fmt::format("heartbeat encrypt failed: {}", sealed.error().text()));
            break;
        }
        auto written = co_await network::write_frame(send, *sealed);
        if (!written) {
            log::debug(kSessionTarget,
                       fmt::format("heartbeat send failed: {}", written.error().text()));
            break;
        }
    }
    log::debug(kSessionTarget, "heartbeat sender exited");
    (void)send.finish();
}

async::Task<> run_heartbeat_pinger(Clock::time_point start, FrameQueue frames,
                                   Clock::duration interval, SessionStopSignal stop) {
    for (;;) {
        // Sleeps first, so the first ping leaves one interval after the start.
        auto nap = async::sleep_for(interval);
        if (!co_await unless_stopped(std::move(nap), stop)) co_return;
        auto ping = make_ping(clock_us(start));
        std::vector<uint8_t> bytes(ping.begin(), ping.end());
        // A false result means that the queue has no receiver any more, so further pings would go
        // nowhere.
        if (!co_await frames.send(std::move(bytes))) co_return;
    }
}

// Reads frames into a queue, so the loop's periodic check never cuts a frame in half. Ends with
// the stream or when `done` fires.
async::Task<> run_heartbeat_reader(quic::RecvStream recv, async::Sender<network::Payload> out,
                                   async::StopToken done) {
    // Follows the loop's stop source instead of the session signal, because the reader must also
    // end when the loop gives up by itself.
    auto stop = SessionStopSignal::from_token(done);
    for (;;) {
        auto read = network::read_frame(recv);
        auto frame = co_await unless_stopped(std::move(read), stop);
        if (!frame || !*frame || !**frame) break;
        // Waits while the loop's queue is full, which holds back further reading.
        if (!co_await out.send(std::move(***frame))) break;
    }
    recv.stop(0);
}

// Fires `done` when the session ends (or once `done` has fired anyway).
async::Task<> forward_stop(SessionStopSignal session, async::StopSource done) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Waiting for either signal lets this task end with the loop too; waiting for the session
    // alone would keep it alive after the heartbeat is over.
    auto a = session.wait();
    auto b = SessionStopSignal::from_token(done.token()).wait();
    auto either = std::move(a) || std::move(b);
    co_await std::move(either);
    done.request_stop();
}

}  // namespace

void spawn_heartbeat(const async::asio::any_io_executor& ex, HeartbeatInputs inputs) {
    // The inputs are moved into the coroutine's by-value parameter, so they live as long as the
    // heartbeat runs and not just for this call.
    async::spawn_detached(ex, run_heartbeat(std::move(inputs)));
}

async::Task<> run_heartbeat(HeartbeatInputs in) {
    auto ex = co_await async::asio::this_coro::executor;
    quic::SendStream send;
    quic::RecvStream recv;
    if (in.host) {
        // A viewer that never opens its heartbeat stream is as unresponsive as one that stops
        // answering: the same time-out ends the session.
        auto accept = in.streams->accept_bidi(network::StreamType::Feedback);
        auto bounded = async::with_timeout(std::move(accept), in.timings.timeout_after);
        // Three layers come back: empty outside for a stop, empty inside for the time-out, and
        // within that the stream or the accept error.
        auto waited = co_await unless_stopped(std::move(bounded), in.stop);
        if (!waited) co_return;
        if (!*waited) {
            log::warn(kSessionTarget,
                      "heartbeat timeout — peer unresponsive for 15s, terminating heartbeat loop");
            if (in.on_timeout) in.on_timeout();
            co_return;
        }
        auto accepted = std::move(*waited);
        if (!*accepted) {
            log::debug(kSessionTarget,
                       fmt::format("heartbeat stream accept failed: {}", accepted->error().text()));
            co_return;
        }
        if ((*accepted)->type != network::StreamType::Feedback) {
            log::warn(kSessionTarget, fmt::format("expected Feedback stream, got {}",
                                                  network::to_string((*accepted)->type)));
            co_return;
        }
        send = std::move((*accepted)->send);
        recv = std::move((*accepted)->recv);
    } else {
        auto open = network::open_bidi(in.streams->connection(), network::StreamType::Feedback);
        auto opened = co_await unless_stopped(std::move(open), in.stop);
        if (!opened) co_return;
        if (!*opened) {
            log::debug(kSessionTarget,
                       fmt::format("heartbeat stream open failed: {}", opened->error().text()));
            co_return;
        }
        send = std::move((*opened)->send);
        recv = std::move((*opened)->recv);
    }
    log::info(kSessionTarget, "heartbeat stream established");
    // Zero point of the stamps in pings and of the pong arithmetic below; both must use the same
    // one.
    auto start = Clock::now();

    // The pinger gets a copy of the sending end and this loop keeps one for its pongs.
    auto [frames_tx, frames_rx] = async::make_channel<std::vector<uint8_t>>(8);
    async::spawn_detached(ex, run_heartbeat_sender(std::move(in.encryptor), std::move(send),
                                                   std::move(frames_rx), in.stop));
    async::spawn_detached(
        ex, run_heartbeat_pinger(start, frames_tx, in.timings.ping_interval, in.stop));

    // The loop waits on its queue alone (the time-out check must not cut a read in half); the
    // reader ends when the loop does or when the session ends.
    async::StopSource reader_done;
    auto [incoming_tx, incoming_rx] = async::make_channel<network::Payload>(16);
    async::spawn_detached(
        ex, run_heartbeat_reader(std::move(recv), std::move(incoming_tx), reader_done.token()));
    async::spawn_detached(ex, forward_stop(in.stop, reader_done));

    // Counts as the first sign of life, so a peer that sends nothing gets the full time-out from
    // here.
    auto last = Clock::now();
    bool timed_out = false;
    for (;;) {
        // Tells the two empty results of recv_for apart: true when the check interval ran out,
        // false when the queue has ended.
        bool tick = false;
        auto next = incoming_rx.recv_for(in.timings.check_interval, &tick);
        auto frame = co_await std::move(next);
        // Checked before the result, because the reader also closes the queue on a stop and that
        // would look like the end of the stream.
        if (in.stop.stopped()) break;
        if (frame) {
            last = Clock::now();
            auto plain = in.decryptor.decrypt(**frame);
            if (!plain) {
                log::warn(kSessionTarget,
                          fmt::format("heartbeat decrypt failed: {}", plain.error().text()));
                continue;
            }
            auto hb = parse_heartbeat(*plain);
            if (!hb) continue;
            if (hb->kind == kHeartbeatPong) {
                uint64_t now = clock_us(start);
                // The echo is the stamp of an own ping: sent at 2,000,000 and back at 2,030,000
                // gives 30,000 µs. The comparison keeps the unsigned difference from wrapping when
                // the echo lies ahead of the clock. Relaxed order is enough for a single number
                // that publishes no other data.
                if (now > hb->echo) in.rtt_us->store(now - hb->echo, std::memory_order_relaxed);
                continue;
            }
            // The peer's stamp goes back as the raw bytes received, so it returns exactly as it
            // was sent.
            auto pong = make_pong(clock_us(start), hb->time_bytes);
            std::vector<uint8_t> bytes(pong.begin(), pong.end());
            auto queued = frames_tx.send(std::move(bytes));
            (void)co_await std::move(queued);
            continue;
        }
        if (!tick) {
            log::debug(kSessionTarget, "heartbeat stream ended");
            break;
        }
        auto silent = Clock::now() - last;
        // Looked at only on a tick, so the reaction comes at the first check past the limit. With
        // the default timings a silent peer passes the check at about 5 s, gets the warning at
        // about 10 s and is given up at the first tick beyond 15 s.
        if (silent > in.timings.timeout_after) {
            log::warn(kSessionTarget,
                      "heartbeat timeout — peer unresponsive for 15s, terminating heartbeat loop");
            timed_out = true;
            break;
        }
        if (silent > in.timings.degraded_after) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
            log::warn(kSessionTarget,
                      fmt::format("heartbeat degraded — no response for {}s", secs));
        }
    }
    log::debug(kSessionTarget, "heartbeat loop exited");
    // Ends the reader, which may still be waiting for a frame, and lets forward_stop return.
    reader_done.request_stop();
    frames_tx = {};
    // Called last, after the reader has been told to stop and this loop's hold on the queue is
    // gone, since the callback may begin ending the session.
    if (timed_out && in.on_timeout) in.on_timeout();
}

}  // namespace vz::core
