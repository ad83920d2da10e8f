#pragma once
// A few threads that, together with the calling thread, run the numbered jobs of one call at a
// time: the parts of one picture (bands of rows) worked on at once. The threads live as long as
// the object; its owner makes every call.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <thread>
#include <utility>
#include <vector>

namespace vz::codec {

class RowWorkers {
  public:
    // `extra`: threads besides the caller's.
    explicit RowWorkers(unsigned extra);
    ~RowWorkers();
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    // Runs job(0) … job(n - 1), the caller's thread taking its share; returns once all have
    // finished.
    void run(size_t n, const std::function<void(size_t)>& job);
    // How many jobs run at once: the extra threads and the caller.
    unsigned width() const { return static_cast<unsigned>(threads_.size()) + 1; }

  private:
    void serve();

    vz::Mutex mutex_;
    vz::CondVar wake_, done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t count_ = 0, next_ = 0, finished_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// Rows [first, last) of the k-th of n parts of a picture `height` rows high, each part starting
// at an even row (so with its own chroma rows) and at least two rows high; n is at most
// height / 16.
std::pair<uint32_t, uint32_t> row_part(uint32_t height, size_t k, size_t n);

// The processors this process may run on: its affinity (a program pinned to two cores gets two),
// not all the machine has.
unsigned usable_processors();

// Parts a decoded picture is converted (or scaled into the window) in at once: one below 720p,
// else one for every core this process may run on, at most four. A large picture's conversion
// and scaling come after its decode and before the next picture's, so the cores are free then.
unsigned conversion_parts(uint32_t width, uint32_t height);

// Row workers sized at the first picture of 720p or more by `parts` (how many parts a picture of
// that size is worked on in at once), and kept from then on; none while the pictures are
// smaller, and none when one part is enough.
class PictureWorkers {
  public:
    using Parts = unsigned (*)(uint32_t width, uint32_t height);
    explicit PictureWorkers(Parts parts = conversion_parts) : parts_(parts) {}

    // The workers for a picture of this size, or null (the caller's thread alone).
    RowWorkers* get(uint32_t width, uint32_t height);

  private:
    Parts parts_;
    bool chosen_ = false;
    std::unique_ptr<RowWorkers> workers_;
};

}  // namespace vz::codec
