#pragma once

#include "ZAVChannel.h"

#include <cstddef>
#include <memory>

namespace zav {

/// One whole, unchanging view of the listener's channels in order of acceptance.
///
/// Readers take a view and walk it without a lock while connections come and go, so a
/// replacement must never change a view that someone holds. Copying the whole array for every
/// accepted connection would keep that promise but make a storm of N connects cost N² copies.
/// Instead, views share a block of slots that only ever grows at its end: a view covers the
/// first Size() slots, and appending writes the next slot, which no existing view covers, and
/// hands out a longer view of the same block. Only when the block is full, or the view being
/// extended is no longer the longest view of its block (a removal has been made since), is a
/// new block made, twice as large, so one append costs the same at any size. Removal copies.
///
/// Append and Without are called only by the array's one writer at a time (the listener,
/// under its ChannelsLock); views are read from any thread once published through a lock.
class ZAVChannelArray {
public:
    using const_iterator = const ZAVChannelPtr*;

    ZAVChannelArray() = default;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const_iterator begin() const noexcept { return block_ ? block_->Slots.get() : nullptr; }
    const_iterator end() const noexcept { return begin() + count_; }
    const ZAVChannelPtr& operator[](std::size_t index) const noexcept { return begin()[index]; }

    /// This view with channel added at the end.
    ZAVChannelArray Append(const ZAVChannelPtr& channel) const;
    /// This view without channel (all of it when channel is not in it).
    ZAVChannelArray Without(const ZAVChannel* channel) const;

private:
    struct Block {
        std::unique_ptr<ZAVChannelPtr[]> Slots;
        std::size_t Capacity = 0;
        // Slots written so far; only the writer reads or changes it.
        std::size_t Filled = 0;
    };

    ZAVChannelArray(std::shared_ptr<Block> block, std::size_t count) noexcept
        : block_(std::move(block)), count_(count) {}

    static std::shared_ptr<Block> MakeBlock(std::size_t capacity);

    std::shared_ptr<Block> block_;
    std::size_t count_ = 0;
};

} // namespace zav
