#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zav {

/// Gives the threads that wait for a lock their turn ahead of the one thread that takes it over
/// and over.
///
/// The registry thread takes the registry lock once per text, thousands of times a second, and
/// hands its writes to the completion threads, so it hardly pauses in between. A mutex is not
/// fair: a thread that is woken when the lock is let go mostly finds it taken again by the
/// registry thread before it runs. Accepting a connection (its greeting and its list) and
/// withdrawing a lost connection's sources then wait for a pause in the stream of texts, which
/// is seconds when a thousand endpoints reconnect at once and announce. So those threads count
/// themselves here while they wait for the lock, and before each text the registry thread
/// waits, for a bounded time, until none is left.
///
/// Threading: any thread may wait; the one thread that calls LetWaitersGo holds no lock that a
/// waiter needs meanwhile. lock_ is a leaf.
class ZAVLockWaiters {
public:
    /// Counts the calling thread from construction until Arrived (at the latest, destruction).
    class Waiting {
    public:
        explicit Waiting(ZAVLockWaiters& waiters) noexcept : waiters_(waiters) {
            waiters_.count_.fetch_add(1, std::memory_order_acq_rel);
        }
        ~Waiting() { Arrived(); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

        /// The lock is held: the thread no longer waits.
        void Arrived() noexcept {
            if (arrived_) {
                return;
            }
            arrived_ = true;
            if (waiters_.count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under lock_, so that a LetWaitersGo between its test and its sleep is not
                // missed.
                std::lock_guard<std::mutex> guard(waiters_.lock_);
                waiters_.none_.notify_all();
            }
        }

    private:
        ZAVLockWaiters& waiters_;
        bool arrived_ = false;
    };

    /// Waits until no thread is counted, or until bound has passed; gives whether it waited.
    bool LetWaitersGo(std::chrono::microseconds bound) {
        if (count_.load(std::memory_order_acquire) == 0) {
            return false;
        }
        std::unique_lock<std::mutex> guard(lock_);
        none_.wait_for(guard, bound, [this] { return count_.load(std::memory_order_acquire) == 0; });
        return true;
    }

private:
    std::atomic<int> count_{0};
    std::mutex lock_;
    std::condition_variable none_;
};

} // namespace zav
