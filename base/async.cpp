/*
 * Runs coroutines on a pool of threads and lets coroutines and plain threads wait for the same
 * locks and signals. Waiting coroutines are queued as completion handlers, and waiting threads
 * sleep on a condition variable. A waker changes the state under the mutex, releases it, and then
 * resumes coroutines through detail::complete, which posts to the executor stored with each
 * waiter. That executor has to be the coroutine's strand, which is why tasks are spawned through
 * on_strand.
 */
#include "base/lock.hpp"
#include "base/async.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"

namespace vz::async {

// The work guard keeps run() from returning while no task is queued, so the threads stay up when
// idle.
Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(context_)) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                // An exception that escapes a handler comes out of run(). Asio allows run() to be
                // called again without a restart, so the loop logs the error and the pool keeps
                // its thread. A normal return means the context was stopped.
                try {
                    context_.run();
                    return;
                } catch (const std::exception& e) {
                    log::error("vuzeruduze::runtime", "task failed", {{"error", e.what()}});
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // After context_.stop(), run() returns once the current handler is done; handlers still queued
    // are not run. A second call finds no threads and does nothing.
    work_.reset();
    context_.stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
}

Runtime& Runtime::shared() {
    // Intentionally leaked: tasks may still run while static objects are destroyed.
    static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
    return *rt;
}

asio::any_io_executor on_strand(const asio::any_io_executor& ex) {
    return asio::make_strand(ex);
}

void spawn_detached(asio::any_io_executor ex, Task<> task) {
    asio::co_spawn(on_strand(ex), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            log::error("vuzeruduze::runtime", "task failed", {{"error", err.what()}});
        } catch (...) {
            log::error("vuzeruduze::runtime", "task failed");
        }
    });
}

// The exception pointer is the whole result: null means the task succeeded. The calling thread is
// blocked meanwhile, so calling this on a runtime thread takes that thread away from the tasks.
template <>
void block_on<void>(asio::any_io_executor ex, Task<> task) {
    auto [tx, rx] = make_oneshot<std::exception_ptr>();
    asio::co_spawn(on_strand(ex), std::move(task),
                   [tx = std::move(tx)](std::exception_ptr e) mutable { tx.send(e); });
    // The completion handler owns tx. If the task is destroyed without completing, tx goes with it
    // and the receive comes back empty instead of hanging.
    auto r = rx.recv_blocking();
    if (!r) throw std::runtime_error("task abandoned");
    if (*r) std::rethrow_exception(*r);
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple delivers a cancellation as a value, which is dropped here, so a cancelled sleep
    // ends early without throwing from this wait.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<bool> with_timeout(Task<> task, std::chrono::steady_clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The operator starts both and cancels the one that loses. Index 0 stands for the task, so
    // true means that it finished before the timer.
    auto either = std::move(task) || std::move(wait);
    auto r = co_await std::move(either);
    co_return r.index() == 0;
}

namespace detail {

void complete(asio::any_io_executor ex, WaitHandler handler, error_code ec) {
    // `ex` is the waiting coroutine's strand, so clearing the slot cannot race an emit.
    asio::post(ex, [h = std::move(handler), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
    });
}

// (Lets go of the caller's lock, which the analysis cannot follow into a function.)
void WaitCore::wake_all(vz::Lock& lock) VZ_NO_THREAD_SAFETY_ANALYSIS {
    std::list<Entry> woken;
    // Taking the whole list under the lock means a cancel callback no longer finds its entry, so a
    // handler is not completed twice. A waiter that registers again after the unlock lands in the
    // new list and waits for the next change.
    woken.swap(waiters);
    lock.unlock();
    cv.notify_all();
    for (auto& e : woken) complete(e.executor, std::move(e.handler), {});
}

}  // namespace detail

void AsyncMutex::Guard::unlock() {
    if (!s_) return;
    // The pointer is dropped only afterwards, because release still uses the condition variable
    // once the mutex is free.
    release(*s_);
    s_.reset();
}

