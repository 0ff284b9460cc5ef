#include "ZAVChannelArray.h"

#include <algorithm>

namespace zav {

namespace {

// Small enough not to matter for a listener with a handful of connections.
constexpr std::size_t FirstCapacity = 16;

} // namespace

std::shared_ptr<ZAVChannelArray::Block> ZAVChannelArray::MakeBlock(std::size_t capacity) {
    auto block = std::make_shared<Block>();
    block->Slots = std::make_unique<ZAVChannelPtr[]>(capacity);
    block->Capacity = capacity;
    return block;
}

ZAVChannelArray ZAVChannelArray::Append(const ZAVChannelPtr& channel) const {
    // The slot after this view is free only while no longer view of the block was handed out.
    if (block_ && block_->Filled == count_ && count_ < block_->Capacity) {
        block_->Slots[count_] = channel;
        ++block_->Filled;
        return ZAVChannelArray(block_, count_ + 1);
    }
    auto block = MakeBlock(std::max(FirstCapacity, 2 * (count_ + 1)));
    std::copy(begin(), end(), block->Slots.get());
    block->Slots[count_] = channel;
    block->Filled = count_ + 1;
    return ZAVChannelArray(std::move(block), count_ + 1);
}

ZAVChannelArray ZAVChannelArray::Without(const ZAVChannel* channel) const {
    const auto found = std::find_if(
        begin(), end(), [channel](const ZAVChannelPtr& c) { return c.get() == channel; });
    if (found == end()) {
        return *this;
    }
    // Room for the appends that usually follow, so that the next one does not copy again.
    auto block = MakeBlock(std::max(FirstCapacity, 2 * count_));
    ZAVChannelPtr* out = std::copy(begin(), found, block->Slots.get());
    std::copy(found + 1, end(), out);
    block->Filled = count_ - 1;
    return ZAVChannelArray(std::move(block), count_ - 1);
}

} // namespace zav
