#pragma once
// A shared, immutable, reference-counted byte buffer: the pixel and payload type of the capture
// and codec libraries. Filled once by its producer, then only read (from any thread).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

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

}  // namespace vz::capture
