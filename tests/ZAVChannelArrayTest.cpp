#include "ZAVChannelArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zav {
namespace {

// The array only keeps, copies and compares channel pointers, so stand-ins that are never
// dereferenced are enough to follow which channel sits where.
class Identities {
public:
    explicit Identities(std::size_t count) : tokens_(std::make_shared<std::vector<char>>(count)) {}

    ZAVChannelPtr operator[](std::size_t i) const {
        return ZAVChannelPtr(tokens_, reinterpret_cast<ZAVChannel*>(tokens_->data() + i));
    }

    std::vector<std::size_t> Of(const ZAVChannelArray& view) const {
        std::vector<std::size_t> out;
        for (const auto& c : view) {
            out.push_back(
                static_cast<std::size_t>(reinterpret_cast<const char*>(c.get()) - tokens_->data()));
        }
        return out;
    }

private:
    std::shared_ptr<std::vector<char>> tokens_;
};

// One step: append identity `add` to, or remove identity `remove` from, the view taken at step
// `from` (-1 for the empty view); the result is kept as the next view.
struct Step {
    int from;
    int add;
    int remove;
};

struct ViewCase {
    const char* name;
    int identities;
    std::vector<Step> steps;
};

void PrintTo(const ViewCase& vc, std::ostream* out) {
    *out << vc.name;
}

class ZAVChannelArrayViewTest : public ::testing::TestWithParam<ViewCase> {};

// Readers walk a view without a lock while the listener goes on accepting and removing: a view,
// once handed out, must keep exactly the channels it had, in their order.
TEST_P(ZAVChannelArrayViewTest, AHeldViewNeverChanges) {
    const ViewCase& vc = GetParam();
    Identities ids(static_cast<std::size_t>(vc.identities));
    std::vector<ZAVChannelArray> views;
    std::vector<std::vector<std::size_t>> expected;
    for (const Step& step : vc.steps) {
        const ZAVChannelArray base =
            step.from < 0 ? ZAVChannelArray() : views[static_cast<std::size_t>(step.from)];
        std::vector<std::size_t> want = ids.Of(base);
        if (step.add >= 0) {
            views.push_back(base.Append(ids[static_cast<std::size_t>(step.add)]));
            want.push_back(static_cast<std::size_t>(step.add));
        } else {
            views.push_back(base.Without(ids[static_cast<std::size_t>(step.remove)].get()));
            std::erase(want, static_cast<std::size_t>(step.remove));
        }
        expected.push_back(want);
        for (std::size_t v = 0; v < views.size(); ++v) {
            ASSERT_EQ(ids.Of(views[v]), expected[v])
                << "view " << v << " after step " << views.size() - 1;
            ASSERT_EQ(views[v].size(), expected[v].size());
        }
    }
}

std::vector<Step> Appends(int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) {
        steps.push_back({i - 1, i, -1});
    }
    return steps;
}

std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Histories, ZAVChannelArrayViewTest,
    ::testing::Values(
        // Past the first block, so that a view of the old block sits beside one of the new.
        ViewCase{"AppendsPastTheFirstBlock", 40, Appends(40)},
        ViewCase{"RemovalOfFirstMiddleAndLastThenAppends", 8,
                 Then(Appends(5), {{4, -1, 0}, {5, -1, 2}, {6, -1, 4}, {7, 5, -1}, {8, 6, -1}})},
        // An older view extended after a longer one exists: the slot after it is taken.
        ViewCase{"AppendToAnOlderViewOfTheSameBlock", 6,
                 Then(Appends(3), {{0, 4, -1}, {1, 5, -1}})},
        ViewCase{"RemovalOfAChannelNotInTheView", 4, Then(Appends(2), {{1, -1, 3}, {2, 2, -1}})},
        ViewCase{"RemovalOfEveryChannelThenAppend", 3,
                 Then(Appends(2), {{1, -1, 0}, {2, -1, 1}, {3, 2, -1}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Each accepted connection extends the array; copying it each time would make a storm of N
// connects cost N² copies. The views of a run of appends share blocks that double in size, so
// N appends make only about log2(N) of them.
TEST(ZAVChannelArrayTest, AppendsShareBlocksThatGrowByDoubling) {
    constexpr int Count = 10000;
    Identities ids(Count);
    std::vector<ZAVChannelArray> views;
    ZAVChannelArray view;
    std::set<const ZAVChannelPtr*> blocks;
    for (int i = 0; i < Count; ++i) {
        view = view.Append(ids[static_cast<std::size_t>(i)]);
        blocks.insert(view.begin());
        // A reader holds each view a while, as the registry thread does.
        views.push_back(view);
    }
    ASSERT_EQ(view.size(), static_cast<std::size_t>(Count));
    EXPECT_LE(blocks.size(), static_cast<std::size_t>(std::log2(Count)) + 1);
    EXPECT_EQ(ids.Of(views[99]).back(), 99u);
}

} // namespace
} // namespace zav
