#pragma once
// Async primitives on Boost.Asio coroutines that also serve plain OS threads:
//   Runtime      the shared multi-threaded io_context ("the async runtime")
//   Channel      bounded (or unbounded) multi-producer channel, closed when the last sender goes
//   AsyncMutex   a mutex a coroutine can wait for without blocking its thread
//   OneShot      a single value handed from one side to the other
//   StopSource   a stop signal that threads and tasks can poll or wait on
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vz::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

template <class T = void>
using Task = asio::awaitable<T>;

// ---------------------------------------------------------------------------------------------
// Runtime

class Runtime {
public:
    explicit Runtime(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, started on first use with one thread per core (at least 2).
    static Runtime& shared();

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

    // Stops the event loop and joins its threads (the destructor does this too).
    void stop();

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Every task runs on a strand of its own: the completions of its operations, and cancellation
// emitted by awaitable operators (||, &&), never run on two threads at once. Code that calls
// asio::co_spawn directly must do the same (on_strand).
asio::any_io_executor on_strand(const asio::any_io_executor& ex);

// Runs a task on a strand of `ex`, detached. An exception thrown by the task is logged.
VZ_SPAWNS void spawn_detached(asio::any_io_executor ex, Task<> task);

// Runs a task to completion from a plain thread and returns its result.
template <class T>
VZ_SPAWNS T block_on(asio::any_io_executor ex, Task<T> task);

// Sleeps inside a coroutine.
Task<> sleep_for(std::chrono::steady_clock::duration d);

// Waits for `task` at most `d`; empty on time-out (the task is cancelled). When the task and the
// timer finish together the task's result is dropped, so the task must not consume anything that
// would be lost that way (for a channel, use Receiver::recv_for).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration d);
Task<bool> with_timeout(Task<> task, std::chrono::steady_clock::duration d);

// ---------------------------------------------------------------------------------------------
// Waiting machinery shared by the primitives below.

namespace detail {

using WaitHandler = asio::any_completion_handler<void(error_code)>;

// State guarded by one vz::Mutex, with waiters that are coroutines (handlers) or threads (cv).
struct WaitCore : std::enable_shared_from_this<WaitCore> {
    vz::Mutex mutex;
    vz::CondVar cv;

    struct Entry {
        uint64_t id;
        WaitHandler handler;
        asio::any_io_executor executor;  // where the waiter resumes
        uint64_t tag = 0;                // what the waiter waits for (see wake_tagged)
    };
    // A list: erasing a cancelled waiter must not move the others, because moving an
    // any_completion_handler by assignment recurses without end in Boost 1.81.
    std::list<Entry> waiters;
    uint64_t next_id = 1;

    virtual ~WaitCore() = default;

    // Wakes every waiter; call with `lock` held, it is released on return.
    void wake_all(vz::Lock& lock);
    // Wakes the waiters whose tag `which(tag)` picks, the others wait on; call with `lock` held,
    // it is released on return. Threads waiting on `cv` are woken too.
    template <class Which>
    void wake_tagged(vz::Lock& lock, const Which& which);
};

void complete(asio::any_io_executor ex, WaitHandler handler, error_code ec);

// Suspends the calling coroutine until `ready()` holds (checked under the core's mutex) or some
// state change wakes it; the caller loops and re-checks. Returns operation_aborted on cancellation.
// Returns an awaitable that completes when `ready()` holds (checked under the core's mutex at
// registration) or some state change wakes it; the caller loops and re-checks. It yields a
// tuple holding operation_aborted when the wait is cancelled.
// Callers pass named objects: GCC 12 mishandles temporaries with destructors in co_await operands.
// `tag` says what the waiter waits for, to a core woken by wake_tagged.
template <class Ready>
auto wait_change(const asio::any_io_executor& ex, const std::shared_ptr<WaitCore>& core,
                 const Ready& ready, uint64_t tag = 0) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(error_code)>(
        [core, ready, ex, tag](auto concrete_handler) mutable {
            WaitHandler handler(std::move(concrete_handler));
            vz::Lock lock(core->mutex);
            if (ready()) {
                lock.unlock();
                complete(ex, std::move(handler), {});
                return;
            }
            uint64_t id = core->next_id++;
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<WaitCore> weak = core;
                slot.assign([weak, id, ex](asio::cancellation_type) {
                    auto c = weak.lock();
                    if (!c) return;
                    vz::Lock l(c->mutex);
                    for (auto it = c->waiters.begin(); it != c->waiters.end(); ++it) {
                        if (it->id == id) {
                            auto h = std::move(it->handler);
                            c->waiters.erase(it);
                            l.unlock();
                            complete(ex, std::move(h), asio::error::operation_aborted);
                            return;
                        }
                    }
                });
            }
            core->waiters.push_back({id, std::move(handler), ex, tag});
        },
        token);
}

template <class Which>
void WaitCore::wake_tagged(vz::Lock& lock, const Which& which) VZ_NO_THREAD_SAFETY_ANALYSIS {
    // Spliced, never moved: see `waiters`.
    std::list<Entry> woken;
    for (auto it = waiters.begin(); it != waiters.end();) {
        auto next = std::next(it);
        if (which(it->tag)) woken.splice(woken.end(), waiters, it);
        it = next;
    }
    lock.unlock();
    cv.notify_all();
    for (auto& e : woken) complete(e.executor, std::move(e.handler), {});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Channel

enum class SendStatus { Ok, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState : WaitCore {
    std::deque<T> items;
    size_t capacity = 0;
    size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // no more values will be accepted
};
}  // namespace detail

// Creates a channel holding at most `capacity` values (0 means unbounded).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    explicit operator bool() const { return s_ != nullptr; }

    SendStatus try_send(T value) {
        if (!s_) return SendStatus::Closed;
        vz::Lock lock(s_->mutex);
        if (s_->closed) return SendStatus::Closed;
        if (s_->items.size() >= s_->capacity) return SendStatus::Full;
        s_->items.push_back(std::move(value));
        s_->wake_all(lock);
        return SendStatus::Ok;
    }

    // Blocks the calling thread while the channel is full. False when the channel is closed.
    bool send_blocking(T value) {
        if (!s_) return false;
        vz::Lock lock(s_->mutex);
        s_->cv.wait(lock, [&] { return s_->closed || s_->items.size() < s_->capacity; });
        if (s_->closed) return false;
        s_->items.push_back(std::move(value));
        s_->wake_all(lock);
        return true;
    }

    // Waits (without blocking the thread) while the channel is full. False when closed/cancelled.
    Task<bool> send(T value) {
        auto s = s_;
        if (!s) co_return false;
        for (;;) {
            {
                vz::Lock lock(s->mutex);
                if (s->closed) co_return false;
                if (s->items.size() < s->capacity) {
                    s->items.push_back(std::move(value));
                    s->wake_all(lock);
                    co_return true;
                }
            }
            auto ready = [s] { return s->closed || s->items.size() < s->capacity; };
            std::shared_ptr<detail::WaitCore> core = s;
            auto ex = co_await asio::this_coro::executor;
            auto [ec] = co_await detail::wait_change(ex, core, ready);
            if (ec) co_return false;
        }
    }

    // Closes the channel for every sender; values already queued can still be received.
    void close() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        s_->closed = true;
        s_->wake_all(lock);
    }

