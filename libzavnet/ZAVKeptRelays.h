#pragma once

#include "ZAVEncodedFrame.h"

#include <algorithm>
#include <cstdint>
#include <span>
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
/// relay must reach exactly the connections claimed when it was made: a connection claimed
/// later has the change in its list already. So each relay is kept with the number of claims
/// made before it, and reaches a connection only when that connection's claim is among them;
/// the listener lets the kept relays go before it sends anything else to a claimed connection,
/// and when the batch's thread ends its wake.
///
/// Threading: guarded by the listener's MetadataLock; never raises but in Keep.
class ZAVKeptRelays {
public:
    bool Empty() const noexcept { return frames_.empty(); }
    /// The batch that kept what is here (meaningless while empty).
    const ZAVSendBatch* Batch() const noexcept { return batch_; }

    /// Keeps a relay behind the others; claims is the number of claims made before it (the
    /// orders 1 to claims). Raises std::bad_alloc only, keeping nothing then.
    void Keep(const ZAVEncodedFramePtr& frame, uint64_t claims, const ZAVSendBatch* batch) {
        frames_.push_back(frame);
        try {
            claims_.push_back(claims);
        } catch (...) {
            frames_.pop_back();
            throw;
        }
        batch_ = batch;
    }

    /// The kept relays that reach a connection whose claim has the given order, in order: those
    /// made after it. A claim's order is never 0.
    std::span<const ZAVEncodedFramePtr> For(uint64_t claimOrder) const noexcept {
        const auto first = std::lower_bound(claims_.begin(), claims_.end(), claimOrder);
        return std::span<const ZAVEncodedFramePtr>(frames_).subspan(
            static_cast<std::size_t>(first - claims_.begin()));
    }

    /// Keeps none; the room stays for the next wake.
    void Clear() noexcept {
        frames_.clear();
        claims_.clear();
    }

private:
    std::vector<ZAVEncodedFramePtr> frames_;
    // Never decreasing: claims are only counted up.
    std::vector<uint64_t> claims_;
    const ZAVSendBatch* batch_ = nullptr;
};

} // namespace zav
