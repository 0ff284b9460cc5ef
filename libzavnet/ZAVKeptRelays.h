#pragma once

#include "ZAVEncodedFrame.h"

#include <span>
#include <utility>
#include <vector>

namespace zav {

class ZAVSendBatch;

/// The relays that one batch has started, kept in order until they go out together.
///
/// A relay goes to every connection whose list was claimed. Handed over one relay at a time,
/// each costs a pass over all of those connections: a connection's send lock, a pooled
/// operation and its socket's inbox, each memory that a completion thread wrote last. With a
/// thousand connections that pass, not the text, was the registry thread's work. Kept here, the
/// relays of one wake leave in one pass: each connection takes all of them at once, with its
/// memory fetched once.
///
/// A connection's bytes must stay those of the relays in the order they were made, and each
/// relay must reach exactly the connections claimed when it was made. So the listener lets the
/// kept relays go before it sends anything else, before it lets another connection's list be
/// claimed, and when the batch's thread ends its wake.
///
/// Threading: guarded by the listener's MetadataLock; never raises but in Keep.
class ZAVKeptRelays {
public:
    bool Empty() const noexcept { return frames_.empty(); }
    /// The batch that kept what is here (meaningless while empty).
    const ZAVSendBatch* Batch() const noexcept { return batch_; }

    /// Keeps a relay behind the others. Raises std::bad_alloc only, keeping nothing then.
    void Keep(ZAVEncodedFramePtr frame, const ZAVSendBatch* batch) {
        frames_.push_back(std::move(frame));
        batch_ = batch;
    }

    /// Hands every kept relay, in order, to send, and keeps none. The room stays for the next
    /// wake.
    template <class Send> void Release(Send&& send) {
        std::vector<ZAVEncodedFramePtr> out;
        out.swap(frames_);
        try {
            send(std::span<const ZAVEncodedFramePtr>(out));
        } catch (...) {
            Reuse(out);
            throw;
        }
        Reuse(out);
    }

    /// Drops what is kept (the listener is going, with every connection).
    void Clear() noexcept { frames_.clear(); }

private:
    void Reuse(std::vector<ZAVEncodedFramePtr>& out) noexcept {
        out.clear();
        if (frames_.empty()) {
            frames_.swap(out);
        }
    }

    std::vector<ZAVEncodedFramePtr> frames_;
    const ZAVSendBatch* batch_ = nullptr;
};

} // namespace zav
