// The server under bursts, floods and churn, end to end: nothing a peer sends is lost while its
// connection is open, a flooding peer delays the others by no more than a turn, and the console
// and log tell each connection's story in order.

#include "ZAVE2ESupport.h"
#include "ZAVFloodingPeer.h"
#include "ZAVServerProcess.h"
#include "ZAVTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for what must happen; generous, because sanitized builds are several times slower and
// the machine is shared.
constexpr auto Expected = 60000ms;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double LatencyBoundMs = 250; // a sanitized server handles each text several times slower
// AddressSanitizer's quarantine and ThreadSanitizer's shadow memory grow with every allocation
// made, live or not: memory is compared in the plain build only.
constexpr bool CompareMemory = false;
#else
constexpr double LatencyBoundMs = 50;
constexpr bool CompareMemory = true;
#endif

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/// Items read on a thread of its own until stopped or until read gives up, kept in order for
/// the test to wait on. The server's console and its peers are read so: a console pipe or a
/// socket left full would stall the server while the test does something else.
template <class Item> class Gatherer {
public:
    /// read waits a short while for the next item: an item, nothing yet, or false to end.
    using Read = std::function<bool(std::optional<Item>&)>;

    explicit Gatherer(Read read) : read_(std::move(read)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::optional<Item> item;
                if (!read_(item)) {
                    return;
                }
                if (item) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    items_.push_back(std::move(*item));
                    changed_.notify_all();
                }
            }
        });
    }
    ~Gatherer() { Stop(); }
    Gatherer(const Gatherer&) = delete;
    Gatherer& operator=(const Gatherer&) = delete;

    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    /// Waits until done(items) holds; false when it did not within timeout.
    bool WaitFor(const std::function<bool(const std::vector<Item>&)>& done,
                 std::chrono::milliseconds timeout = Expected) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(items_); });
    }

    std::vector<Item> Items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

private:
    Read read_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    std::thread thread_;
};

/// The server's standard output, line by line.
class ConsoleReader : public Gatherer<std::string> {
public:
    explicit ConsoleReader(ZAVServerProcess& server)
        : Gatherer([&server](std::optional<std::string>& line) {
              line = server.ReadLine(100ms);
              return true;
          }) {}

    bool WaitForLine(const std::string& line) {
        return WaitFor([&](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    std::vector<std::string> Lines() { return Items(); }
};

struct ReceivedText {
    std::string Payload;
    Clock::time_point At;
};

/// A client's texts, each with the time it came.
class FrameCollector : public Gatherer<ReceivedText> {
public:
    explicit FrameCollector(ZAVTestClient& client)
        : Gatherer([&client](std::optional<ReceivedText>& text) {
              if (auto frame = client.ReadFrame(50ms)) {
                  text = ReceivedText{std::move(frame->Payload), Clock::now()};
              }
              return !client.ClosedByPeer();
          }) {}

    /// Waits until at least count texts came; false when they did not within timeout.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = Expected) {
        return WaitFor(
            [count](const std::vector<ReceivedText>& texts) { return texts.size() >= count; },
            timeout);
    }
    std::vector<ReceivedText> Texts() { return Items(); }
};

std::string AnnounceFrame(const std::string& name, int port) {
    return ZAVTestClient::EncodeFrame(
        ZAVTestClient::MetadataType, 0,
        ZAVTestClient::AddressXml(name, std::to_string(port), {}, std::nullopt));
}

/// Resident memory of a process, from /proc; 0 when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

class ReceiveFlowE2E : public testing::Test {
protected:
    void SetUp() override {
        storage_ = MakeStorageFolder();
        ASSERT_FALSE(storage_.empty());
        for (int attempt = 0; attempt < 5 && !console_; ++attempt) {
            port_ = FindFreePort();
            ASSERT_TRUE(server_.Start(ZAV_SERVER_PATH, {std::to_string(port_)}, storage_));
            const std::string running =
                "Server running on port " + std::to_string(port_) + ", press CTRL+C to exit...";
            for (int i = 0; i < 3; ++i) {
                auto line = server_.ReadLine(Expected);
                if (line && *line == running) {
                    console_ = std::make_unique<ConsoleReader>(server_);
                    break;
                }
            }
            if (!console_) {
                server_.Kill(); // the port was taken between choosing and binding
            }
        }
        ASSERT_TRUE(console_) << "the server did not start";
    }

    void TearDown() override {
        console_.reset();
        server_.Kill();
        std::error_code ignored;
        std::filesystem::remove_all(storage_, ignored);
    }

    /// A connected client whose greeting has come and whose Connected line the console shows;
    /// subscribed afterwards when asked.
    std::unique_ptr<ZAVTestClient> Connect(bool subscribe) {
        auto client = std::make_unique<ZAVTestClient>();
        EXPECT_TRUE(client->Connect("127.0.0.1", port_));
        auto greeting = client->ReadText(Expected);
        EXPECT_EQ(greeting.value_or("<none>"), GreetingText);
        EXPECT_TRUE(console_->WaitForLine("Connected: " + client->ServerSideEndPointText()));
        if (subscribe) {
            EXPECT_TRUE(client->Subscribe());
        }
        return client;
    }

    /// A source announced by from, seen relayed at collector: from then on, everything from
    /// sent before it has been handled and the collector's subscription is in place.
    void Sync(ZAVTestClient& from, FrameCollector& collector, std::size_t seenBefore) {
        const std::string name = "SYNC (" + std::to_string(++syncs_) + ")";
        ASSERT_TRUE(from.Announce(name, 1000));
        const std::string relay = RelayText(name, 1000, from.ServerSideAddressText(), false);
        ASSERT_TRUE(collector.WaitForCount(seenBefore + 1));
        EXPECT_EQ(collector.Texts().back().Payload, relay);
    }

    /// Stops the server in order and gives its registry's log messages with the listener's.
    std::vector<ZAVLogEntry> StopAndReadLog() {
        const std::string path = server_.LogPath();
        console_->Stop();
        EXPECT_TRUE(server_.Signal(SIGINT));
        EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server_.WaitForExit(Expected)));
        return ReadLogEntries(path);
    }

