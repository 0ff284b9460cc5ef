/*
 * Keeps single frames and whole lists in one deque, so they leave in arrival order, while bytes_
 * follows the single frames alone.
 */
#include "ZAVSendBacklog.h"

namespace zav {

bool ZAVSendBacklog::Push(ZAVEncodedFramePtr frame) {
    if (!frame) {
        return true;
    }
    const int64_t length = frame->Length();
    // With a bound of 100 and 60 bytes waiting, a frame of 40 still fits and one of 41 is refused.
    if (bytes_ + length > bound_) {
        return false;
    }
    items_.push_back(Item{std::move(frame), nullptr});
    bytes_ += length;
    return true;
}

void ZAVSendBacklog::PushList(std::unique_ptr<ZAVListStream> list) {
    if (!list || list->Done()) {
        return;
    }
    items_.push_back(Item{nullptr, std::move(list)});
}

ZAVEncodedFramePtr ZAVSendBacklog::Pop() {
    while (!items_.empty()) {
        Item& front = items_.front();
        if (front.list) {
            ZAVEncodedFramePtr next = front.list->Next();
            // Removed as soon as the list is done, so Empty() needs no further Pop to turn true.
            if (front.list->Done()) {
                items_.pop_front();
            }
            if (next) {
                return next;
            }
            continue;
        }
        ZAVEncodedFramePtr frame = std::move(front.frame);
        items_.pop_front();
        bytes_ -= frame->Length();
        return frame;
    }
    return nullptr;
}

void ZAVSendBacklog::Clear() noexcept {
    items_.clear();
    bytes_ = 0;
}

} // namespace zav
