#pragma once
// A latest-value channel: holds at most one value; writing replaces it and raises a version.
// Readers remember the version they took and poll. Releasing the writer closes the channel, and
// the writer can see when no reader is left.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vz::core {

template <class T>
class LatestValue {
    struct State {
        std::shared_mutex mutex;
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
            std::unique_lock lock(s_->mutex);
            s_->value = std::move(v);
            ++s_->version;
        }
        bool has_readers() const {
            std::shared_lock lock(s_->mutex);
            return s_->readers > 0;
        }
        void close() {
            if (!s_) return;
            std::unique_lock lock(s_->mutex);
            s_->writer_alive = false;
            lock.unlock();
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
            std::shared_lock lock(s_->mutex);
            if (!s_->writer_alive && s_->version == seen_) return Poll::Closed;
            if (s_->version == seen_) return Poll::Nothing;
            seen_ = s_->version;
            out = s_->value;
            return out ? Poll::Value : Poll::Nothing;
        }

    private:
        friend class LatestValue;
        explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::unique_lock lock(s_->mutex);
            ++s_->readers;
        }
        void release() {
            if (!s_) return;
            std::unique_lock lock(s_->mutex);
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
