#include "ZAVFramePool.h"

namespace zav {

ZAVFramePool::ZAVFramePool(int32_t count, int32_t frameSize, bool resizable) {
    for (int32_t i = 0; i < count; ++i) {
        frames_.push_back(std::make_unique<ZAVFrame>(frameSize, resizable));
    }
}

ZAVFramePtr ZAVFramePool::Get() {
    std::lock_guard<std::mutex> guard(lock_);
    if (frames_.empty()) {
        return nullptr;
    }
    ZAVFramePtr frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

void ZAVFramePool::Return(ZAVFramePtr frame) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(std::move(frame));
}

int32_t ZAVFramePool::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int32_t>(frames_.size());
}

void ZAVFramePool::DisposeInternal() {
    // The queue is taken out under the lock, so a late Return on another thread can neither race
    // the release nor be lost in it; the frames are released outside the lock.
    std::deque<ZAVFramePtr> frames;
    {
        std::lock_guard<std::mutex> guard(lock_);
        frames.swap(frames_);
    }
    for (auto& frame : frames) {
        if (frame) {
            frame->Dispose();
        }
    }
}

} // namespace zav