void AsyncMutex::release(State& s) {
    vz::Lock lock(s.mutex);
    if (s.waiters.empty()) {
        s.locked = false;
        return;
    }
    // The lock stays taken: it passes to the first waiter.
    State::Waiter next = std::move(s.waiters.front());
    s.waiters.pop_front();
    // A thread waiter is known by its flag. The flag lives on that thread's stack, so it is set
    // before the mutex is released; afterwards the thread may return and the flag is gone.
    if (next.granted) {
        *next.granted = true;
        lock.unlock();
        // Blocked threads share one condition variable, so all wake and each checks its own flag.
        s.cv.notify_all();
        return;
    }
    lock.unlock();
    detail::complete(next.executor, std::move(next.handler), {});
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    // Keeps the state alive while the coroutine is suspended, even if the AsyncMutex itself is
    // destroyed.
    auto s = s_;
    auto ex = co_await asio::this_coro::executor;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto wait = asio::async_initiate<decltype(token), void(error_code)>(
        [s, ex](auto concrete_handler) {
            detail::WaitHandler handler(std::move(concrete_handler));
            vz::Lock lock(s->mutex);
            if (!s->locked) {
                // Claimed now, before the coroutine resumes, so nobody can take the lock in
                // between.
                s->locked = true;
                lock.unlock();
                detail::complete(ex, std::move(handler), {});
                return;
            }
            const uint64_t id = s->next_id++;
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Held weakly, so a registered cancel callback does not keep the state alive.
                std::weak_ptr<State> weak = s;
                slot.assign([weak, id, ex](asio::cancellation_type) {
                    auto st = weak.lock();
                    if (!st) return;
                    vz::Lock l(st->mutex);
                    for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                        if (it->id != id) continue;
                        auto h = std::move(it->handler);
                        st->waiters.erase(it);
                        l.unlock();
                        detail::complete(ex, std::move(h), asio::error::operation_aborted);
                        return;
                    }
                    // Not queued any more: the lock was granted and the grant is on its way.
                });
            }
            // Queued under the same lock that covered the slot assignment, so a cancel callback
            // cannot search the queue before the entry is there.
            s->waiters.push_back({id, std::move(handler), ex, nullptr});
        },
        token);
    auto [ec] = co_await std::move(wait);
    // A cancelled waiter was removed from the queue without being granted the lock, so no Guard is
    // made and nothing has to be released.
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(s);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
    vz::Lock lock(s_->mutex);
    if (!s_->locked) {
        s_->locked = true;
        return Guard(s_);
    }
    bool granted = false;
    s_->waiters.push_back({s_->next_id++, {}, {}, &granted});
    // On return `locked` is still true: release passed it on without clearing it, and the Guard
    // takes it over.
    s_->cv.wait(lock, [&] { return granted; });
    return Guard(s_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    vz::Lock lock(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
}

size_t AsyncMutex::waiting() const {
    vz::Lock lock(s_->mutex);
    return s_->waiters.size();
}

bool StopToken::stop_requested() const {
    if (!s_) return false;
    vz::Lock lock(s_->mutex);
    return s_->stopped;
}

Task<> StopToken::wait() const {
    auto s = s_;
    if (!s) co_return;
    for (;;) {
        {
            vz::Lock lock(s->mutex);
            if (s->stopped) co_return;
        }
        // Evaluated again under the mutex when the wait is registered, so a stop requested after
        // the check above is not missed.
        auto ready = [s] { return s->stopped; };
        std::shared_ptr<detail::WaitCore> core = s;
        auto ex = co_await asio::this_coro::executor;
        auto [ec] = co_await detail::wait_change(ex, core, ready);
        if (ec) co_return;
    }
}

bool StopToken::wait_for(std::chrono::steady_clock::duration d) const {
    if (!s_) return false;
    vz::Lock lock(s_->mutex);
    // Returns the flag's value when the time is up. A token without a source returned false above,
    // without waiting.
    return s_->cv.wait_for(lock, d, [&] { return s_->stopped; });
}

StopSource::StopSource() : s_(std::make_shared<StopToken::State>()) {}

void StopSource::request_stop() {
    vz::Lock lock(s_->mutex);
    // Set under the mutex before waking; a waiter woken earlier would see false and go back to
    // waiting. Repeated requests change nothing.
    s_->stopped = true;
    s_->wake_all(lock);
}

}  // namespace vz::async
