// The registry thread lets the threads that wait for its lock go before its next text.

#include "ZAVLockWaiters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <memory>
#include <thread>

namespace zav {
namespace {

using namespace std::chrono_literals;

TEST(ZAVLockWaitersTest, ACountedThreadGetsTheLockBeforeTheTakerTakesItAgain) {
    ZAVLockWaiters waiters;
    std::mutex lock;
    bool waiterHadIt = false; // written under lock
    std::promise<void> counted;
    std::unique_lock<std::mutex> held(lock);
    std::thread waiter([&] {
        ZAVLockWaiters::Waiting waiting(waiters);
        counted.set_value();
        std::lock_guard<std::mutex> guard(lock);
        waiting.Arrived();
        waiterHadIt = true;
    });
    counted.get_future().wait();
    // The taker lets go and would take the lock straight back; the waiter goes first.
    held.unlock();
    EXPECT_TRUE(waiters.LetWaitersGo(std::chrono::hours(1)));
    held.lock();
    EXPECT_TRUE(waiterHadIt);
    held.unlock();
    waiter.join();
    EXPECT_FALSE(waiters.LetWaitersGo(std::chrono::hours(1))); // nobody waits: no wait at all
}

TEST(ZAVLockWaitersTest, AWaiterThatNeverArrivesHoldsTheTakerBackOnlyForTheBound) {
    ZAVLockWaiters waiters;
    auto stuck = std::make_unique<ZAVLockWaiters::Waiting>(waiters);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(waiters.LetWaitersGo(50ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    std::printf("waited %.1f ms for a waiter that never arrived (bound 50 ms)\n",
                std::chrono::duration<double, std::milli>(waited).count());
    EXPECT_GE(waited, 50ms);
    stuck.reset();
    EXPECT_FALSE(waiters.LetWaitersGo(std::chrono::hours(1)));
}

} // namespace
} // namespace zav
