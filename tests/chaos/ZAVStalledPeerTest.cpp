// A subscriber that stops reading while the others go on: the others' relays keep coming at
// once, the stalled connection's relays wait for it (well within its backlog's bound) and never
// end the connection, and once it reads again it finds every one of them, whole and in order.

#include "ZAVChaosSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace zav::chaos {
namespace {

using Clock = std::chrono::steady_clock;

// A relay that takes this long shows a relay loop that waits for a stalled peer.
constexpr auto LatencyBound = SanitizedBuild ? 3000ms : 1000ms;

TEST(StalledPeer, OthersKeepTheirRelaysAndTheStalledOneResumesInOrder) {
    ChaosServer server;
    const uint16_t port = server.Start();
    ASSERT_NE(port, 0);
    server.StartDraining();

    ZAVTestClient observer, stalled, announcer;
    for (auto* c : {&observer, &stalled, &announcer}) {
        ASSERT_TRUE(c->Connect("127.0.0.1", port));
    }
    ASSERT_TRUE(observer.ReadFrame(Expected));
    ASSERT_TRUE(observer.Subscribe());
    // Nothing but a relay shows that a subscription took effect: the observer's own marker comes
    // back to it, and the stalled peer's marker, sent after its subscription, reaches the
    // observer. Only then may the announcer start.
    ASSERT_EQ(Sync(observer, observer, "MARK (Observer)"), "");
    ASSERT_TRUE(stalled.Subscribe()); // and never reads until the end
    ASSERT_EQ(Sync(stalled, observer, "MARK (Stalled)"), "");

    // Announce and withdraw in turn, a few ahead of what the observer has seen, until the
    // stalled connection has far more relays than its socket buffers and its send pool hold.
    const int total = 4000;
    auto relayOf = [&](int i) {
        return RelayText("STALL (" + std::to_string(i / 2) + ")", 5960,
                         announcer.ServerSideAddressText(), i % 2 == 1);
    };
    std::deque<Clock::time_point> sentAt;
    std::vector<double> latencies;
    int sent = 0;
    for (int seen = 0; seen < total;) {
        while (sent < total && sent - seen < 20) {
            const std::string name = "STALL (" + std::to_string(sent / 2) + ")";
            ASSERT_TRUE(sent % 2 == 0 ? announcer.Announce(name, 5960)
                                      : announcer.Withdraw(name, 5960));
            sentAt.push_back(Clock::now());
            ++sent;
        }
        auto frame = observer.ReadFrame(Expected);
        ASSERT_TRUE(frame) << "the observer's relay " << seen << " never came to "
                           << observer.ServerSideEndPointText() << " (server port " << port << ")";
        ASSERT_EQ(frame->Payload, relayOf(seen))
            << "relay " << seen << " to " << observer.ServerSideEndPointText();
        latencies.push_back(std::chrono::duration<double>(Clock::now() - sentAt.front()).count());
        sentAt.pop_front();
        ++seen;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("stalled peer: observer latency median %.2f ms, 99th %.2f ms, max %.2f ms\n",
                1000 * latencies[latencies.size() / 2],
                1000 * latencies[latencies.size() * 99 / 100], 1000 * latencies.back());
    EXPECT_LT(latencies.back(), std::chrono::duration<double>(LatencyBound).count())
        << "relays to the reading observer waited beside the stalled peer";

    // The stalled peer reads again: the greeting, then every relay in its order, none left out
    // and none torn.
    auto greeting = stalled.ReadFrame(Expected);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->Payload, GreetingText);
    const std::string stalledEnd = stalled.ServerSideEndPointText();
    for (int received = 0; received < total;) {
        auto frame = stalled.ReadFrame(Expected);
        ASSERT_TRUE(frame) << "relay " << received << " never reached the stalled peer "
                           << stalledEnd;
        ASSERT_TRUE(IsPlainMetadataFrame(*frame))
            << "a torn frame after " << received << " at " << stalledEnd;
        if (received == 0 && IsMarkerRelay(frame->Payload)) {
            continue; // its own marker, relayed before the announcer started
        }
        ASSERT_EQ(frame->Payload, relayOf(received))
            << "relay " << received << " at " << stalledEnd;
        ++received;
    }
    EXPECT_FALSE(stalled.ClosedByPeer())
        << "relays within the bound ended the stalled connection " << stalledEnd;

    // And it is still in order: the next relay reaches it like everyone else.
    ASSERT_TRUE(announcer.Announce("STALL (After)", 1));
    const std::string after =
        RelayText("STALL (After)", 1, announcer.ServerSideAddressText(), false);
    auto toObserver = observer.ReadFrame(Expected);
    auto toStalled = stalled.ReadFrame(Expected);
    ASSERT_TRUE(toObserver && toStalled);
    EXPECT_EQ(toObserver->Payload, after);
    EXPECT_EQ(toStalled->Payload, after);

    std::vector<std::string> last;
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server.Stop(SIGINT, &last)));
}

} // namespace
} // namespace zav::chaos
