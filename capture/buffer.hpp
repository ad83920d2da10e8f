#pragma once
// A shared, immutable, reference-counted byte buffer: the pixel and payload type of the capture
// and codec libraries. Filled once by its producer, then only read (from any thread).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vz::capture {

class SharedBuffer {
  public:
    SharedBuffer() = default;

    // A writable buffer of `size` uninitialised bytes; freeze() hands out the shared form.
    class Builder {
      public:
        explicit Builder(size_t size)
            : data_(size ? std::make_shared_for_overwrite<uint8_t[]>(size) : nullptr),
              size_(size) {}
        uint8_t* data() { return data_.get(); }
        size_t size() const { return size_; }
        SharedBuffer freeze() && { return SharedBuffer(std::move(data_), size_); }

      private:
        friend class BufferPool;
        Builder(std::shared_ptr<uint8_t[]> data, size_t size) : data_(std::move(data)), size_(size) {}
        std::shared_ptr<uint8_t[]> data_;
        size_t size_;
    };

    static SharedBuffer copy_of(std::span<const uint8_t> bytes) {
        Builder b(bytes.size());
        if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
        return std::move(b).freeze();
    }

    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const uint8_t> span() const { return {data_.get(), size_}; }
    // True when both refer to the same storage (a shared, not copied, buffer).
    bool shares_with(const SharedBuffer& o) const { return data_ == o.data_ && size_ == o.size_; }

  private:
    SharedBuffer(std::shared_ptr<const uint8_t[]> d, size_t n) : data_(std::move(d)), size_(n) {}
    std::shared_ptr<const uint8_t[]> data_;
    size_t size_ = 0;
};

// Buffers of one size that come back for reuse once every SharedBuffer made from them is gone,
// so a producer of large pictures neither allocates nor faults in fresh pages for each one. One
// producer thread takes from it; the consumers only drop their SharedBuffers, on any thread.
class BufferPool {
  public:
    explicit BufferPool(size_t keep = 4) : keep_(keep) {}

    // A writable buffer of `size` bytes (contents left from its last use): a pooled one nobody
    // holds any more, a new pooled one while fewer than `keep` exist, else a new one of its own.
    SharedBuffer::Builder take(size_t size) {
        if (size != size_) {
            slots_.clear();
            size_ = size;
        }
        for (auto& slot : slots_) {
            if (slot.use_count() == 1) {
                // Pairs with the release of the last holder's count, so its reads are done.
                std::atomic_thread_fence(std::memory_order_acquire);
                return SharedBuffer::Builder(slot, size);
            }
        }
        SharedBuffer::Builder fresh(size);
        if (slots_.size() < keep_ && size) slots_.push_back(fresh.data_);
        return fresh;
    }
    size_t pooled() const { return slots_.size(); }
    // Calls `f` with the storage of each pooled buffer that nobody holds any more, which the
    // producer may write until its next take.
    template <class F>
    void for_each_free(F&& f) {
        for (auto& slot : slots_) {
            if (slot.use_count() != 1) continue;
            std::atomic_thread_fence(std::memory_order_acquire);  // as in take
            f(slot.get());
        }
    }
    // True when `data` is the storage of one of the pool's buffers (which keep their contents
    // from one use to the next).
    bool holds(const uint8_t* data) const {
        for (const auto& slot : slots_)
            if (slot.get() == data) return true;
        return false;
    }

  private:
    std::vector<std::shared_ptr<uint8_t[]>> slots_;
    size_t size_ = 0;
    size_t keep_;
};

// Which picture (by its producer's count, from 1) each buffer of a pool holds, so that a buffer
// back for reuse is brought up to date with only what changed since the picture it holds.
class HeldPictures {
  public:
    // The picture the buffer at `data` holds, while the pool keeps it (0: none known).
    uint64_t picture_of(const BufferPool& pool, const uint8_t* data) const {
        if (!pool.holds(data)) return 0;
        for (const Held& h : held_)
            if (h.data == data) return h.picture;
        return 0;
    }
    // The buffer at `data` now holds `picture`; one the pool does not keep is forgotten.
    void hold(const BufferPool& pool, const uint8_t* data, uint64_t picture) {
        auto it =
            std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.data == data; });
        if (!pool.holds(data)) {
            if (it != held_.end()) held_.erase(it);
        } else if (it != held_.end()) {
            it->picture = picture;
        } else {
            held_.push_back({data, picture});
        }
    }
    // Buffers of another size are new ones, whatever their addresses.
    void clear() { held_.clear(); }

  private:
    struct Held {
        const uint8_t* data;
        uint64_t picture;
    };
    std::vector<Held> held_;
};

}  // namespace vz::capture
