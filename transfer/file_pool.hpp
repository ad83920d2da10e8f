#pragma once
// The threads on which transfers read, hash and write file data, so that disk and hashing work
// overlaps with the network instead of holding a runtime thread in turn with it.
#include <boost/asio/thread_pool.hpp>

namespace vz::transfer {

boost::asio::thread_pool& file_pool();

// Returns once every piece of work handed to the file threads before the call has ended,
// including what such work still held of the caller's executor. A runtime that handed work to
// them calls it before it is destroyed.
void drain_file_pool();

}  // namespace vz::transfer
