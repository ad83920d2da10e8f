/*
 * Spreads numbered jobs over waiting threads and the caller, and decides how many parts a picture
 * is split into. One mutex guards the job pointer and counters; numbers are claimed under it,
 * while jobs run with it released.
 */
#include "base/lock.hpp"
#include "codec/workers.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>

namespace vz::codec {

RowWorkers::RowWorkers(unsigned extra) {
    threads_.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) threads_.emplace_back([this] { serve(); });
}

// Workers finish a job in progress, then see the flag and leave; joining waits for that.
RowWorkers::~RowWorkers() {
    {
        vz::Lock lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void RowWorkers::run(size_t n, const std::function<void(size_t)>& job) {
    vz::Lock lock(mutex_);
    job_ = &job;
    count_ = n;
    next_ = 0;
    finished_ = 0;
    wake_.notify_all();
    while (next_ < count_) {
        size_t i = next_++;
        lock.unlock();
        job(i);
        lock.lock();
        ++finished_;
    }
    // The caller may run out of numbers while workers are still busy. Waiting here keeps `job`,
    // held only by pointer, alive until its last use.
    done_.wait(lock, [&] { return finished_ == count_; });
    job_ = nullptr;
}

void RowWorkers::serve() {
    vz::Lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || (job_ && next_ < count_); });
        if (quit_) return;
        size_t i = next_++;
        const auto* job = job_;
        lock.unlock();
        (*job)(i);
        lock.lock();
        if (++finished_ == count_) done_.notify_all();
    }
}

// Edges are rounded down to even rows, except the last, which is the height itself. With 1082 rows
// in 4 parts they are 0, 270, 540, 810 and 1082.
std::pair<uint32_t, uint32_t> row_part(uint32_t height, size_t k, size_t n) {
    auto edge = [&](size_t i) -> uint32_t {
        if (i >= n) return height;
        return static_cast<uint32_t>(uint64_t(height) * i / n) & ~1u;
    };
    return {edge(k), edge(k + 1)};
}

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

unsigned conversion_parts(uint32_t width, uint32_t height) {
    if (uint64_t(width) * height < 1280ull * 720) return 1;
    return std::clamp(usable_processors(), 1u, 4u);
}

// The choice is made once, so later pictures of any size get the same workers.
RowWorkers* PictureWorkers::get(uint32_t width, uint32_t height) {
    if (!chosen_ && uint64_t(width) * height >= 1280ull * 720) {
        chosen_ = true;
        if (unsigned parts = parts_(width, height); parts > 1)
            workers_ = std::make_unique<RowWorkers>(parts - 1);
    }
    return workers_.get();
}

}  // namespace vz::codec
