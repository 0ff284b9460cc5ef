#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zav {

/// A waitable event. Auto-reset: one Set wakes one waiter (or the next to wait) and clears
/// itself; several Sets before a wait give one wake. Manual-reset: stays set once set.
class ZAVEvent {
public:
    enum class Reset { Auto, Manual };

    explicit ZAVEvent(Reset mode, bool initiallySet = false) : manual_(mode == Reset::Manual), set_(initiallySet) {}
    ZAVEvent(const ZAVEvent&) = delete;
    ZAVEvent& operator=(const ZAVEvent&) = delete;

    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (set_) {
                // The Set that made it so has woken a waiter already (or will be taken by the
                // next Wait): a second wake would only find the event taken. A producer that
                // sets once per item costs one signal per wait, not one per item.
                return;
            }
            set_ = true;
        }
        if (manual_) {
            cv_.notify_all();
        } else {
            cv_.notify_one();
        }
    }

    void ResetEvent() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = false;
    }

    /// Waits without a time limit.
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return set_; });
        if (!manual_) {
            set_ = false;
        }
    }

    /// Waits at most timeout; gives false when it timed out.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return set_; })) {
            return false;
        }
        if (!manual_) {
            set_ = false;
        }
        return true;
    }

    bool IsSet() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    const bool manual_;
    bool set_; // guarded by mutex_
};

using ZAVEventPtr = std::shared_ptr<ZAVEvent>;

} // namespace zav