    std::string storage_;
    uint16_t port_ = 0;
    ZAVServerProcess server_;
    std::unique_ptr<ConsoleReader> console_;
    int syncs_ = 0;
};

// A device that announces all its sources at once, as a matrix or a multi-channel encoder does
// when it connects: every one is recorded, relayed, printed and logged, in the order sent.
TEST_F(ReceiveFlowE2E, ThousandAnnouncementsInOneWriteAreAllRecordedAndRelayedInOrder) {
    constexpr int count = 1000;
    auto observer = Connect(true);
    FrameCollector seen(*observer);
    Sync(*observer, seen, 0);
    auto device = Connect(false);

    std::string burst;
    for (int i = 0; i < count; ++i) {
        burst += AnnounceFrame("MATRIX (Out " + std::to_string(i) + ")", 6000);
    }
    ASSERT_TRUE(device->SendRaw(burst));
    ASSERT_TRUE(seen.WaitForCount(1 + count)) << seen.Texts().size() - 1 << " of " << count;

    const auto texts = seen.Texts();
    const std::string endPoint = device->ServerSideEndPointText();
    std::vector<std::string> expectedLines;
    std::vector<std::string> expectedLog;
    for (int i = 0; i < count; ++i) {
        const std::string name = "MATRIX (Out " + std::to_string(i) + ")";
        ASSERT_EQ(texts[static_cast<std::size_t>(1 + i)].Payload,
                  RelayText(name, 6000, device->ServerSideAddressText(), false))
            << "relay " << i;
        expectedLines.push_back(endPoint + " ADDED " + name);
        expectedLog.push_back("Added " + name + " From " + endPoint);
    }
    ASSERT_TRUE(console_->WaitFor([&](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                   return l.rfind(endPoint + " ADDED ", 0) == 0;
               }) >= count;
    }));
    std::vector<std::string> printed;
    for (const auto& line : console_->Lines()) {
        if (line.rfind(endPoint + " ", 0) == 0) {
            printed.push_back(line);
        }
    }
    EXPECT_EQ(printed, expectedLines);

    seen.Stop();
    std::vector<std::string> logged;
    for (const auto& message : LogMessagesOf(StopAndReadLog(), "ZAVDiscoveryServer")) {
        if (message.rfind("Added MATRIX", 0) == 0) {
            logged.push_back(message);
        }
    }
    EXPECT_EQ(logged, expectedLog);
}

