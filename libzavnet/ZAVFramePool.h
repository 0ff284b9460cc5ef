#pragma once

#include "ZAVBase.h"
#include "ZAVFrame.h"

#include <deque>
#include <mutex>

namespace zav {

/// A fixed set of preallocated frames, handed out oldest first. The pool owns the frames in its
/// queue; a frame taken out belongs to the taker until it is returned, and a frame out of the
/// pool when it is disposed is disposed by its holder. Get, Return and Count hold lock_ for the
/// whole operation; disposal holds it only to take the queue out and disposes the frames outside
/// it. lock_ is a leaf lock: nothing else is taken while it is held.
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
