#pragma once
// Time helpers: Unix wall-clock times in the units the stores use, and the monotonic clock.
#include <chrono>
#include <cstdint>

namespace vz::clock {

inline int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
inline int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
inline int64_t unix_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using Monotonic = std::chrono::steady_clock;

}  // namespace vz::clock
