#include "transfer/file_pool.hpp"

namespace vz::transfer {

boost::asio::thread_pool& file_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace vz::transfer