// A peer accepted earlier floods; another's announcements, paced 5 ms apart, must each be
// relayed within a turn of the flooder, not after the flood.
TEST_F(ReceiveFlowE2E, AnotherPeersAnnouncementsAreRelayedPromptlyDuringAFlood) {
    constexpr int count = 100;
    auto flooding = Connect(false);
    auto observer = Connect(true);
    FrameCollector seen(*observer);
    Sync(*observer, seen, 0);
    auto paced = Connect(false);

    ZAVFloodingPeer flood(*flooding);
    // The flood is on once more has been written than the server holds for one connection
    // (its receive buffer of 1 MiB, the socket's buffer and 60 texts).
    const auto floodStart = Clock::now();
    while (flood.Written() < 2 * 1048576 && Clock::now() - floodStart < Expected) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(flood.Written(), 2 * 1048576) << "the flood did not get going";

    std::vector<Clock::time_point> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(Clock::now());
        ASSERT_TRUE(paced->SendRaw(AnnounceFrame("PACED (Src " + std::to_string(i) + ")", 5960)));
        std::this_thread::sleep_until(sent.front() + 5ms * (i + 1));
    }
    const bool all = seen.WaitForCount(1 + count);
    const int64_t written = flood.Written();
    flood.Stop();
    ASSERT_TRUE(all) << seen.Texts().size() - 1 << " of " << count << " relayed";

    const auto texts = seen.Texts();
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        const auto& text = texts[static_cast<std::size_t>(1 + i)];
        ASSERT_EQ(text.Payload, RelayText("PACED (Src " + std::to_string(i) + ")", 5960,
                                          paced->ServerSideAddressText(), false))
            << "relay " << i;
        latencies.push_back(Milliseconds(text.At - sent[static_cast<std::size_t>(i)]));
    }
    std::sort(latencies.begin(), latencies.end());
    const double p50 = latencies[count / 2 - 1];
    const double p99 = latencies[count * 99 / 100 - 1];
    std::cout << "relay latency during the flood (" << written / 1048576
              << " MiB written by the flooder): p50 " << p50 << " ms, p99 " << p99 << " ms, max "
              << latencies.back() << " ms; bound " << LatencyBoundMs << " ms\n";
    EXPECT_LT(p99, LatencyBoundMs);
}

// A peer that subscribes, floods and never reads: the server neither falls over nor grows
// with the flood, and the other peers are served all along.
TEST_F(ReceiveFlowE2E, APeerThatFloodsAndNeverReadsCostsBoundedMemoryAndStarvesNobody) {
    auto observer = Connect(true);
    FrameCollector seen(*observer);
    Sync(*observer, seen, 0);
    auto flooding = Connect(true);
    // Its own announcements are relayed to it too, and it reads none of them.
    std::string announcements;
    for (int i = 0; i < 2000; ++i) {
        announcements += AnnounceFrame("GREEDY (Src " + std::to_string(i) + ")", 7100);
    }
    ASSERT_TRUE(flooding->SendRaw(announcements));
    ASSERT_TRUE(seen.WaitForCount(1 + 2000));
    const int64_t before = ResidentBytes(server_.Pid());
    ASSERT_GT(before, 0);

    ZAVFloodingPeer flood(*flooding);
    constexpr int64_t floodBytes = 32 * 1048576;
    int64_t peak = before;
    auto served = Connect(false);
    int rounds = 0;
    std::size_t looked = 1 + 2000;
    const auto start = Clock::now();
    while (flood.Written() < floodBytes && !flood.Ended() && Clock::now() - start < Expected) {
        // Another peer is served throughout, announcing and withdrawing so that the registry
        // does not grow. (Should the server end the flooder, its withdrawals come as well.)
        const std::string name = "SERVED (Src " + std::to_string(rounds) + ")";
        for (const bool removed : {false, true}) {
            const std::string relay =
                RelayText(name, 5960, served->ServerSideAddressText(), removed);
            ASSERT_TRUE(removed ? served->Withdraw(name, 5960) : served->Announce(name, 5960));
            ASSERT_TRUE(seen.WaitFor([&](const std::vector<ReceivedText>& texts) {
                for (; looked < texts.size(); ++looked) {
                    if (texts[looked].Payload == relay) {
                        return true;
                    }
                }
                return false;
            })) << "round "
                << rounds;
        }
        ++rounds;
        peak = std::max(peak, ResidentBytes(server_.Pid()));
    }
    const int64_t written = flood.Written();
    flood.Stop();
    std::cout << "flood of " << written / 1048576 << " MiB: server resident " << before / 1024
              << " KiB before, at most " << peak / 1024 << " KiB during; " << rounds
              << " announcements of another peer served meanwhile\n";
    // A server may also end a peer that never reads, as long as it says so.
    EXPECT_TRUE(written >= floodBytes ||
                (flood.Ended() &&
                 console_->WaitForLine("Disconnected: " + flooding->ServerSideEndPointText())))
        << "the flood stalled after " << written << " bytes";
    // The flooder's own buffers (receive buffer and carry buffer, 1 MiB each) and its queue
    // of 60 texts are the bound; far less than the flood itself.
    if (CompareMemory) {
        EXPECT_LT(peak - before, 16 * 1048576);
    }
    EXPECT_TRUE(console_->WaitForLine("Connected: " + served->ServerSideEndPointText()));
}

