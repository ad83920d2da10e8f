// Blocking mutexes and their locks, annotated for the compiler's checks.
//
//   Mutex / SharedMutex   a blocking mutex; it is taken only through a lock below
//   Lock                  holds a Mutex (or a SharedMutex exclusively) for its scope; unlock() and
//                         lock() let go of it and take it again; neither copied nor moved
//   SharedLock            holds a SharedMutex shared for its scope
//   CondVar               a condition variable that waits with a Lock
//
// The rule these serve: no blocking mutex is held where a coroutine can run or suspend — at a
// `co_await`, at a spawn (spawn_detached, co_spawn, block_on, asio::dispatch, or a plain
// function that calls one of them, at any depth: one declared in a header says so with
// VZ_SPAWNS), or at a call of a callback (which may do any of these). Take what is needed under the lock, let it go, then
// spawn, call or await.
//
// Two checks of the clang build enforce it (the annotations are empty for other compilers):
// clang's thread-safety analysis (-Wthread-safety, an error there) follows each lock through
// its unlock() and lock() calls on every path; the lock check plugin (tools/lock_check) rejects
// a lock object alive at any of the points above (taking an unlock() on every path before the
// point as letting go), a function declared in a header that spawns but is not declared
// VZ_SPAWNS, and any std:: mutex or lock type in the project's code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VZ_TSA(x) __attribute__((x))
// Marks a function that may run a coroutine at once on the calling thread (it spawns one, runs
// an event loop or dispatches a handler): it must not be called with a lock held.
#define VZ_SPAWNS [[clang::annotate("vz::spawns")]]
// Marks a function that calls callbacks with a lock held by design (their contract forbids them
// to spawn or wait): spawns and co_await under its locks are still errors.
#define VZ_CALLBACKS_UNDER_LOCK [[clang::annotate("vz::callbacks_under_lock")]]
#else
#define VZ_TSA(x)
#define VZ_SPAWNS
#define VZ_CALLBACKS_UNDER_LOCK
#endif

#define VZ_CAPABILITY(x) VZ_TSA(capability(x))
#define VZ_SCOPED_CAPABILITY VZ_TSA(scoped_lockable)
#define VZ_ACQUIRE(...) VZ_TSA(acquire_capability(__VA_ARGS__))
#define VZ_ACQUIRE_SHARED(...) VZ_TSA(acquire_shared_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_TSA(release_capability(__VA_ARGS__))
#define VZ_RELEASE_SHARED(...) VZ_TSA(release_shared_capability(__VA_ARGS__))
#define VZ_RELEASE_GENERIC(...) VZ_TSA(release_generic_capability(__VA_ARGS__))
#define VZ_REQUIRES(...) VZ_TSA(requires_capability(__VA_ARGS__))
#define VZ_GUARDED_BY(x) VZ_TSA(guarded_by(x))
#define VZ_NO_THREAD_SAFETY_ANALYSIS VZ_TSA(no_thread_safety_analysis)

namespace vz {

class Lock;
class SharedLock;
class CondVar;

class VZ_CAPABILITY("mutex") Mutex {
public:
    Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    friend class Lock;
    friend class CondVar;
    std::mutex m_;
};

class VZ_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

private:
    friend class Lock;
    friend class SharedLock;
    std::shared_mutex m_;
};

class VZ_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& m) VZ_ACQUIRE(m) VZ_NO_THREAD_SAFETY_ANALYSIS : mutex_(&m.m_), shared_(nullptr) { mutex_->lock(); }
    explicit Lock(SharedMutex& m) VZ_ACQUIRE(m) VZ_NO_THREAD_SAFETY_ANALYSIS : mutex_(nullptr), shared_(&m.m_) { shared_->lock(); }
    ~Lock() VZ_RELEASE() VZ_NO_THREAD_SAFETY_ANALYSIS {
        if (owns_) do_unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void unlock() VZ_RELEASE() VZ_NO_THREAD_SAFETY_ANALYSIS {
        do_unlock();
        owns_ = false;
    }
    void lock() VZ_ACQUIRE() VZ_NO_THREAD_SAFETY_ANALYSIS {
        if (mutex_) mutex_->lock();
        else shared_->lock();
        owns_ = true;
    }

private:
    friend class CondVar;
    void do_unlock() {
        if (mutex_) mutex_->unlock();
        else shared_->unlock();
    }
    std::mutex* mutex_;
    std::shared_mutex* shared_;
    bool owns_ = true;
};

class VZ_SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& m) VZ_ACQUIRE_SHARED(m) VZ_NO_THREAD_SAFETY_ANALYSIS : m_(m.m_) { m_.lock_shared(); }
    ~SharedLock() VZ_RELEASE() VZ_NO_THREAD_SAFETY_ANALYSIS { m_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    std::shared_mutex& m_;
};

// Waits release the lock while they block and hold it again when they return (the lock must
// hold a Mutex, not a SharedMutex).
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(Lock& lock) {
        Adopted a(lock);
        cv_.wait(a.lock);
    }
    template <class Pred>
    void wait(Lock& lock, Pred ready) {
        Adopted a(lock);
        cv_.wait(a.lock, std::move(ready));
    }
    template <class Rep, class Period>
    std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> d) {
        Adopted a(lock);
        return cv_.wait_for(a.lock, d);
    }
    template <class Rep, class Period, class Pred>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> d, Pred ready) {
        Adopted a(lock);
        return cv_.wait_for(a.lock, d, std::move(ready));
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> t) {
        Adopted a(lock);
        return cv_.wait_until(a.lock, t);
    }
    template <class Clock, class Duration, class Pred>
    bool wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> t, Pred ready) {
        Adopted a(lock);
        return cv_.wait_until(a.lock, t, std::move(ready));
    }

private:
    // The lock's mutex in a std::unique_lock for the wait, given back (still held) after it.
    struct Adopted {
        explicit Adopted(Lock& l) : lock(*l.mutex_, std::adopt_lock) {}
        ~Adopted() { lock.release(); }
        std::unique_lock<std::mutex> lock;
    };
    std::condition_variable cv_;
};

}  // namespace vz
