#pragma once

#include "ZAVEncodedFrame.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace zav {

/// The registry's entries at one moment, as the frames that announce them, in list order.
using ZAVFrameSnapshot = std::vector<ZAVEncodedFramePtr>;
using ZAVFrameSnapshotPtr = std::shared_ptr<const ZAVFrameSnapshot>;

/// One connection's pending copy of the whole list: a snapshot and how far it has gone out.
///
/// A newcomer to a large registry cannot be handed the list at once (a few dozen send operations
/// and the socket buffer hold a small part of it), and copying the list's bytes per newcomer would
/// cost the registry's size again for each one. So the list is a shared, immutable snapshot of
/// pointers to frames that the registry encoded once, and each connection only keeps its place
/// in it, taking the next frame whenever its socket has room. That is one pointer pair per entry
/// per distinct snapshot (newcomers that arrive while the registry is unchanged share one) plus a
/// few words per connection. Not locked: the owning connection's send lock guards it.
class ZAVListStream {
public:
    explicit ZAVListStream(ZAVFrameSnapshotPtr snapshot) : snapshot_(std::move(snapshot)) {}

    /// The next entry's frame, or null once every entry has been taken.
    ZAVEncodedFramePtr Next() {
        if (!snapshot_ || next_ >= snapshot_->size()) {
            return nullptr;
        }
        return (*snapshot_)[next_++];
    }
    bool Done() const noexcept { return !snapshot_ || next_ >= snapshot_->size(); }
    std::size_t Remaining() const noexcept { return Done() ? 0 : snapshot_->size() - next_; }

private:
    ZAVFrameSnapshotPtr snapshot_;
    std::size_t next_ = 0;
};

} // namespace zav
