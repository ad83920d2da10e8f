#pragma once
// A latest-value channel: holds at most one value; writing replaces it and raises a version.
// Readers remember the version they took; they poll, or block until a newer value comes or the
// channel closes. A sole reader may move the value out instead of copying it, so the channel no
// longer holds a share of it (a pooled picture buffer then returns to its pool once used). Releasing the writer closes the channel, and the writer can see when no reader
// is left.
#include <chrono>
#include <cstdint>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <utility>

#include "base/async.hpp"

namespace vz::core {

template <class T>
class LatestValue {
    struct State : async::detail::WaitCore {
        std::optional<T> value;
        uint64_t version = 0;
        bool writer_alive = true;
        int readers = 0;
    };

  public:
    class Reader;

    class Writer {
      public:
        Writer() = default;
        Writer(Writer&&) noexcept = default;
        Writer& operator=(Writer&& o) noexcept {
            if (this != &o) {
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Writer() { close(); }

        void write(T v) {
            vz::Lock lock(s_->mutex);
            s_->value = std::move(v);
            ++s_->version;
            s_->wake_all(lock);
        }
        bool has_readers() const {
            vz::Lock lock(s_->mutex);
            return s_->readers > 0;
        }
        void close() {
            if (!s_) return;
            vz::Lock lock(s_->mutex);
            s_->writer_alive = false;
            s_->wake_all(lock);
            s_.reset();
        }

      private:
        friend class LatestValue;
        explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    class Reader {
      public:
        Reader() = default;
        Reader(Reader&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
        Reader& operator=(Reader&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::move(o.s_);
                seen_ = o.seen_;
            }
            return *this;
        }
        ~Reader() { release(); }

        enum class Poll { Closed, Nothing, Value };
        // Takes a copy of a value newer than the last one taken.
        Poll poll(std::optional<T>& out) {
            vz::Lock lock(s_->mutex);
            return take(out);
        }
        // Blocks the thread until a value newer than the last one taken comes (Value) or the
        // writer is gone with nothing newer left (Closed).
        Poll wait(std::optional<T>& out) { return wait_for_newer(out, false); }
        // As wait, but moves the value out of the channel; for the channel's only reader.
        Poll wait_take(std::optional<T>& out) { return wait_for_newer(out, true); }
        // As wait_take, giving up with Nothing after `limit`.
        template <class Rep, class Period>
        Poll wait_take_for(std::optional<T>& out, std::chrono::duration<Rep, Period> limit) {
            vz::Lock lock(s_->mutex);
            auto until = std::chrono::steady_clock::now() + limit;
            for (;;) {
                if (!s_->cv.wait_until(lock, until,
                                       [&] { return s_->version != seen_ || !s_->writer_alive; }))
                    return Poll::Nothing;
                auto got = take(out, true);
                if (got != Poll::Nothing) return got;
            }
        }

      private:
        friend class LatestValue;
        explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {
            vz::Lock lock(s_->mutex);
            ++s_->readers;
        }
        Poll wait_for_newer(std::optional<T>& out, bool move) {
            vz::Lock lock(s_->mutex);
            for (;;) {
                s_->cv.wait(lock, [&] { return s_->version != seen_ || !s_->writer_alive; });
                auto got = take(out, move);
                if (got != Poll::Nothing) return got;
            }
        }
        // With the state's mutex held.
        Poll take(std::optional<T>& out, bool move = false) {
            if (!s_->writer_alive && s_->version == seen_) return Poll::Closed;
            if (s_->version == seen_) return Poll::Nothing;
            seen_ = s_->version;
            if (move) {
                out = std::move(s_->value);
                s_->value.reset();
            } else {
                out = s_->value;
            }
            return out ? Poll::Value : Poll::Nothing;
        }
        void release() {
            if (!s_) return;
            vz::Lock lock(s_->mutex);
            --s_->readers;
            lock.unlock();
            s_.reset();
        }
        std::shared_ptr<State> s_;
        uint64_t seen_ = 0;
    };

    static std::pair<Writer, Reader> create() {
        auto s = std::make_shared<State>();
        return {Writer(s), Reader(s)};
    }
};

}  // namespace vz::core
