#include "transfer/file_pool.hpp"

#include <latch>

#include <boost/asio/post.hpp>

namespace vz::transfer {

namespace {
constexpr int kFileThreads = 2;
}

boost::asio::thread_pool& file_pool() {
    static boost::asio::thread_pool pool(kFileThreads);
    return pool;
}

void drain_file_pool() {
    // Each thread takes one of these and waits there for the others: once all have met, none is
    // still inside work handed to the pool before.
    std::latch met(kFileThreads);
    std::latch left(kFileThreads);
    for (int i = 0; i < kFileThreads; ++i)
        boost::asio::post(file_pool(), [&] {
            met.arrive_and_wait();
            left.count_down();
        });
    left.wait();
}

}  // namespace vz::transfer
