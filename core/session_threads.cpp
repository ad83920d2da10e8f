/*
 * Starts, counts and joins a session's OS threads. start() raises a shared count before spawning,
 * the thread lowers it as its last step, and joined() waits for zero before it calls the blocking
 * join().
 */
#include "base/lock.hpp"
#include "core/session_threads.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/session.hpp"

namespace vz::core {

SessionThreads::SessionThreads() : state_(std::make_shared<State>()) {}

SessionThreads::~SessionThreads() { join(); }

bool SessionThreads::start(std::move_only_function<void()> body) {
    {
        vz::Lock lock(state_->mutex);
        // Counted before the spawn, so joined() cannot see zero while a thread is still starting;
        // a failed spawn takes it back through finished().
        ++state_->running;
    }
    // Holds the shared state rather than `this`, so the count stays valid for as long as a thread
    // needs it.
    auto finished = [state = state_] {
        vz::Lock lock(state->mutex);
        --state->running;
        state->wake_all(lock);
    };
    try {
        std::thread thread([body = std::move(body), finished]() mutable {
            {
                // Everything the thread was handed goes before it counts as ended.
                auto run = std::move(body);
                // The body must not throw: an exception leaving a std::thread's function
                // terminates the program.
                run();
            }
            finished();
        });
        vz::Lock lock(threads_mutex_);
        threads_.push_back(std::move(thread));
        return true;
    } catch (const std::system_error& e) {
        finished();
        log::error(kSessionTarget, fmt::format("failed to spawn thread: {}", e.what()));
        return false;
    }
}

size_t SessionThreads::running() const {
    vz::Lock lock(state_->mutex);
    return state_->running;
}

void SessionThreads::join() {
    std::vector<std::thread> threads;
    {
        vz::Lock lock(threads_mutex_);
        // Taking the list out keeps the lock short and makes a second join(), such as the
        // destructor's after joined(), find nothing to do.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

async::Task<> SessionThreads::joined() {
    auto state = state_;
    std::shared_ptr<async::detail::WaitCore> core = state;
    auto ex = co_await async::asio::this_coro::executor;
    auto ended = [state] { return state->running == 0; };
    for (;;) {
        {
            vz::Lock lock(state->mutex);
            if (state->running == 0) break;
        }
        auto [ec] = co_await async::detail::wait_change(ex, core, ended);
        if (ec) co_return;  // cancelled: the destructor still joins
    }
    // Every thread has returned from its body: joining only collects them.
    join();
}

}  // namespace vz::core