    bool is_closed() const {
        if (!s_) return true;
        vz::Lock lock(s_->mutex);
        return s_->closed;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        if (--s_->senders == 0) {
            s_->closed = true;
            s_->wake_all(lock);
        }
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            detach();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    explicit operator bool() const { return s_ != nullptr; }

    // A queued value, if any (never waits).
    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        vz::Lock lock(s_->mutex);
        return pop(lock);
    }

    // Blocks until a value arrives; empty once the channel is closed and drained.
    std::optional<T> recv_blocking() {
        if (!s_) return std::nullopt;
        vz::Lock lock(s_->mutex);
        s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->closed; });
        return pop(lock);
    }

    // As recv_blocking, but gives up after `d`; `timed_out` tells a time-out from a close.
    std::optional<T> recv_blocking_for(std::chrono::steady_clock::duration d,
                                       bool* timed_out = nullptr) {
        if (timed_out) *timed_out = false;
        if (!s_) return std::nullopt;
        vz::Lock lock(s_->mutex);
        bool ready = s_->cv.wait_for(lock, d, [&] { return !s_->items.empty() || s_->closed; });
        if (!ready && timed_out) *timed_out = true;
        return pop(lock);
    }

    // Waits without blocking the thread; empty once closed and drained, or when cancelled.
    Task<std::optional<T>> recv() {
        auto s = s_;
        if (!s) co_return std::nullopt;
        for (;;) {
            {
                vz::Lock lock(s->mutex);
                if (!s->items.empty() || s->closed) co_return pop_from(*s, lock);
            }
            auto ready = [s] { return !s->items.empty() || s->closed; };
            std::shared_ptr<detail::WaitCore> core = s;
            auto ex = co_await asio::this_coro::executor;
            auto [ec] = co_await detail::wait_change(ex, core, ready);
            if (ec) co_return std::nullopt;
        }
    }

    // Waits at most `d` for a value; empty on time-out or once closed and drained (`timed_out`
    // tells which). Unlike with_timeout(recv(), d), a value is never taken and then dropped.
    Task<std::optional<T>> recv_for(std::chrono::steady_clock::duration d, bool* timed_out = nullptr) {
        if (timed_out) *timed_out = false;
        auto s = s_;
        if (!s) co_return std::nullopt;
        auto deadline = std::chrono::steady_clock::now() + d;
        for (;;) {
            {
                vz::Lock lock(s->mutex);
                if (!s->items.empty() || s->closed) co_return pop_from(*s, lock);
            }
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                if (timed_out) *timed_out = true;
                co_return std::nullopt;
            }
            // Only the wait is raced against the timer; taking a value happens after it.
            auto ready = [s] { return !s->items.empty() || s->closed; };
            std::shared_ptr<detail::WaitCore> core = s;
            auto ex = co_await asio::this_coro::executor;
            auto wait = detail::wait_change(ex, core, ready);
            asio::steady_timer timer(ex, left);
            auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            using namespace asio::experimental::awaitable_operators;
            auto either = std::move(wait) || std::move(tick);
            co_await std::move(either);
        }
    }

    // Closes the channel from the receiving side: senders fail from now on.
    void close() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        s_->closed = true;
        s_->wake_all(lock);
    }

    bool is_closed() const {
        if (!s_) return true;
        vz::Lock lock(s_->mutex);
        return s_->closed;
    }
    size_t size() const {
        if (!s_) return 0;
        vz::Lock lock(s_->mutex);
        return s_->items.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    static std::optional<T> pop_from(detail::ChannelState<T>& s, vz::Lock& lock) {
        if (s.items.empty()) return std::nullopt;
        T v = std::move(s.items.front());
        s.items.pop_front();
        s.wake_all(lock);  // room for a waiting sender
        return v;
    }
    std::optional<T> pop(vz::Lock& lock) { return pop_from(*s_, lock); }
    void detach() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        s_->receiver_alive = false;
        s_->closed = true;
        s_->items.clear();
        s_->wake_all(lock);
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity == 0 ? std::numeric_limits<size_t>::max() : capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

// Grants the lock in request order: unlocking hands it straight to the longest waiting task or
// thread, so a newcomer never overtakes a waiter.
class AsyncMutex {
    struct State {
        vz::Mutex mutex;
        vz::CondVar cv;  // threads in lock_blocking wait here for their grant
        bool locked = false;
        struct Waiter {
            uint64_t id;
            detail::WaitHandler handler;     // a task; empty for a thread
            asio::any_io_executor executor;  // where the task resumes
            bool* granted = nullptr;         // a thread's flag, set under `mutex`
        };
        std::deque<Waiter> waiters;
        uint64_t next_id = 1;
    };

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return s_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    AsyncMutex() : s_(std::make_shared<State>()) {}

    // Throws operation_aborted when the waiting task is cancelled before its turn.
    Task<Guard> lock();
    Guard lock_blocking();
    // Fails while the lock is held, and so also while anyone waits for it.
    std::optional<Guard> try_lock();
    // How many tasks and threads wait for the lock.
    size_t waiting() const;

private:
    static void release(State& s);
    std::shared_ptr<State> s_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Lock {
    public:
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        void unlock() { guard_.unlock(); }

    private:
        friend class Guarded;
        Lock(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    Task<Lock> lock() { co_return Lock(co_await mutex_.lock(), &value_); }
    Lock lock_blocking() { return Lock(mutex_.lock_blocking(), &value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

// ---------------------------------------------------------------------------------------------
// OneShot

namespace detail {
template <class T>
struct OneShotState : WaitCore {
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    explicit operator bool() const { return s_ != nullptr; }

    // Hands over the value. False when the receiver is gone (the value is dropped).
    bool send(T value) {
        auto s = std::move(s_);
        if (!s) return false;
        vz::Lock lock(s->mutex);
        s->sender_gone = true;
        if (s->receiver_gone) {
            s->wake_all(lock);
            return false;
        }
        s->value = std::move(value);
        s->wake_all(lock);
        return true;
    }

    bool receiver_gone() const {
        if (!s_) return true;
        vz::Lock lock(s_->mutex);
        return s_->receiver_gone;
    }

private:
    void drop() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        s_->sender_gone = true;
        s_->wake_all(lock);
        s_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // The value; empty when the sender went away without sending (or on cancellation).
    Task<std::optional<T>> recv() {
        auto s = s_;
        if (!s) co_return std::nullopt;
        for (;;) {
            {
                vz::Lock lock(s->mutex);
                if (s->value || s->sender_gone) co_return take(*s);
            }
            auto ready = [s] { return s->value || s->sender_gone; };
            std::shared_ptr<detail::WaitCore> core = s;
            auto ex = co_await asio::this_coro::executor;
            auto [ec] = co_await detail::wait_change(ex, core, ready);
            if (ec) co_return std::nullopt;
        }
    }

    std::optional<T> recv_blocking() {
        if (!s_) return std::nullopt;
        vz::Lock lock(s_->mutex);
        s_->cv.wait(lock, [&] { return s_->value || s_->sender_gone; });
        return take(*s_);
    }

    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        vz::Lock lock(s_->mutex);
        return take(*s_);
    }

private:
    static std::optional<T> take(detail::OneShotState<T>& s) {
        if (!s.value) return std::nullopt;
        std::optional<T> v = std::move(s.value);
        s.value.reset();
        s.taken = true;
        return v;
    }
    void drop() {
        if (!s_) return;
        vz::Lock lock(s_->mutex);
        s_->receiver_gone = true;
        s_->wake_all(lock);
        s_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Stop signal

class StopToken {
    struct State : detail::WaitCore {
        bool stopped = false;
    };

public:
    StopToken() = default;

    bool stop_requested() const;
    // Waits in a coroutine until a stop is requested (returns at once on cancellation too).
    Task<> wait() const;
    // Blocks a thread for at most `d`; true when a stop was requested.
    bool wait_for(std::chrono::steady_clock::duration d) const;

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class StopSource {
public:
    StopSource();
    void request_stop();
    bool stop_requested() const { return token().stop_requested(); }
    StopToken token() const { return StopToken(s_); }

private:
    std::shared_ptr<StopToken::State> s_;
};

// ---------------------------------------------------------------------------------------------
// Template definitions

template <class T>
T block_on(asio::any_io_executor ex, Task<T> task) {
    auto [tx, rx] = make_oneshot<std::variant<std::monostate, T, std::exception_ptr>>();
    asio::co_spawn(on_strand(ex), std::move(task),
                   [tx = std::move(tx)](std::exception_ptr e, T value) mutable {
                       if (e)
                           tx.send(e);
                       else
                           tx.send(std::move(value));
                   });
    auto r = rx.recv_blocking();
    if (!r || std::holds_alternative<std::monostate>(*r))
        throw std::runtime_error("task abandoned");
    if (auto* e = std::get_if<std::exception_ptr>(&*r)) std::rethrow_exception(*e);
    return std::move(std::get<T>(*r));
}

template <>
VZ_SPAWNS void block_on<void>(asio::any_io_executor ex, Task<> task);

template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // Named operands: GCC 12 mishandles temporaries inside a co_await expression.
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(task) || std::move(wait);
    auto r = co_await std::move(either);
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

}  // namespace vz::async
