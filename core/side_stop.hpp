#pragma once
// How the side channels of a session learn that the session is over. A session may keep its
// stop signal as an async::StopSource or as a shared flag; either is wrapped here so that threads
// can poll and sleep on it and tasks can race their waits against it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"

namespace vz::core {

class SessionStopSignal {
  public:
    // A signal that never fires: the pieces end only on their own conditions.
    static SessionStopSignal never();
    static SessionStopSignal from_token(async::StopToken token);
    // A flag that is polled (every 50 ms while waiting).
    static SessionStopSignal from_flag(std::shared_ptr<std::atomic<bool>> flag);

    SessionStopSignal();

    bool stopped() const { return stopped_(); }
    // Completes once the session is over (or when the wait is cancelled).
    async::Task<> wait() const { return wait_(); }
    // Sleeps a thread for `d` or until the session is over; true when it is over.
    bool sleep_for(std::chrono::steady_clock::duration d) const { return sleep_(d); }

  private:
    struct Raw {};
    explicit SessionStopSignal(Raw) {}
    std::function<bool()> stopped_;
    std::function<async::Task<>()> wait_;
    std::function<bool(std::chrono::steady_clock::duration)> sleep_;
};

// Awaits `task` unless the session ends first (then the task is cancelled and nothing returns).
template <class T>
async::Task<std::optional<T>> unless_stopped(async::Task<T> task, SessionStopSignal stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Named operands: GCC 12 mishandles temporaries inside a co_await expression.
    auto waiter = stop.wait();
    auto either = std::move(task) || std::move(waiter);
    auto r = co_await std::move(either);
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The same for a task without a result: true when it completed.
async::Task<bool> unless_stopped(async::Task<> task, SessionStopSignal stop);

}  // namespace vz::core
