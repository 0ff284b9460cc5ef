// The host's last steps, end to end: log lines still queued when the registry is gone reach the
// file before the exit, a second Ctrl+C while the stop runs does not cut it short, and a console
// that goes away does not end the server. The log writer is slowed through the host's test seam
// (ZAV_TEST_LOG_WRITE_DELAY_MS), so that lines are still queued while the stop runs.

#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"
#include "ZAVServerTest.h"
#include "ZAVTestClient.h"
#include "ZAVTestEvidence.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;

constexpr auto Expected = 15000ms;

// The writer's pause after each line: the lines of the burst below take about a second to
// write, well within the two seconds the stop waits for the log, and far longer than the stop.
const std::string SlowLog = "ZAV_TEST_LOG_WRITE_DELAY_MS=40";
constexpr int Sources = 20;

class HostStop : public ZAVServerTest {
protected:

    /// Starts the server on a free port with the extra environment; true once it runs.
    bool Start(const std::vector<std::string>& environment) {
        return StartOnFreePort(server_, ZAV_SERVER_PATH, storage_, FindFreePort, port_, Expected,
                               environment);
    }

    /// The registry's log lines that begin with prefix (the log's name holds the process id,
    /// so it is taken while the server runs).
    std::vector<std::string> LoggedWith(const std::string& prefix) {
        if (logPath_.empty()) {
            logPath_ = server_.LogPath();
        }
        std::vector<std::string> found;
        for (const auto& m : LogMessagesOf(ReadLogEntries(logPath_), "ZAVDiscoveryServer")) {
            if (m.rfind(prefix, 0) == 0) {
                found.push_back(m);
            }
        }
        return found;
    }

    std::string logPath_;
};

struct StopCase {
    const char* name;
    bool secondInterrupt; // a second Ctrl+C once the stop has closed the connections
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class HostStopCases : public HostStop, public testing::WithParamInterface<StopCase> {};

TEST_P(HostStopCases, EveryQueuedLogLineIsWrittenBeforeTheExit) {
    ASSERT_TRUE(Start({SlowLog})) << "the server did not start";
    ZAVTestClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    ASSERT_TRUE(client.ReadFrame(Expected)) << "no greeting on port " << port_;
    ASSERT_TRUE(client.Subscribe());
    std::vector<std::string> expected;
    for (int i = 0; i < Sources; ++i) {
        const std::string name = "STOP (" + std::to_string(i) + ")";
        ASSERT_TRUE(client.Announce(name, 5960));
        expected.push_back("Added " + name + " From " + client.ServerSideEndPointText());
    }
    // Every relay back shows the registry has queued the addition's log line.
    for (int i = 0; i < Sources; ++i) {
        ASSERT_TRUE(client.ReadFrame(Expected))
            << "relay " << i << " never reached " << client.ServerSideEndPointText();
    }
    const size_t loggedAtStop = LoggedWith("Added ").size();

    ASSERT_TRUE(server_.Signal(SIGINT));
    size_t loggedAtSecond = 0;
    if (GetParam().secondInterrupt) {
        // The stop has begun once the registry has closed the connections.
        ASSERT_TRUE(client.WaitForClose(Expected))
            << "the stop never closed " << client.ServerSideEndPointText();
        loggedAtSecond = LoggedWith("Added ").size();
        ASSERT_TRUE(server_.Signal(SIGINT));
    }
    std::vector<std::string> last;
    const auto status = server_.WaitForExit(Expected, &last);
    std::printf("host stop: %zu of %d additions logged at the interrupt, %zu at the second\n",
                loggedAtStop, Sources, loggedAtSecond);
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(status))
        << "wait status " << status.value_or(-1) << " of the server on port " << port_;
    EXPECT_EQ(LoggedWith("Added "), expected)
        << "log lines queued before the exit are missing (" << logPath_ << ")";
}

INSTANTIATE_TEST_SUITE_P(Interrupts, HostStopCases,
                         testing::Values(StopCase{"One", false},
                                         StopCase{"SecondWhileStopping", true}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// The console's reader goes away: the server's next console lines meet a pipe without a reader.
// It must go on serving, and still stop in order.
TEST_F(HostStop, AConsoleThatGoesAwayDoesNotEndTheServer) {
    ASSERT_TRUE(Start({})) << "the server did not start";
    server_.CloseOutput();
    ZAVTestClient client;
    ASSERT_TRUE(client.Connect("::1", port_)); // prints "Connected: ..."
    ASSERT_TRUE(client.ReadFrame(Expected)) << "no greeting on port " << port_;
    ASSERT_TRUE(client.Subscribe());
    ASSERT_TRUE(client.Announce("PIPE (Gone)", 5960)); // prints "... ADDED PIPE (Gone)"
    auto relay = client.ReadFrame(Expected);
    ASSERT_TRUE(relay) << "the server on port " << port_ << " stopped serving "
                       << client.ServerSideEndPointText() << " once its console was gone";
    EXPECT_EQ(relay->Payload,
              RelayText("PIPE (Gone)", 5960, client.ServerSideAddressText(), false));
    ASSERT_TRUE(server_.Signal(SIGINT));
    const auto status = server_.WaitForExit(Expected);
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(status))
        << "wait status " << status.value_or(-1) << " of the server on port " << port_;
}

} // namespace
} // namespace zav
