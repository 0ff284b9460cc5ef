/*
 * Uses a probe that records what its release step sees to check the order within Dispose: Exiting
 * is set before the step runs and Disposed only after it has returned, so a step that throws can
 * run again.
 */
#include "ZAVBase.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace zav {
namespace {

class Probe : public ZAVBase {
public:
    int runs = 0;
    bool exitingSeen = false;
    // Starts true so that the check for false fails unless the step ran and recorded it.
    bool disposedSeen = true;
    bool fail = false;

protected:
    void DisposeInternal() override {
        ++runs;
        exitingSeen = Exiting();
        disposedSeen = Disposed();
        if (fail) {
            throw std::runtime_error("release failed");
        }
    }
};

TEST(ZAVBaseTest, ReleaseStepRunsOnceWithExitingSetAndDisposedClear) {
    Probe p;
    EXPECT_FALSE(p.Exiting());
    EXPECT_FALSE(p.Disposed());
    p.Dispose();
    p.Dispose();
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(p.exitingSeen);
    EXPECT_FALSE(p.disposedSeen);
    EXPECT_TRUE(p.Exiting());
    EXPECT_TRUE(p.Disposed());
}

TEST(ZAVBaseTest, DisposeFalseOnlySetsTheFlags) {
    Probe p;
    p.Dispose(false);
    EXPECT_EQ(p.runs, 0);
    EXPECT_TRUE(p.Exiting());
    EXPECT_TRUE(p.Disposed());
}

TEST(ZAVBaseTest, RaisingReleaseStepLeavesObjectUndisposedAndRunsAgain) {
    Probe p;
    p.fail = true;
    EXPECT_THROW(p.Dispose(), std::runtime_error);
    EXPECT_TRUE(p.Exiting());
    EXPECT_FALSE(p.Disposed());
    p.fail = false;
    // Exiting is still set from the failed call and must not stop the step.
    p.Dispose();
    EXPECT_EQ(p.runs, 2);
    EXPECT_TRUE(p.Disposed());
}

} // namespace
} // namespace zav
