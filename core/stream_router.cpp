/*
 * Sorts the streams a peer opens into one queue per stream type, with separate lanes for
 * bidirectional and unidirectional streams. The first accept call on a lane starts its pump, which
 * takes streams from the connection while callers wait on the queue of their type. When the
 * connection closes, the pump records the error and closes the lane's queues, and waiting callers
 * return that error. One mutex guards both lanes and is not held across a co_await.
 */
#include "base/lock.hpp"
#include "core/stream_router.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/session.hpp"

namespace vz::core {

namespace {
// Each type a pump can receive has to be listed here: the maps are filled from this list once, and
// at() throws for a missing key.
constexpr network::StreamType kAllTypes[] = {
    network::StreamType::Control, network::StreamType::Video,        network::StreamType::Input,
    network::StreamType::Cursor,  network::StreamType::FileTransfer, network::StreamType::Clipboard,
    network::StreamType::Audio,   network::StreamType::Feedback,
};
}  // namespace

std::shared_ptr<StreamRouter> StreamRouter::create(network::quic::Connection connection) {
    std::shared_ptr<StreamRouter> r(new StreamRouter(std::move(connection)));
    for (auto type : kAllTypes) {
        auto [btx, brx] = async::make_channel<network::AcceptedBidi>(0);
        r->bidi_.senders.emplace(type, std::move(btx));
        r->bidi_.receivers.emplace(
            type, std::make_shared<async::Receiver<network::AcceptedBidi>>(std::move(brx)));
        auto [utx, urx] = async::make_channel<network::AcceptedUni>(0);
        r->uni_.senders.emplace(type, std::move(utx));
        r->uni_.receivers.emplace(
            type, std::make_shared<async::Receiver<network::AcceptedUni>>(std::move(urx)));
    }
    return r;
}

// Hands out shared ownership, so the caller can await recv() after the mutex is released.
template <class Accepted>
std::shared_ptr<async::Receiver<Accepted>> StreamRouter::receiver_for(Lane<Accepted>& lane,
                                                                      network::StreamType type) {
    vz::Lock lock(mutex_);
    return lane.receivers.at(type);
}

void StreamRouter::start_bidi_pump(const async::asio::any_io_executor& ex) {
    {
        vz::Lock lock(mutex_);
        // The flag is not reset when the pump ends, so a later accept starts no second loop; it
        // finds its queue closed and reports the recorded error.
        if (bidi_.pumping) return;
        bidi_.pumping = true;
    }
    // Spawned without the lock: the pump may start at once on this thread and take it.
    async::spawn_detached(ex, pump_bidi(shared_from_this()));
}

void StreamRouter::start_uni_pump(const async::asio::any_io_executor& ex) {
    {
        vz::Lock lock(mutex_);
        if (uni_.pumping) return;
        uni_.pumping = true;
    }
    // Spawned without the lock: the pump may start at once on this thread and take it.
    async::spawn_detached(ex, pump_uni(shared_from_this()));
}

namespace {

// One accept loop for a kind of stream: each accepted stream goes to the queue of its type.
// A stream whose type byte is unknown is dropped and the loop goes on; the loop ends when the
// connection can give no more streams, closing every queue of its kind.
template <class Accepted, class AcceptFn>
async::Task<> pump(network::quic::Connection connection,
                   std::map<network::StreamType, async::Sender<Accepted>>& senders,
                   std::optional<network::NetworkError>& ended, vz::Mutex& mutex,
                   AcceptFn accept) {
    for (;;) {
        auto next = accept(connection);
        auto got = co_await std::move(next);
        if (got) {
            vz::Lock lock(mutex);
            senders.at(got->type).try_send(std::move(*got));
            continue;
        }
        if (!connection.is_closed()) {
            log::debug(kSessionTarget,
                       fmt::format("incoming stream dropped: {}", got.error().text()));
            continue;
        }
        vz::Lock lock(mutex);
        // Set before the queues close and under the same lock, so a caller woken by the close
        // finds the error in place.
        ended = got.error();
        for (auto& [type, tx] : senders) tx.close();
        co_return;
    }
}

}  // namespace

// self stays in this frame for the whole loop and keeps alive the maps, the error slot and the
// mutex that pump holds by reference.
async::Task<> StreamRouter::pump_bidi(std::shared_ptr<StreamRouter> self) {
    co_await pump<network::AcceptedBidi>(
        self->connection_, self->bidi_.senders, self->bidi_.ended, self->mutex_,
        [](network::quic::Connection c) { return network::accept_bidi(std::move(c)); });
}

async::Task<> StreamRouter::pump_uni(std::shared_ptr<StreamRouter> self) {
    co_await pump<network::AcceptedUni>(
        self->connection_, self->uni_.senders, self->uni_.ended, self->mutex_,
        [](network::quic::Connection c) { return network::accept_uni(std::move(c)); });
}

namespace {
// Call it with the router's mutex held, because the pump writes the error under that mutex.
network::NetworkError closed_error(const std::optional<network::NetworkError>& ended) {
    if (ended) return *ended;
    return network::NetworkError::connection_failed("connection closed");
}
}  // namespace

// Runs the lane's pump on the executor of whichever caller comes first, then waits on the queue
// for its own type. self keeps the router alive while this is suspended. An empty recv() means the
// queue was closed.
async::Task<network::NetResult<network::AcceptedBidi>> StreamRouter::accept_bidi(
    network::StreamType type) {
    auto self = shared_from_this();
    auto rx = receiver_for(bidi_, type);
    auto ex = co_await async::asio::this_coro::executor;
    start_bidi_pump(ex);
    auto got = co_await rx->recv();
    if (got) co_return std::move(*got);
    vz::Lock lock(mutex_);
    co_return std::unexpected(closed_error(bidi_.ended));
}

// Takes the same path as accept_bidi but on the other lane, so waiting here does not start
// accepting bidirectional streams.
async::Task<network::NetResult<network::AcceptedUni>> StreamRouter::accept_uni(
    network::StreamType type) {
    auto self = shared_from_this();
    auto rx = receiver_for(uni_, type);
    auto ex = co_await async::asio::this_coro::executor;
    start_uni_pump(ex);
    auto got = co_await rx->recv();
    if (got) co_return std::move(*got);
    vz::Lock lock(mutex_);
    co_return std::unexpected(closed_error(uni_.ended));
}

}  // namespace vz::core
