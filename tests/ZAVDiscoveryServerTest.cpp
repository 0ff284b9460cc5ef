// The registry in process, driven by real connections over loopback, where the order of events
// that decides a fault can be set up step by step.

#include "ZAVDiscoveryServer.h"

#include "ZAVConsole.h"
#include "e2e/ZAVE2ESupport.h"
#include "e2e/ZAVTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zav {

struct ZAVDiscoveryServerTestPeer {
    static void HandleRecord(ZAVDiscoveryServer& registry, const ZAVMetadata& record) {
        registry.HandleRecordInternal(record);
    }
    static ZAVDiscoveryServer::AddressEntryPtr GetEntry(ZAVDiscoveryServer& registry,
                                                        const std::string& name, int32_t port) {
        return registry.GetEntry(name, port);
    }
    static void RemoveEntry(ZAVDiscoveryServer& registry,
                            const ZAVDiscoveryServer::AddressEntryPtr& entry,
                            const ZAVEndPointPtr& endPoint) {
        registry.RemoveEntry(entry, endPoint);
    }
};

namespace {

using namespace std::chrono_literals;
using Peer = ZAVDiscoveryServerTestPeer;

constexpr auto Expected = 15000ms;
constexpr auto Quiet = 300ms;

/// The console lines, taken instead of standard output while it is installed.
class ConsoleCapture {
public:
    ConsoleCapture() {
        ZAVConsole::SetSink([this](std::string_view line) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(line);
            }
            cv_.notify_all();
        });
    }
    ~ConsoleCapture() { ZAVConsole::SetSink(nullptr); }

    std::optional<std::string> Next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !lines_.empty(); })) {
            return std::nullopt;
        }
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

    void Expect(const std::string& expected) {
        auto line = Next(Expected);
        ASSERT_TRUE(line.has_value()) << "no console line; expected: " << expected;
        EXPECT_EQ(*line, expected);
    }

    void ExpectNone() {
        auto line = Next(std::chrono::milliseconds(0));
        EXPECT_FALSE(line.has_value()) << "unexpected console line: " << *line;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
};

class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        registry_ = ZAVDiscoveryServer::Create(ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0));
        port_ = static_cast<uint16_t>(registry_->GetListener()->LocalEndPoint().Port());
    }

    void TearDown() override {
        registry_->Dispose();
        clients_.clear();
    }

    ZAVTestClient& Connect(bool subscribe) {
        clients_.push_back(std::make_unique<ZAVTestClient>());
        ZAVTestClient& client = *clients_.back();
        EXPECT_TRUE(client.Connect("::1", port_));
        auto greeting = client.ReadText(Expected);
        EXPECT_EQ(greeting.value_or("<none>"), GreetingText);
        console_.Expect("Connected: " + client.ServerSideEndPointText());
        if (subscribe) {
            EXPECT_TRUE(client.Subscribe());
        }
        return client;
    }

    /// The endpoint object by which the listener knows client's connection.
    ZAVEndPointPtr ListedEndPoint(const ZAVTestClient& client) const {
        // Held in a local: the array must outlive the loop.
        const ZAVChannelArrayPtr channels = registry_->GetListener()->Channels();
        for (const auto& channel : *channels) {
            if (channel->RemoteEndPoint()->Port() == client.LocalPort()) {
                return channel->RemoteEndPoint();
            }
        }
        return nullptr;
    }

    /// client announces a marker over the network; once its relay is back, everything that
    /// client sent before has been handled and its subscription is in place.
    void Sync(ZAVTestClient& client) {
        const std::string name = "MARK (" + std::to_string(++markers_) + ")";
        ASSERT_TRUE(client.Announce(name, 1000 + markers_));
        EXPECT_EQ(client.ReadText(Expected).value_or("<none>"),
                  RelayText(name, 1000 + markers_, "::1", false));
        console_.Expect(client.ServerSideEndPointText() + " ADDED " + name);
    }

    ConsoleCapture console_;
    ZAVDiscoveryServerPtr registry_;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<ZAVTestClient>> clients_;
    int markers_ = 0;
};

