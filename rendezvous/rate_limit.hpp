#pragma once
// Per-source token buckets for the three kinds of request that cost the server something.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <unordered_map>

namespace vz::rendezvous {

enum class RequestKind { Register = 0, Lookup = 1, Alloc = 2 };

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Limits are requests per minute; each bucket holds as many tokens as its per-minute limit.
    RateLimiter(double register_per_minute, double lookup_per_minute, double alloc_per_minute,
                std::size_t max_sources = 65536)
        : limits_{register_per_minute, lookup_per_minute, alloc_per_minute},
          max_sources_(max_sources) {}

    // Takes one token of the kind for the source; false when the source has none left (or the
    // table of sources is full of active ones).
    bool allow(const boost::asio::ip::address& source, RequestKind kind,
               Clock::time_point now = Clock::now()) {
        auto it = sources_.find(source);
        if (it == sources_.end()) {
            if (sources_.size() >= max_sources_) {
                sweep(now);
                if (sources_.size() >= max_sources_) return false;
            }
            Buckets fresh;
            fresh.tokens = limits_;
            fresh.last = now;
            it = sources_.emplace(source, fresh).first;
        }
        refill(it->second, now);
        double& tokens = it->second.tokens[static_cast<std::size_t>(kind)];
        if (tokens < 1.0) return false;
        tokens -= 1.0;
        return true;
    }

    // Forgets sources whose buckets are full again.
    void sweep(Clock::time_point now = Clock::now()) {
        for (auto it = sources_.begin(); it != sources_.end();) {
            refill(it->second, now);
            bool full = true;
            for (std::size_t k = 0; k < 3; ++k) full = full && it->second.tokens[k] >= limits_[k];
            it = full ? sources_.erase(it) : std::next(it);
        }
    }

    // Forgets every source.
    void clear() { sources_.clear(); }

    std::size_t source_count() const { return sources_.size(); }

private:
    struct Buckets {
        std::array<double, 3> tokens{};
        Clock::time_point last;
    };

    void refill(Buckets& b, Clock::time_point now) const {
        double seconds = std::chrono::duration<double>(now - b.last).count();
        if (seconds <= 0) return;
        b.last = now;
        for (std::size_t k = 0; k < 3; ++k) {
            b.tokens[k] = std::min(limits_[k], b.tokens[k] + limits_[k] * seconds / 60.0);
        }
    }

    std::array<double, 3> limits_;
    std::size_t max_sources_;
    std::unordered_map<boost::asio::ip::address, Buckets> sources_;
};

}  // namespace vz::rendezvous
