/*
 * Checks that a frame pool hands out a fixed set of frames, answers null when none are left, and
 * takes them back in queue order. Ownership moves with each Get and Return, so the tests keep raw
 * pointers to recognise a frame after giving it away. Disposal and use from several threads are
 * covered last.
 */
#include "ZAVFramePool.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace zav {
namespace {

TEST(ZAVFramePoolTest, PoolWithoutFramesAnswersNone) {
    // A negative count must behave like zero and not reach an allocation size.
    for (int32_t count : {0, -3}) {
        ZAVFramePool pool(count, 1024, true);
        EXPECT_EQ(pool.Count(), 0);
        EXPECT_EQ(pool.Get(), nullptr);
        EXPECT_EQ(pool.Count(), 0);
    }
}

TEST(ZAVFramePoolTest, FramesArePoolFramesOfTheGivenSize) {
    ZAVFramePool pool(2, 4096, true);
    EXPECT_EQ(pool.Count(), 2);
    auto frame = pool.Get();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->FrameType(), ZAVFrameType::None);
    EXPECT_EQ(frame->Data->Capacity(), 4096);
    EXPECT_EQ(frame->Data->Length, 0);
    EXPECT_TRUE(frame->Data->Resizable());
    EXPECT_EQ(pool.Count(), 1);
    pool.Return(std::move(frame));
}

TEST(ZAVFramePoolTest, FramesComeOutInTheOrderTheyWentIn) {
    ZAVFramePool pool(3, 16, true);
    std::vector<ZAVFramePtr> taken;
    while (auto frame = pool.Get()) {
        taken.push_back(std::move(frame));
    }
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(pool.Count(), 0);

    // The addresses are saved before the moves empty the owners. Returning 1, 2, 0 tells a queue
    // from a stack, which would give 0, 2, 1, and from a pool that sorts by creation, which would
    // give 0, 1, 2.
    const ZAVFrame* order[] = {taken[1].get(), taken[2].get(), taken[0].get()};
    pool.Return(std::move(taken[1]));
    pool.Return(std::move(taken[2]));
    pool.Return(std::move(taken[0]));
    EXPECT_EQ(pool.Count(), 3);
    std::vector<ZAVFramePtr> again;
    for (const ZAVFrame* expected : order) {
        again.push_back(pool.Get());
        EXPECT_EQ(again.back().get(), expected);
    }
    EXPECT_EQ(pool.Get(), nullptr);
}

// A disposed pool still accepts a returned frame: the count goes from 0 to 1 and the next Get
// gives that same frame, undisposed.
TEST(ZAVFramePoolTest, DisposalEmptiesTheQueueAndLeavesTakenFramesToTheirHolder) {
    ZAVFramePool pool(3, 16, true);
    auto held = pool.Get();
    pool.Return(nullptr); // empty entries are skipped
    pool.Dispose();
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(pool.Get(), nullptr);
    EXPECT_FALSE(held->Disposed());
    EXPECT_FALSE(held->Data->Disposed());

    ZAVFrame* raw = held.get();
    pool.Return(std::move(held));
    EXPECT_EQ(pool.Count(), 1);
    auto back = pool.Get();
    EXPECT_EQ(back.get(), raw);
    EXPECT_FALSE(back->Disposed());
}

TEST(ZAVFramePoolTest, ConcurrentTakersNeverShareOrLoseAFrame) {
    constexpr int32_t frames = 4;
    ZAVFramePool pool(frames, 16, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 2000; ++i) {
                if (auto frame = pool.Get()) {
                    // A frame handed to two takers at once would show here as a data race.
                    frame->Timestamp = t;
                    frame->Data->Length = i;
                    pool.Return(std::move(frame));
                }
                (void)pool.Count();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each thread has returned what it took, so a lower count means a lost frame and a higher one
    // a frame queued twice.
    EXPECT_EQ(pool.Count(), frames);
}

} // namespace
} // namespace zav
