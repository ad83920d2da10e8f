/*
 * Exercises the channels, mutex, one-shot, stop signal and wait core of the async library, with
 * tasks and plain threads waiting on the same objects. The fixture gives each test a fresh
 * runtime, whose executor runs the tasks. Results come back through a channel, a one-shot or a
 * join before they are checked. Detached tasks borrow locals of the test body by reference, so
 * waiting for their completion message also keeps those locals alive long enough. Where a waiter
 * has to be parked before the event that wakes it, the tests sleep briefly or poll the number of
 * waiters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async.hpp"

using namespace vz::async;
using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
protected:
    Runtime rt{4};
    asio::any_io_executor ex() { return rt.executor(); }
};

TEST_F(AsyncTest, ChannelCarriesValuesInOrderBetweenThreadsAndTasks) {
    auto [tx, rx] = make_channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send_blocking(i));
    });  // the last sender goes here: the channel closes
    // The closure is a temporary that lives until the end of this statement, and block_on waits
    // within it, so capturing by reference works here, unlike in a detached task.
    auto sum = block_on(ex(), [&]() -> Task<long> {
        long s = 0;
        int expect = 0;
        // The loop ends only on an empty value, which needs a closed and drained channel. A sender
        // left behind in the test body would keep it waiting forever.
        while (auto v = co_await rx.recv()) {
            EXPECT_EQ(*v, expect++);
            s += *v;
        }
        co_return s;
    }());
    producer.join();
    EXPECT_EQ(sum, 999L * 1000 / 2);
}

TEST_F(AsyncTest, TrySendReportsFullAndClosed) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
    // Two queued values fill the channel. Taking 1 out frees a slot, so the same send succeeds
    // afterwards.
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(3), SendStatus::Ok);
    { auto drop = std::move(rx); }
    EXPECT_EQ(tx.try_send(4), SendStatus::Closed);
    EXPECT_FALSE(tx.send_blocking(5));
}

TEST_F(AsyncTest, CloseWakesBlockedAndAsyncWaiters) {
    auto [tx, rx] = make_channel<int>(1);
    // With a second sender alive, the channel can end only through the explicit close() below, not
    // because its senders are gone.
    auto tx2 = tx;
    // A task waiting to receive and a thread blocked on a full channel both wake on close.
    std::atomic<bool> task_done{false};
    auto [dtx, drx] = make_oneshot<bool>();
    // Coroutine lambdas take what they keep as parameters: captures die with the closure.
    spawn_detached(ex(), [](Receiver<int>& r, std::atomic<bool>& done,
                            OneShotSender<bool> d) -> Task<> {
        auto v = co_await r.recv();
        done = !v.has_value();
        d.send(true);
    }(rx, task_done, std::move(dtx)));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task_done);
    tx.close();
    // The task stores its flag before it sends, so once this returns the flag can be checked
    // without another sleep.
    ASSERT_TRUE(drx.recv_blocking());
    EXPECT_TRUE(task_done);

    auto [tx3, rx3] = make_channel<int>(1);
    ASSERT_EQ(tx3.try_send(1), SendStatus::Ok);
    std::atomic<int> result{-1};
    // The channel already holds its one value, so this send has to block. The -1 still in result
    // after the sleep shows that it has not returned.
    std::thread blocked([&] { result = tx3.send_blocking(2) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result, -1);
    rx3.close();
    blocked.join();
    EXPECT_EQ(result, 0);
}

TEST_F(AsyncTest, ChannelClosesWhenLastSenderGoes) {
    // A capacity of 0 does not mean full at once: the send below is accepted with nobody
    // receiving.
    auto [tx, rx] = make_channel<int>(0);
    auto copy = tx;
    ASSERT_EQ(tx.try_send(7), SendStatus::Ok);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());
    { auto gone = std::move(copy); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.recv_blocking(), 7);  // queued values still arrive
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST_F(AsyncTest, RecvIsCancelledByTimeout) {
    auto [tx, rx] = make_channel<int>(1);
    auto r = block_on(ex(), with_timeout(rx.recv(), 30ms));
    EXPECT_FALSE(r.has_value());  // timed out; the waiter was removed
    ASSERT_EQ(tx.try_send(5), SendStatus::Ok);
    auto r2 = block_on(ex(), with_timeout(rx.recv(), 1s));
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(*r2, 5);
    bool timed_out = false;
    EXPECT_FALSE(rx.recv_blocking_for(10ms, &timed_out));
    EXPECT_TRUE(timed_out);
}

// Many time-outs racing with values: every value is seen exactly once or stays queued.
TEST_F(AsyncTest, TimeoutsRacingValuesLoseNothing) {
    // The test counts on a capacity of 0 setting no limit. The producer ignores the result of
    // try_send, and a refused value would keep the receiving loop from reaching 2000.
    auto [tx, rx] = make_channel<int>(0);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 2000; ++i) {
            tx.try_send(i);
            // The pauses let the queue run dry now and then, so that the 30 microsecond time-outs
            // get a chance to fire just as values arrive.
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int next = 0;
    block_on(ex(), [](Receiver<int>& r, int& n) -> Task<> {
        while (n < 2000) {
            auto v = co_await r.recv_for(std::chrono::microseconds(30));
            if (v) {
                // n moves only when a value is received, so a lost, repeated or reordered value
                // shows up as a mismatch.
                EXPECT_EQ(*v, n);
                ++n;
            }
        }
    }(rx, next));
    producer.join();
    EXPECT_EQ(next, 2000);
}

TEST_F(AsyncTest, AsyncMutexIsExclusiveAcrossTasksAndThreads) {
    AsyncMutex m;
    int counter = 0;  // deliberately unsynchronised except through the mutex
    constexpr int kTasks = 8, kIters = 500;
    auto [tx, rx] = make_channel<int>(0);
    for (int t = 0; t < kTasks; ++t) {
        spawn_detached(ex(), [](AsyncMutex& mu, int& c, Sender<int> done) -> Task<> {
            for (int i = 0; i < kIters; ++i) {
                auto g = co_await mu.lock();
                // The read and the write are kept apart so that overlapping holders would lose
                // increments, and the total would fall short of 9 * 500 = 4500.
                int v = c;
                if (i % 50 == 0) co_await sleep_for(0ms);  // hold it across a suspension
                c = v + 1;
            }
            done.try_send(1);
        }(m, counter, tx));
    }
    std::thread th([&] {
        for (int i = 0; i < kIters; ++i) {
            auto g = m.lock_blocking();
            ++counter;
        }
    });
    // One message comes from each task after its last use of the mutex and counter, so neither is
    // destroyed or read too early.
    for (int t = 0; t < kTasks; ++t) ASSERT_TRUE(rx.recv_blocking());
    th.join();
    EXPECT_EQ(counter, (kTasks + 1) * kIters);
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(AsyncTest, AsyncMutexGrantsInRequestOrderAndNoNewcomerOvertakes) {
    AsyncMutex m;
    auto held = m.lock_blocking();
    std::vector<int> order;  // written only under the mutex
    auto [done_tx, done_rx] = make_channel<int>(0);
    auto [last_go_tx, last_go_rx] = make_oneshot<int>();
    // Polling the number of waiters fixes the order of arrival. Without it a later request could
    // reach the mutex before an earlier one, and the expected order would be a matter of luck.
    auto wait_until_queued = [&](size_t n) {
        while (m.waiting() < n) std::this_thread::yield();
    };
    auto task_waiter = [&](int index) {
        spawn_detached(
            ex(), [](AsyncMutex& mu, std::vector<int>& seen, int i, Sender<int> done) -> Task<> {
                auto g = co_await mu.lock();
                seen.push_back(i);
                done.try_send(i);
            }(m, order, index, done_tx));
    };
    // Tasks and a thread queue up one after another; the last one keeps the lock until told.
    task_waiter(0);
    wait_until_queued(1);
    task_waiter(1);
    wait_until_queued(2);
    std::thread thread_waiter([&] {
        auto g = m.lock_blocking();
        order.push_back(2);
    });
    wait_until_queued(3);
    task_waiter(3);
    wait_until_queued(4);
    std::thread last([&, rx = std::move(last_go_rx)]() mutable {
        auto g = m.lock_blocking();
        order.push_back(4);
        // Holding the guard here makes the try_lock check independent of timing: from
        // held.unlock() until the one-shot is sent, the lock is passing along the queue or is kept
        // by this thread.
        rx.recv_blocking();
    });
    wait_until_queued(5);

    held.unlock();
    // The lock went to the first waiter, not back to whoever asks now.
    EXPECT_FALSE(m.try_lock().has_value());
    last_go_tx.send(1);
    // Three messages cover the task waiters 0, 1 and 3. The two thread waiters are covered by
    // their joins.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(done_rx.recv_blocking());
    thread_waiter.join();
    last.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(AsyncTest, AsyncMutexWaiterCancelledBeforeItsTurnLeavesTheQueue) {
    AsyncMutex m;
    auto held = m.lock_blocking();
    auto gave_up = block_on(ex(), [&]() -> Task<bool> {
        // The outer guard is held throughout, so this request can end only by its time-out.
        auto got = co_await with_timeout(m.lock(), 1ms);
        co_return !got.has_value();
    }());
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(m.waiting(), 0u);
    // If the abandoned request were still queued, this unlock could hand the lock to a waiter that
    // is gone, and the try_lock below would fail.
    held.unlock();
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(AsyncTest, OneShotDeliversOnceOrReportsDroppedSender) {
    {
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("yes")); });
        auto v = block_on(ex(), rx.recv());
        t.join();
        EXPECT_EQ(v, "yes");
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        // The closure owns the sender and never uses it. When the thread ends the sender is
        // destroyed, which must wake the blocked receiver with nothing.
        std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
        EXPECT_EQ(rx.recv_blocking(), std::nullopt);
        t.join();
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

TEST_F(AsyncTest, StopSignalWakesThreadsAndTasks) {
    StopSource stop;
    auto token = stop.token();
    EXPECT_FALSE(token.wait_for(5ms));
    std::atomic<bool> thread_saw{false}, task_saw{false};
    // wait_for gives false when the time runs out, as checked above, so a true here means the stop
    // request ended the wait before the 10 seconds were up.
    std::thread t([&] { thread_saw = token.wait_for(10s); });
    auto [dtx, drx] = make_oneshot<bool>();
    spawn_detached(ex(), [](StopToken tok, std::atomic<bool>& saw, OneShotSender<bool> d) -> Task<> {
        co_await tok.wait();
        saw = true;
        d.send(true);
    }(token, task_saw, std::move(dtx)));
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
    t.join();
    ASSERT_TRUE(drx.recv_blocking());
    EXPECT_TRUE(thread_saw);
    EXPECT_TRUE(task_saw);
    EXPECT_TRUE(token.stop_requested());
    block_on(ex(), token.wait());  // already stopped: returns at once
}

TEST_F(AsyncTest, TaggedWakeResumesOnlyTheWaitersItPicks) {
    auto core = std::make_shared<detail::WaitCore>();
    std::atomic<int> resumed{0};  // bit 1 << tag of each waiter that returned
    auto [tx1, rx1] = make_oneshot<bool>();
    auto [tx2, rx2] = make_oneshot<bool>();
    // Each waits once: a wake that was not meant for it would end it too.
    auto waiter = [](std::shared_ptr<detail::WaitCore> c, uint64_t tag, std::atomic<int>& out,
                     OneShotSender<bool> done) -> Task<> {
        auto ex = co_await asio::this_coro::executor;
        auto never = [] { return false; };
        auto [ec] = co_await detail::wait_change(ex, c, never, tag);
        out |= 1 << tag;
        done.send(!ec);
    };
    spawn_detached(ex(), waiter(core, 1, resumed, std::move(tx1)));
    spawn_detached(ex(), waiter(core, 2, resumed, std::move(tx2)));
    // Both waiters must be registered before the tagged wake. If tag 2 came late it would miss the
    // wake and its receive would hang; if tag 1 were absent, its staying asleep would prove
    // nothing.
    for (;;) {
        {
            vz::Lock lock(core->mutex);
            if (core->waiters.size() == 2) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    {
        vz::Lock lock(core->mutex);
        core->wake_tagged(lock, [](uint64_t tag) { return tag == 2; });
    }
    EXPECT_EQ(rx2.recv_blocking(), true);
    std::this_thread::sleep_for(20ms);
    // Only the bit for tag 2 is set, value 4: the other waiter had 20 ms to resume wrongly and did
    // not.
    EXPECT_EQ(resumed.load(), 1 << 2);
    {
        vz::Lock lock(core->mutex);
        // The picked waiter has left the list and the other is still in it, ready for wake_all.
        EXPECT_EQ(core->waiters.size(), 1u);
        core->wake_all(lock);
    }
    EXPECT_EQ(rx1.recv_blocking(), true);
    EXPECT_EQ(resumed.load(), (1 << 1) | (1 << 2));
}
