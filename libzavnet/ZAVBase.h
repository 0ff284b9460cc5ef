#pragma once

#include <atomic>
#include <memory>

namespace zav {

/// The disposable base of the transport's classes.
///
/// Ownership: an object that owns sockets, buffers, pools or threads derives from ZAVBase and
/// releases them in DisposeInternal; its owner calls Dispose() before dropping it. Objects that
/// are reached from socket completions on other threads (ZAVChannel, ZAVSend, ZAVDiscoveryServer,
/// sockets and their operations) are held by std::shared_ptr, and every completion keeps a strong
/// or weak reference, so the object outlives every callback that can still reach it; Dispose()
/// only releases resources, the object itself lives until its last reference goes. Small value
/// holders (buffers, frames, pools) are owned by exactly one object through std::unique_ptr.
///
/// Dispose() may be called from any thread: the release step runs at most once at a time, the
/// first caller runs it and a concurrent second caller returns at once. Exiting is set before
/// the release step runs and Disposed after it returns; a release step that raises leaves the
/// object undisposed, so a later Dispose() runs it again.
class ZAVBase {
public:
    ZAVBase() = default;
    ZAVBase(const ZAVBase&) = delete;
    ZAVBase& operator=(const ZAVBase&) = delete;
    virtual ~ZAVBase() = default;

    /// Releases what the object owns; the same as Dispose(true).
    void Dispose() { Dispose(true); }

    /// With true runs DisposeInternal once; with false only sets the two flags.
    virtual void Dispose(bool disposing);

    /// Set once the release step has returned.
    bool Disposed() const noexcept { return disposed_.load(std::memory_order_acquire); }
    /// Set as soon as disposal begins; operations refuse work while it is set.
    bool Exiting() const noexcept { return exiting_.load(std::memory_order_acquire); }

protected:
    /// The release step; empty in the base.
    virtual void DisposeInternal() {}

private:
    std::atomic<bool> disposed_{false};
    std::atomic<bool> exiting_{false};
    std::atomic<bool> releasing_{false};
};

} // namespace zav