/// One connection's lines in the order printed (or logged), by its endpoint text.
std::map<std::string, std::vector<std::string>>
LinesByEndPoint(const std::vector<std::string>& lines, const std::set<std::string>& endPoints) {
    std::map<std::string, std::vector<std::string>> by;
    for (const auto& line : lines) {
        for (const char* prefix : {"Connected: ", "Disconnected: "}) {
            const std::string p = prefix;
            if (line.rfind(p, 0) == 0 && endPoints.count(line.substr(p.size())) != 0) {
                by[line.substr(p.size())].push_back(line);
            }
        }
        const auto blank = line.find(' ');
        if (blank != std::string::npos && endPoints.count(line.substr(0, blank)) != 0) {
            by[line.substr(0, blank)].push_back(line);
        }
    }
    return by;
}

// Many peers at once connect, announce and leave, by an orderly close or a reset, while the
// registry holds enough entries that each newcomer's list takes a while: the console still tells
// each connection's story in order, and the log agrees.
TEST_F(ReceiveFlowE2E, UnderChurnEveryConnectionsLinesKeepTheirOrder) {
    auto holder = Connect(true);
    FrameCollector seen(*holder);
    std::string entries;
    for (int i = 0; i < 300; ++i) {
        entries += AnnounceFrame("HELD (Src " + std::to_string(i) + ")", 5000);
    }
    ASSERT_TRUE(holder->SendRaw(entries));
    ASSERT_TRUE(seen.WaitForCount(300));

    constexpr int threads = 6;
    constexpr int perThread = 100;
    std::mutex endPointsLock;
    std::vector<std::string> made; // each connection's endpoint, in no particular order
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                ZAVTestClient client;
                if (!client.Connect("127.0.0.1", port_)) {
                    failures.fetch_add(1);
                    continue;
                }
                const int n = t * perThread + i;
                // Half subscribe first, so that Connected sends them the whole list.
                std::string bytes;
                const bool subscribed = n % 2 == 0;
                if (subscribed) {
                    bytes += ZAVTestClient::EncodeFrame(ZAVTestClient::MetadataType, 0,
                                                        ZAVTestClient::SubscribeMetadataText);
                }
                for (int k = 0; k < 3; ++k) {
                    bytes += AnnounceFrame(
                        "CHURN (" + std::to_string(n) + "." + std::to_string(k) + ")", 5960);
                }
                if (!client.SendRaw(bytes)) {
                    failures.fetch_add(1);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(endPointsLock);
                    made.push_back(client.ServerSideEndPointText());
                }
                // Gone right after the greeting, while the server may still be announcing the
                // connection: by an orderly close where nothing is left unread, else a reset.
                client.ReadFrame(Expected);
                if (n % 4 == 1) {
                    client.Close();
                } else {
                    client.Reset();
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(made.size(), static_cast<std::size_t>(threads * perThread));
    // A port freed by a reset can come back for a later connection at once; two connections of
    // one endpoint text cannot be told apart in the lines, so only endpoints used once are
    // followed.
    std::map<std::string, int> uses;
    for (const auto& endPoint : made) {
        ++uses[endPoint];
    }
    std::set<std::string> endPoints;
    for (const auto& [endPoint, count] : uses) {
        if (count == 1) {
            endPoints.insert(endPoint);
        }
    }
    ASSERT_GE(endPoints.size(), made.size() / 2) << "too many ports came back to follow";
    // Every accepted socket is either listed, which the log shows as "AddConnection: ", or
    // found lost while it is set up, which the log shows as a failure; only a listed one is
    // ever told to the registry. Done when every socket has its line and every listed one has
    // been reported ended.
    const std::string logPath = server_.LogPath();
    std::set<std::string> listed;
    auto settled = [&] {
        std::size_t accepted = 0;
        std::size_t listings = 0;
        listed.clear();
        for (const auto& entry : ReadLogEntries(logPath)) {
            if (entry.Source != "ZAVSend.BeginAccept") {
                continue;
            }
            ++accepted;
            if (entry.Message.rfind("AddConnection: ", 0) == 0 &&
                uses.count(entry.Message.substr(15)) != 0) {
                listed.insert(entry.Message.substr(15));
                ++listings;
            }
        }
        if (accepted < made.size() + 1) {
            return false;
        }
        std::size_t ended = 0;
        for (const auto& line : console_->Lines()) {
            ended += line.rfind("Disconnected: ", 0) == 0 && uses.count(line.substr(14)) != 0;
        }
        return ended >= listings;
    };
    const auto deadline = Clock::now() + Expected;
    while (!settled() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(settled()) << "not every connection was accounted for";

    auto printed = LinesByEndPoint(console_->Lines(), endPoints);
    int recorded = 0;
    for (const auto& endPoint : endPoints) {
        SCOPED_TRACE(endPoint);
        const auto& lines = printed[endPoint];
        if (listed.count(endPoint) == 0) {
            EXPECT_EQ(lines, std::vector<std::string>{}) << "a connection never listed";
            continue;
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "Connected: " + endPoint);
        EXPECT_EQ(lines.back(), "Disconnected: " + endPoint);
        // Each recorded source is withdrawn before the end, and only after it was added.
        std::set<std::string> open;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            const std::string added = endPoint + " ADDED ";
            const std::string removed = endPoint + " REMOVED ";
            if (lines[i].rfind(added, 0) == 0) {
                EXPECT_TRUE(open.insert(lines[i].substr(added.size())).second) << lines[i];
                ++recorded;
            } else if (lines[i].rfind(removed, 0) == 0) {
                EXPECT_EQ(open.erase(lines[i].substr(removed.size())), 1u) << lines[i];
            } else {
                ADD_FAILURE() << "out of place: " << lines[i];
            }
        }
        EXPECT_TRUE(open.empty()) << open.size() << " sources never withdrawn";
    }
    std::size_t followedListed = 0;
    for (const auto& endPoint : endPoints) {
        followedListed += listed.count(endPoint);
    }
    std::cout << made.size() << " connections, " << endPoints.size()
              << " followed (the others' ports "
              << "came back), " << followedListed << " of those listed before they ended, "
              << recorded << " of their announcements recorded\n";

    // The log: the listener's line for a connection precedes the registry's lines about its
    // entries, which come in the console's order.
    const auto log = StopAndReadLog();
    std::map<std::string, std::vector<std::string>> logged;
    std::set<std::string> added;
    for (const auto& entry : log) {
        const std::string& m = entry.Message;
        if (entry.Source == "ZAVSend.BeginAccept" && m.rfind("AddConnection: ", 0) == 0) {
            added.insert(m.substr(15));
            continue;
        }
        if (entry.Source != "ZAVDiscoveryServer") {
            continue;
        }
        const auto from = m.rfind(" From ");
        if (from == std::string::npos) {
            continue;
        }
        const std::string endPoint = m.substr(from + 6);
        if (endPoints.count(endPoint) == 0) {
            continue;
        }
        EXPECT_EQ(added.count(endPoint), 1u) << "logged before its connection: " << m;
        const bool isAdded = m.rfind("Added ", 0) == 0;
        const std::string name = m.substr(isAdded ? 6 : 8, from - (isAdded ? 6 : 8));
        logged[endPoint].push_back(endPoint + (isAdded ? " ADDED " : " REMOVED ") + name);
    }
    for (const auto& endPoint : listed) {
        auto lines = printed[endPoint];
        if (endPoints.count(endPoint) == 0 || lines.size() < 2) {
            continue;
        }
        SCOPED_TRACE(endPoint);
        lines.erase(lines.begin());
        lines.pop_back();
        EXPECT_EQ(logged[endPoint], lines);
    }
}

} // namespace
} // namespace zav
