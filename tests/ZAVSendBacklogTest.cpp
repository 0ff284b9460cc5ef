/*
 * Checks the queue of frames waiting to be sent: its byte bound, and the order in which single
 * frames and whole lists come out. Frames are built from short texts, pushed, then popped until
 * the queue gives null and compared as texts.
 */
#include "ZAVSendBacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zav {
namespace {

ZAVEncodedFramePtr FrameOf(const std::string& text) {
    return ZAVEncodedFrame::FromMetadata(ZAVMetadata(0, text, nullptr));
}

// Skips the 16 header bytes, so the result is the payload alone.
std::string TextOf(const ZAVEncodedFramePtr& frame) {
    return frame ? std::string(reinterpret_cast<const char*>(frame->Data()) + 16,
                               static_cast<std::size_t>(frame->Length() - 16))
                 : std::string("<none>");
}

std::vector<std::string> PopAll(ZAVSendBacklog& backlog) {
    std::vector<std::string> out;
    while (auto frame = backlog.Pop()) {
        out.push_back(TextOf(frame));
    }
    return out;
}

// A frame is refused when it would take the sum past the bound. With 59, two frames make 40 and a
// third would make 60, so two are accepted; with 60 the third just fits.
TEST(SendBacklog, BoundCountsWholeFramesAndNeverTheList) {
    // Frames of 16 + 4 bytes against bounds around their sum.
    struct Case {
        int64_t bound;
        int frames;
        int accepted;
    } cases[] = {
        {0, 1, 0}, {19, 1, 0}, {20, 1, 1}, {59, 3, 2}, {60, 3, 3}, {60, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound) + ", frames " + std::to_string(c.frames));
        ZAVSendBacklog backlog(c.bound);
        // A list larger than any bound is queued first and counts nothing.
        auto snapshot = std::make_shared<ZAVFrameSnapshot>(100, FrameOf("<L/>"));
        backlog.PushList(std::make_unique<ZAVListStream>(snapshot));
        int accepted = 0;
        for (int i = 0; i < c.frames; ++i) {
            // One-digit numbers keep each text at 4 bytes, on which the 20-byte arithmetic rests.
            accepted += backlog.Push(FrameOf("<" + std::to_string(i) + "/>")) ? 1 : 0;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(backlog.Bytes(), 20 * c.accepted);
        EXPECT_EQ(PopAll(backlog).size(), 100u + c.accepted);
        EXPECT_EQ(backlog.Bytes(), 0);
        EXPECT_TRUE(backlog.Empty());
    }
}

TEST(SendBacklog, ListGoesOutInItsPlaceAmongTheFrames) {
    ZAVSendBacklog backlog(1 << 20);
    ASSERT_TRUE(backlog.Push(FrameOf("<before/>")));
    auto snapshot = std::make_shared<ZAVFrameSnapshot>(
        ZAVFrameSnapshot{FrameOf("<e1/>"), FrameOf("<e2/>"), FrameOf("<e3/>")});
    backlog.PushList(std::make_unique<ZAVListStream>(snapshot));
    // An empty list must be passed over. If Pop gave null for it, PopAll would stop before the
    // last frame.
    backlog.PushList(std::make_unique<ZAVListStream>(std::make_shared<ZAVFrameSnapshot>()));
    ASSERT_TRUE(backlog.Push(FrameOf("<after/>")));
    EXPECT_EQ(PopAll(backlog),
              (std::vector<std::string>{"<before/>", "<e1/>", "<e2/>", "<e3/>", "<after/>"}));
    EXPECT_EQ(snapshot->size(), 3u) << "the shared snapshot is read, never consumed";
}

} // namespace
} // namespace zav
