#pragma once
// The OS threads of one session (capture, encode, clipboard, audio, cursor): the session owns
// them, and its end waits until every one has returned and joins it, so no thread outlives what
// it uses (its devices, the X connection, the test's servers). A thread ends on its session's
// stop signal or when its channels close; the group itself never stops anything.
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/async.hpp"

namespace vz::core {

class SessionThreads {
  public:
    SessionThreads();
    // Joins every thread (blocking): the session must have told them to stop.
    ~SessionThreads();
    SessionThreads(const SessionThreads&) = delete;
    SessionThreads& operator=(const SessionThreads&) = delete;

    // Runs fn(args...) on a new thread of the group. What the thread was given is destroyed on
    // that thread before it counts as ended. False when the system refused a thread (logged as
    // "failed to spawn thread: ..."): only that piece is missing then.
    template <class Fn, class... Args>
    bool spawn(Fn&& fn, Args&&... args) {
        return start([f = std::forward<Fn>(fn),
                      bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            std::apply(std::move(f), std::move(bound));
        });
    }

    // Threads started and not yet returned.
    size_t running() const;
    // Blocks until every thread started so far has returned and joins them. Never call it from
    // one of the group's own threads.
    void join();
    // Completes once every thread started so far has returned (without blocking a runtime
    // thread meanwhile), and joins them.
    async::Task<> joined();

  private:
    struct State : async::detail::WaitCore {
        size_t running = 0;
    };
    bool start(std::move_only_function<void()> body);

    std::shared_ptr<State> state_;
    vz::Mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace vz::core
