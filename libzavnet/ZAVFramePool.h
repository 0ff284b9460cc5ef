#pragma once

#include "ZAVBase.h"
#include "ZAVFrame.h"

#include <deque>
#include <mutex>

namespace zav {

/// A fixed set of preallocated frames, handed out oldest first. The pool owns the frames in its
/// queue; a frame taken out belongs to the taker until it is returned. Get, Return and Count hold
/// the pool's lock; disposal takes none (the owner disposes once nobody uses the pool).
class ZAVFramePool : public ZAVBase {
public:
    ZAVFramePool(int32_t count, int32_t frameSize, bool resizable);

    /// The frame that waited longest, or null when the queue is empty; never waits or creates.
    ZAVFramePtr Get();
    void Return(ZAVFramePtr frame);
    int32_t Count() const;

protected:
    void DisposeInternal() override;

private:
    mutable std::mutex lock_;
    std::deque<ZAVFramePtr> frames_; // guarded by lock_
};

} // namespace zav
