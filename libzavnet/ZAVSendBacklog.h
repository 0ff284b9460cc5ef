#pragma once

#include "ZAVEncodedFrame.h"
#include "ZAVListStream.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace zav {

/// The frames of one connection that found no free send operation, waiting in order for one.
///
/// A connection has a fixed number of pooled send operations; a frame that finds them all in
/// flight used to be refused, and a relay refused is a registry view gone wrong with the
/// connection still open. Here it waits instead, so that Send still returns at once and nothing
/// is lost. A peer that does not read would make the wait grow without end, so the frames waiting
/// are bounded in bytes (their whole wire length): a frame that would take them past the bound is
/// not queued, and the caller ends the connection as a slow consumer, visibly, so that its peer
/// reconnects and is handed the registry again. The frames are shared, so the bound counts bytes
/// a slow peer owes rather than memory it holds: the memory is a pointer pair per frame.
///
/// A list handed to a newcomer waits here too, as one item in its place among the frames (what
/// was queued before it goes first, what comes after waits behind it), and does not count
/// against the bound: its size is the registry's, not a measure of how far the peer lags.
///
/// Not locked itself: the owning channel's send lock guards it, and is taken before the lock of
/// the send pool from which the frames get their operations.
class ZAVSendBacklog {
public:
    explicit ZAVSendBacklog(int64_t boundBytes) noexcept : bound_(boundBytes) {}

    /// Queues the frame behind everything waiting; false, with nothing queued, when the frames
    /// waiting would pass the bound.
    bool Push(ZAVEncodedFramePtr frame);
    /// Queues a whole list behind everything waiting; an empty list queues nothing.
    void PushList(std::unique_ptr<ZAVListStream> list);
    /// Takes out the next frame in order (from a list while one is at the front), or null.
    ZAVEncodedFramePtr Pop();
    /// Drops everything waiting.
    void Clear() noexcept;

    bool Empty() const noexcept { return items_.empty(); }
    /// Bytes of the frames waiting, lists left out.
    int64_t Bytes() const noexcept { return bytes_; }
    int64_t Bound() const noexcept { return bound_; }

private:
    struct Item {
        ZAVEncodedFramePtr frame;
        std::unique_ptr<ZAVListStream> list; // set instead of frame for a list
    };

    const int64_t bound_;
    std::deque<Item> items_;
    int64_t bytes_ = 0;
};

} // namespace zav
