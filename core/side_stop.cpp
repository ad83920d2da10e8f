/*
 * Builds a stop signal from three closures, for polling, awaiting and sleeping, over either a stop
 * token or a shared atomic flag, so callers need not know which one they hold. unless_stopped
 * races a task against the awaiting closure.
 */
#include "core/side_stop.hpp"

#include <thread>

namespace vz::core {

SessionStopSignal::SessionStopSignal() : SessionStopSignal(never()) {}

SessionStopSignal SessionStopSignal::never() {
    // A source nobody fires; the token keeps its state alive.
    async::StopSource source;
    return from_token(source.token());
}

namespace {
// The token lives in this frame: StopToken::wait reads its token only once it runs.
async::Task<> wait_token(async::StopToken token) {
    co_await token.wait();
}
}  // namespace

SessionStopSignal SessionStopSignal::from_token(async::StopToken token) {
    // Raw leaves the closures empty; the default constructor would lead back here through never()
    // without end.
    SessionStopSignal s{Raw{}};
    s.stopped_ = [token] { return token.stop_requested(); };
    s.wait_ = [token] { return wait_token(token); };
    s.sleep_ = [token](std::chrono::steady_clock::duration d) { return token.wait_for(d); };
    return s;
}

namespace {
constexpr auto kFlagPoll = std::chrono::milliseconds(50);

async::Task<> wait_flag(std::shared_ptr<std::atomic<bool>> flag) {
    while (!flag->load()) co_await async::sleep_for(kFlagPoll);
}
}  // namespace

SessionStopSignal SessionStopSignal::from_flag(std::shared_ptr<std::atomic<bool>> flag) {
    SessionStopSignal s{Raw{}};
    s.stopped_ = [flag] { return flag->load(); };
    s.wait_ = [flag] { return wait_flag(flag); };
    // Sleeps in slices of at most 50 ms, so a set flag is noticed after about one slice: d = 120
    // ms sleeps 50, 50 and 20, then returns false. The flag is tested before the deadline, so one
    // already set gives true even for d = 0.
    s.sleep_ = [flag](std::chrono::steady_clock::duration d) {
        auto deadline = std::chrono::steady_clock::now() + d;
        while (!flag->load()) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, kFlagPoll));
        }
        return true;
    };
    return s;
}

async::Task<bool> unless_stopped(async::Task<> task, SessionStopSignal stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiter = stop.wait();
    auto either = std::move(task) || std::move(waiter);
    auto r = co_await std::move(either);
    // Index 0 is the left operand of ||, the task.
    co_return r.index() == 0;
}

}  // namespace vz::core
