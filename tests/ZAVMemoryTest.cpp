/*
 * Checks a zeroed memory block from the outside: its contents, its size, who owns the storage
 * after a move, and what it costs in physical memory. Sizes on both sides of a threshold go
 * through the same assertions, so a caller must see no difference between the two ways of getting
 * storage. The last test asks the kernel which pages are resident before and after a single write,
 * which shows that a large block uses memory only where it is touched.
 */
#include "ZAVMemory.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zav {
namespace {

TEST(ZAVMemoryTest, BlocksReadZeroAndAreWritableEndToEnd) {
    // Both sides of the mapping threshold, and a block as large as the video receive buffer.
    for (std::size_t size : {1u, 16383u, 16384u, 1u << 20, 10u << 20}) {
        SCOPED_TRACE(size);
        ZAVZeroedBlock block(size);
        ASSERT_NE(block.data(), nullptr);
        ASSERT_EQ(block.size(), size);
        EXPECT_TRUE(
            std::all_of(block.data(), block.data() + size, [](uint8_t b) { return b == 0; }));
        std::fill(block.data(), block.data() + size, uint8_t{0xA5});
        EXPECT_EQ(block.data()[0], 0xA5);
        EXPECT_EQ(block.data()[size - 1], 0xA5);
    }
}

TEST(ZAVMemoryTest, EmptyBlockAndMovesHandOverTheStorageOnce) {
    ZAVZeroedBlock empty(0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);

    for (std::size_t size : {64u, 1u << 16}) {
        ZAVZeroedBlock first(size);
        uint8_t* storage = first.data();
        ZAVZeroedBlock second(std::move(first));
        // The moved-from block is read on purpose: it has to be empty, or two destructors would
        // release one storage.
        EXPECT_EQ(first.data(), nullptr);
        EXPECT_EQ(second.data(), storage);
        ZAVZeroedBlock third(8);
        third = std::move(second);
        EXPECT_EQ(second.data(), nullptr);
        EXPECT_EQ(third.data(), storage);
        EXPECT_EQ(third.size(), size);
        third.reset();
        EXPECT_EQ(third.data(), nullptr);
        EXPECT_EQ(third.size(), 0u);
    }
}

// Resident pages of a block, as the kernel reports them.
std::vector<unsigned char> residency(const ZAVZeroedBlock& block) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 1 MiB gives 256 entries.
    std::vector<unsigned char> pages((block.size() + page - 1) / page);
    EXPECT_EQ(::mincore(block.data(), block.size(), pages.data()), 0);
    return pages;
}

TEST(ZAVMemoryTest, LargeBlockCostsNoMemoryUntilWritten) {
    ZAVZeroedBlock block(1u << 20);
    auto before = residency(block);
    EXPECT_TRUE(std::none_of(before.begin(), before.end(), [](unsigned char p) { return p & 1; }));

    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Writes one byte into the page with index 3, so entry 3 must then have its low bit, the
    // resident flag, set.
    block.data()[3 * page] = 1;
    EXPECT_TRUE(residency(block)[3] & 1);
}

} // namespace
} // namespace zav
