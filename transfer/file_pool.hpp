#pragma once
// The threads on which transfers read, hash and write file data, so that disk and hashing work
// overlaps with the network instead of holding a runtime thread in turn with it.
#include <boost/asio/thread_pool.hpp>

namespace vz::transfer {

boost::asio::thread_pool& file_pool();

}  // namespace vz::transfer