// An announcement that the registry takes from a connection just before the listener reports
// that connection lost would otherwise be recorded after its withdrawals ran, and stay.
TEST_F(RegistryTest, AnnouncementFromARemovedConnectionIsNotRecorded) {
    registry_->StartServer();
    ZAVTestClient& observer = Connect(true);
    Sync(observer);
    ZAVTestClient& gone = Connect(false);
    const ZAVEndPointPtr goneEndPoint = ListedEndPoint(gone);
    ASSERT_NE(goneEndPoint, nullptr);
    const std::string goneText = gone.ServerSideEndPointText();
    gone.Close();
    console_.Expect("Disconnected: " + goneText);

    // The text reaches the registry only now, carrying the removed connection's endpoint.
    Peer::HandleRecord(
        *registry_,
        ZAVMetadata(0, ZAVTestClient::AddressXml("GONE (Src)", "5960", {}, std::nullopt),
                    goneEndPoint));

    EXPECT_EQ(Peer::GetEntry(*registry_, "GONE (Src)", 5960), nullptr);
    console_.ExpectNone();
    Sync(observer); // the next relay is the marker, not the announcement
}

// A withdrawal that the registry thread looked up just before the connection's loss withdrew
// the same entry must not be relayed and reported a second time.
TEST_F(RegistryTest, WithdrawalAfterTheLossIsNotReportedTwice) {
    registry_->StartServer();
    ZAVTestClient& observer = Connect(true);
    Sync(observer);
    ZAVTestClient& owner = Connect(false);
    const ZAVEndPointPtr ownerEndPoint = ListedEndPoint(owner);
    const std::string ownerText = owner.ServerSideEndPointText();
    ASSERT_TRUE(owner.Announce("OWNED (Src)", 5960));
    EXPECT_EQ(observer.ReadText(Expected).value_or("<none>"),
              RelayText("OWNED (Src)", 5960, "::1", false));
    console_.Expect(ownerText + " ADDED OWNED (Src)");

    // The lookup of the withdrawal has been made; then the connection is lost.
    auto entry = Peer::GetEntry(*registry_, "OWNED (Src)", 5960);
    ASSERT_NE(entry, nullptr);
    owner.Close();
    EXPECT_EQ(observer.ReadText(Expected).value_or("<none>"),
              RelayText("OWNED (Src)", 5960, "::1", true));
    console_.Expect(ownerText + " REMOVED OWNED (Src)");
    console_.Expect("Disconnected: " + ownerText);

    Peer::RemoveEntry(*registry_, entry, ownerEndPoint);
    console_.ExpectNone();
    Sync(observer);
}

// The listener can report a connection both as added and as newly subscribed when the
// subscription lands between the two; either way, and however often, the list goes out once.
TEST_F(RegistryTest, TheListReachesAConnectionOnce) {
    registry_->StartServer();
    ZAVTestClient& announcer = Connect(true);
    Sync(announcer);
    ZAVTestClient& client = Connect(true);
    EXPECT_EQ(client.ReadText(Expected).value_or("<none>"),
              RelayText("MARK (1)", 1001, "::1", false));
    const ZAVEndPointPtr endPoint = ListedEndPoint(client);
    ASSERT_NE(endPoint, nullptr);

    registry_->MetadataSubscribed(endPoint);
    registry_->Connected(endPoint);
    console_.Expect("Connected: " + client.ServerSideEndPointText());
    registry_->MetadataSubscribed(endPoint);

    EXPECT_FALSE(client.ReadText(Quiet).has_value());
}

// One registry thread however often it is started; stopped, it takes nothing; started again,
// it takes what waited.
TEST_F(RegistryTest, StartTwiceStopAndStartAgain) {
    registry_->StartServer();
    registry_->StartServer();
    ZAVTestClient& client = Connect(true);
    Sync(client);

    registry_->StopServer();
    registry_->StopServer();
    ASSERT_TRUE(client.Announce("WAITING (Src)", 5960));
    EXPECT_FALSE(client.ReadText(Quiet).has_value());
    console_.ExpectNone();

    registry_->StartServer();
    EXPECT_EQ(client.ReadText(Expected).value_or("<none>"),
              RelayText("WAITING (Src)", 5960, "::1", false));
    console_.Expect(client.ServerSideEndPointText() + " ADDED WAITING (Src)");
    Sync(client);
}

// Disposal relays nothing and prints nothing, and a notification that runs once the listener
// is gone fails inside itself: its console line is left out and nothing escapes.
TEST_F(RegistryTest, DisposalAndNotificationsAfterIt) {
    registry_->StartServer();
    ZAVTestClient& client = Connect(true);
    Sync(client);
    const ZAVEndPointPtr endPoint = ListedEndPoint(client);

    registry_->Dispose();
    EXPECT_TRUE(client.WaitForClose(Expected));
    console_.ExpectNone();
    EXPECT_EQ(registry_->GetListener(), nullptr);

    registry_->Connected(endPoint);
    console_.ExpectNone();
    registry_->Disconnected(endPoint);
    console_.ExpectNone();
}

} // namespace
} // namespace zav
