#pragma once
// Helpers shared by the session-core integration tests.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"

namespace vz::core::test {

// VUZERUDUZE_LOG=... shows the sessions' log while debugging a test.
inline const bool kLogInstalled = [] {
    if (std::getenv("VUZERUDUZE_LOG"))
        return log::install(log::Filter::from_env(), log::Output::Stderr);
    return false;
}();

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace vz::core::test
