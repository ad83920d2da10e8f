// Cases for the lock checks of the clang build (base/lock.hpp): compiled with clang's
// thread-safety analysis and the lock check plugin in clang's -verify mode, which fails unless
// exactly the diagnostics marked `expected-error` are reported, each on its line.
#include <functional>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "base/async.hpp"
#include "base/lock.hpp"
#include "tests/lock_check/spawners.hpp"

namespace vz::lockcheck {

using async::Task;
namespace asio = boost::asio;

vz::Mutex m;
vz::SharedMutex sm;
asio::any_io_executor ex;

Task<> work() { co_return; }

// A spawn one and two calls away from the lock.
VZ_SPAWNS void start_worker() { async::spawn_detached(ex, work()); }
VZ_SPAWNS void restart() { start_worker(); }
// A function declared in a header must say there that it spawns (its callers elsewhere see only
// the declaration); one of this file is followed through its body.
void forgets() { async::spawn_detached(ex, work()); }  // expected-error@spawners.hpp:10 {{'vz::lockcheck::forgets' calls 'vz::async::spawn_detached', which may run a coroutine at once, but is not declared VZ_SPAWNS on its first declaration}}
VZ_SPAWNS void declared_later() { async::spawn_detached(ex, work()); }  // expected-error@spawners.hpp:11 {{'vz::lockcheck::declared_later' calls 'vz::async::spawn_detached'}}
namespace {
void start_here() { async::spawn_detached(ex, work()); }
void restart_here() { start_here(); }
void idle_here() {}
}  // namespace

// Two functions named `start`: only the one that spawns may not be called under a lock.
struct Pump {
    VZ_SPAWNS void start() { async::spawn_detached(ex, work()); }
};
struct Meter {
    void start() { started = true; }
    bool started = false;
};

struct Base {
    virtual ~Base() = default;
    virtual void kick() {}
    VZ_SPAWNS virtual void launch() {}
};
struct Derived : Base {
    VZ_SPAWNS void kick() override { async::spawn_detached(ex, work()); }  // expected-error {{'vz::lockcheck::Derived::kick' may run a coroutine at once (VZ_SPAWNS) but overrides 'vz::lockcheck::Base::kick'}}
    VZ_SPAWNS void launch() override { async::spawn_detached(ex, work()); }
};

void spawn_under_lock() {
    auto l = vz::Lock{m};
    async::spawn_detached(ex, work());  // expected-error {{call of 'vz::async::spawn_detached' with lock 'l' held}}
}

void block_on_under_lock() {
    vz::Lock l(m);
    async::block_on(ex, work());  // expected-error {{call of 'vz::async::block_on' with lock 'l' held}}
}

void co_spawn_under_lock() {
    vz::Lock l(m);
    asio::co_spawn(ex, work(), asio::detached);  // expected-error {{call of 'boost::asio::co_spawn' with lock 'l' held}}
}

void two_calls_deep() {
    vz::Lock l(m);
    restart();  // expected-error {{call of 'vz::lockcheck::restart' with lock 'l' held}}
    restart_here();  // expected-error {{call of 'vz::lockcheck::(anonymous namespace)::restart_here' with lock 'l' held}}
    defined_elsewhere();  // expected-error {{call of 'vz::lockcheck::defined_elsewhere' with lock 'l' held}}
    idle_here();
}

void same_names(Pump& pump, Meter& meter) {
    vz::Lock l(m);
    meter.start();
    pump.start();  // expected-error {{call of 'vz::lockcheck::Pump::start' with lock 'l' held}}
}

void virtual_spawner(Base& b) {
    vz::Lock l(m);
    b.launch();  // expected-error {{call of 'vz::lockcheck::Base::launch' with lock 'l' held}}
}

void shared_lock() {
    vz::SharedLock l(sm);
    async::spawn_detached(ex, work());  // expected-error {{call of 'vz::async::spawn_detached' with lock 'l' held}}
}

void exclusive_on_shared_mutex() {
    vz::Lock l(sm);
    start_worker();  // expected-error {{call of 'vz::lockcheck::start_worker' with lock 'l' held}}
}

void unlocked_first() {
    vz::Lock l(m);
    l.unlock();
    async::spawn_detached(ex, work());
}

void relocked() {
    vz::Lock l(m);
    l.unlock();
    start_worker();
    l.lock();
    start_worker();  // expected-error {{call of 'vz::lockcheck::start_worker' with lock 'l' held}}
}

void unlock_on_one_branch(bool b) {
    vz::Lock l(m);
    if (b) l.unlock();
    start_worker();  // expected-error {{call of 'vz::lockcheck::start_worker' with lock 'l' held}}
}

void unlock_in_a_loop(int n) {
    vz::Lock l(m);  // expected-note {{mutex acquired here}}
    for (int i = 0; i < n; ++i) {  // expected-error {{expecting mutex 'm' to be held at start of each loop}}
        start_worker();  // expected-error {{call of 'vz::lockcheck::start_worker' with lock 'l' held}}
        l.unlock();
    }
}

void unlock_before_one_case(int c) {
    vz::Lock l(m);
    switch (c) {
    case 0:
        l.unlock();
        break;
    case 1:
        start_worker();  // expected-error {{call of 'vz::lockcheck::start_worker' with lock 'l' held}}
        break;
    }
}

void scope_ended() {
    {
        vz::Lock l(m);
    }
    start_worker();
}

void dispatch_under_lock() {
    vz::Lock l(m);
    asio::post(ex, [] {});  // a post never runs the handler at once
    asio::dispatch(ex, [] {});  // expected-error {{call of 'boost::asio::dispatch' with lock 'l' held}}
}

void callbacks_under_lock(const std::function<void()>& on_done, void (*fn)()) {
    auto notify = [&] { on_done(); };
    auto kick = [] { start_worker(); };
    auto sum = [](int a, int b) { return a + b; };  // a lambda of this file is followed
    vz::Lock l(m);
    on_done();  // expected-error {{callback called with lock 'l' held}}
    notify();   // expected-error {{callback called with lock 'l' held}}
    kick();     // expected-error {{callback called with lock 'l' held}}
    fn();       // expected-error {{callback called with lock 'l' held}}
    sum(1, 2);
}

// Observers called under a lock by design: only the callbacks are let through.
VZ_CALLBACKS_UNDER_LOCK void notify_observers(const std::function<void()>& observer) {
    vz::Lock l(m);
    observer();
    start_worker();  // expected-error {{call of 'vz::lockcheck::start_worker' with lock 'l' held}}
}

template <class F>
void call_now(F f) {
    f();
}

void run_later(std::function<void()> f);  // of another file

void spawning_lambda_under_lock() {
    vz::Lock l(m);
    call_now([] { async::spawn_detached(ex, work()); });  // expected-error {{call of 'vz::lockcheck::call_now' with lock 'l' held}}
    run_later([] { async::spawn_detached(ex, work()); });  // expected-error {{a lambda that calls 'vz::async::spawn_detached' passed to a call with lock 'l' held}}
    call_now([] {});
}

void lambda_runs_later() {
    vz::Lock l(m);
    // The lambda's body runs when it is called, without this lock; its own locks are its own.
    auto later = [] {
        vz::Lock inner(m);
        async::spawn_detached(ex, work());  // expected-error {{call of 'vz::async::spawn_detached' with lock 'inner' held}}
    };
    l.unlock();
    later();
}

Task<> co_await_under_lock() {
    vz::Lock l(m);
    co_await work();  // expected-error {{co_await with lock 'l' held}}
}

Task<> co_await_after_unlock(bool b) {
    vz::Lock l(m);
    l.unlock();
    co_await work();
    if (b) l.lock();
    co_await work();  // expected-error {{co_await with lock 'l' held}}
}

Task<> co_await_in_inner_scope() {
    {
        vz::Lock l(m);
    }
    co_await work();
    vz::Lock l(m);
    while (true) co_await work();  // expected-error {{co_await with lock 'l' held}}
}

// The admission as it once was: the prompt's watcher was spawned under the session's mutex; the
// spawn ran it at once on this thread, and when the viewer had already closed it locked the
// same mutex.
Task<> watch_prompt() { co_return; }
Task<> admit(bool closed) {
    uint64_t prompt = 0;
    {
        vz::Lock lock(m);
        if (closed) co_return;
        ++prompt;
        async::spawn_detached(ex, watch_prompt());  // expected-error {{call of 'vz::async::spawn_detached' with lock 'lock' held}}
    }
    co_await work();
}

// The async mutex may be held across a suspension: it blocks no thread.
Task<> async_mutex(async::AsyncMutex& am) {
    auto guard = co_await am.lock();
    co_await work();
}

// A coroutine that spawns needs no mark: calling it only makes the task.
Task<> spawning_coroutine() {
    async::spawn_detached(ex, work());
    co_return;
}

void coroutine_made_under_lock() {
    vz::Lock l(m);
    auto task = spawning_coroutine();
}

// The std:: types are not followed, so they are refused.
std::mutex plain;  // expected-error {{'std::mutex' is not followed by the lock checks}}
void std_locks() {
    auto a = std::unique_lock{plain};  // expected-error {{'std::unique_lock' is not followed by the lock checks}}
    std::lock_guard b(plain);          // expected-error {{'std::lock_guard' is not followed by the lock checks}}
}

// Thread-safety analysis: unlock and lock must pair up on every path.
void unlock_twice() {
    vz::Lock l(m);
    l.unlock();  // expected-note {{mutex released here}}
    l.unlock();  // expected-error {{releasing mutex 'm' that was not held}}
}

void lock_twice() {
    vz::Lock l(m);  // expected-note {{mutex acquired here}}
    l.lock();  // expected-error {{acquiring mutex 'm' that is already held}}
}

}  // namespace vz::lockcheck
