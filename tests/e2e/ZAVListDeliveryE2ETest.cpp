// The whole registry for every newcomer and a view that stays exact: a newcomer gets every
// entry whether it reads at once, pauses or reads slowly; a subscriber that stops reading either
// resumes with an exact view or is ended visibly; subscribers that join during a stream of
// changes see the list as it was when they joined, then every change once and in order.

#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"
#include "ZAVTestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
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

// Generous bounds: sanitized builds handle a few thousand texts per second.
constexpr auto Expected = 15000ms;
constexpr auto LongBound = 600s;

// Texts an announcer may have outstanding: below the 60 a connection's queue holds.
constexpr int Window = 40;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// What a subscriber has been shown, replayed frame by frame: an announcement of an entry it
/// holds already, or a withdrawal of one it does not hold, is a fault of the server.
class ReplayedView {
public:
    /// Applies one frame; false (with the reason kept) when it breaks the view.
    bool Apply(const ZAVTestFrame& frame) {
        const std::string& text = frame.Payload;
        if (text.rfind("<ZAVAddress>", 0) != 0) {
            return true; // the tally
        }
        const auto nameAt = text.find("<Name>");
        const auto nameEnd = text.find("</Name>");
        if (nameAt == std::string::npos || nameEnd == std::string::npos) {
            return Fail("a relay without a name:\n" + text);
        }
        const std::string name = text.substr(nameAt + 6, nameEnd - nameAt - 6);
        ++frames_;
        if (text.find("<Removed>") != std::string::npos) {
            if (entries_.erase(name) == 0) {
                return Fail("withdrawal of an entry never shown: " + name);
            }
            return true;
        }
        if (!entries_.insert(name).second) {
            return Fail("an entry shown twice: " + name);
        }
        order_.push_back(name);
        return true;
    }

    bool Holds(const std::string& name) const { return entries_.count(name) != 0; }
    const std::set<std::string>& Entries() const { return entries_; }
    /// Announcements in the order they came.
    const std::vector<std::string>& Order() const { return order_; }
    const std::string& Fault() const { return fault_; }
    int64_t Frames() const { return frames_; }

private:
    bool Fail(std::string reason) {
        if (fault_.empty()) {
            fault_ = std::move(reason);
        }
        return false;
    }

    std::set<std::string> entries_;
    std::vector<std::string> order_;
    std::string fault_;
    int64_t frames_ = 0;
};

/// The server with its console read on a thread of its own (a console nobody reads would stop
/// the registry), counting what it reports.
class ListDeliveryE2E : public testing::Test {
protected:
    void SetUp() override {
        storage_ = MakeStorageFolder();
        ASSERT_FALSE(storage_.empty());
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const uint16_t port = FindFreePort();
            ASSERT_TRUE(server_.Start(ZAV_SERVER_PATH, {std::to_string(port)}, storage_));
            std::vector<std::string> lines;
            while (lines.size() < 3) {
                auto line = server_.ReadLine(Expected);
                if (!line) {
                    break;
                }
                lines.push_back(*line);
            }
            if (lines.size() == 3 && lines[2].rfind("Server running on port", 0) == 0) {
                port_ = port;
            } else {
                server_.WaitForExit(Expected);
            }
        }
        ASSERT_NE(port_, 0) << "no free port";
        drain_ = std::thread([this] { DrainConsole(); });
    }

    void TearDown() override {
        clients_.clear();
        drainStop_ = true;
        if (drain_.joinable()) {
            drain_.join();
        }
        server_.Kill();
        std::error_code ignored;
        std::filesystem::remove_all(storage_, ignored);
    }

    void DrainConsole() {
        while (!drainStop_) {
            auto line = server_.ReadLine(100ms);
            if (!line) {
                continue;
            }
            std::lock_guard<std::mutex> lock(consoleLock_);
            if (line->find(" ADDED ") != std::string::npos) {
                added_.push_back(line->substr(line->find(" ADDED ") + 7));
            } else if (line->find(" REMOVED ") != std::string::npos) {
                ++removed_;
            } else {
                others_.push_back(*line);
            }
            consoleChanged_.notify_all();
        }
    }

    /// Waits until the console reported changes in all (additions plus withdrawals).
    bool WaitForChanges(int64_t changes, std::chrono::milliseconds timeout = Expected) {
        std::unique_lock<std::mutex> lock(consoleLock_);
        return consoleChanged_.wait_for(lock, timeout, [&] {
            return static_cast<int64_t>(added_.size()) + removed_ >= changes;
        });
    }

    bool WaitForConsoleLine(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(consoleLock_);
        return consoleChanged_.wait_for(lock, timeout, [&] {
            for (const auto& line : others_) {
                if (line == text) {
                    return true;
                }
            }
            return false;
        });
    }

    /// Waits until the log holds message under source (the log is written behind the console).
    bool WaitForLogMessage(std::string_view source, const std::string& message) {
        const auto deadline = Clock::now() + Expected;
        for (;;) {
            for (const auto& m : LogMessagesOf(ReadLogEntries(server_.LogPath()), source)) {
                if (m == message) {
                    return true;
                }
            }
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    /// The additions in the order the registry made them.
    std::vector<std::string> AddedInOrder() {
        std::lock_guard<std::mutex> lock(consoleLock_);
        return added_;
    }

    ZAVTestClient& Connect(int receiveBuffer = 0) {
        clients_.push_back(std::make_unique<ZAVTestClient>());
        ZAVTestClient& client = *clients_.back();
        client.SetReceiveBuffer(receiveBuffer);
        EXPECT_TRUE(client.Connect("127.0.0.1", port_));
        auto greeting = client.ReadFrame(Expected);
        EXPECT_TRUE(greeting && greeting->Payload == GreetingText);
        return client;
    }

    /// Sends texts from the announcers in turn, each at most Window ahead of what the console
    /// has reported, until all were handled. texts[i] goes from announcer i % count.
    void SendPaced(const std::vector<ZAVTestClient*>& announcers,
                   const std::vector<std::string>& texts) {
        int64_t base = 0;
        {
            std::lock_guard<std::mutex> lock(consoleLock_);
            base = static_cast<int64_t>(added_.size()) + removed_;
        }
        const std::size_t batch = Window * announcers.size();
        for (std::size_t at = 0; at < texts.size(); at += batch) {
            const std::size_t end = std::min(texts.size(), at + batch);
            for (std::size_t i = at; i < end; ++i) {
                ASSERT_TRUE(announcers[i % announcers.size()]->SendMetadata(texts[i]));
            }
            ASSERT_TRUE(WaitForChanges(base + static_cast<int64_t>(end)))
                << "the registry did not report text " << end;
        }
    }

    static std::string AnnounceText(const std::string& name, int port) {
        return ZAVTestClient::AddressXml(name, std::to_string(port), {}, std::nullopt);
    }
    static std::string WithdrawText(const std::string& name, int port) {
        return ZAVTestClient::AddressXml(name, std::to_string(port), {}, "True");
    }

    /// Reads frames into view until it holds name (a marker announced last); false when the
    /// connection ended, nothing came in time or the view broke.
    static bool ReadUntilHolds(ZAVTestClient& client, ReplayedView& view, const std::string& name,
                               std::chrono::milliseconds timeout = Expected) {
        while (!view.Holds(name)) {
            auto frame = client.ReadFrame(timeout);
            if (!frame || !view.Apply(*frame)) {
                return false;
            }
        }
        return true;
    }

    std::string storage_;
    ZAVServerProcess server_;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<ZAVTestClient>> clients_;

    std::thread drain_;
    std::atomic<bool> drainStop_{false};
    std::mutex consoleLock_;
    std::condition_variable consoleChanged_;
    std::vector<std::string> added_;  // guarded by consoleLock_: full names
    int64_t removed_ = 0;             // guarded by consoleLock_
    std::vector<std::string> others_; // guarded by consoleLock_
};

TEST_F(ListDeliveryE2E, NewcomerGetsTheWholeListHoweverItReads) {
    // Ordered by registry size: each case adds to the registry of the one before. The slow
    // cases' lists are several times what the socket buffers on both sides hold.
    struct Case {
        const char* name;
        int entries;
        std::chrono::milliseconds pauseBeforeReading;
        int bytesPerSecond; // 0: as fast as it can
        int receiveBuffer;
    } cases[] = {
        {"pauses 1 s, then reads", 3000, 1000ms, 0, 16384},
        {"reads at 100 KB/s", 3000, 0ms, 100000, 16384},
        {"reads at once", 100000, 0ms, 0, 0},
    };
    std::vector<ZAVTestClient*> announcers;
    for (int i = 0; i < 8; ++i) {
        announcers.push_back(&Connect());
    }
    int announced = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        for (; announced < c.entries; ++announced) {
            texts.push_back(AnnounceText("LIST (" + std::to_string(announced) + ")", 5961));
        }
        const auto fillStart = Clock::now();
        SendPaced(announcers, texts);
        std::printf("registry filled to %d entries in %.1f s\n", c.entries,
                    SecondsSince(fillStart));

        ZAVTestClient& newcomer = Connect(c.receiveBuffer);
        const auto start = Clock::now();
        ASSERT_TRUE(newcomer.Subscribe());
        if (c.pauseBeforeReading.count() > 0) {
            std::this_thread::sleep_for(c.pauseBeforeReading); // the peer's own behaviour
        }
        ReplayedView view;
        while (static_cast<int>(view.Entries().size()) < c.entries) {
            auto frame = newcomer.ReadFrame(Expected);
            ASSERT_TRUE(frame) << "the list stopped after " << view.Entries().size()
                               << " entries; closed by the server: " << newcomer.ClosedByPeer();
            ASSERT_TRUE(view.Apply(*frame)) << view.Fault();
            if (c.bytesPerSecond > 0) {
                // Reads no faster than the rate: what it has taken in may not run ahead of it.
                const auto due = start + std::chrono::microseconds(newcomer.BytesReceived() *
                                                                   1000000 / c.bytesPerSecond);
                std::this_thread::sleep_until(due);
            }
        }
        const double seconds = SecondsSince(start);
        std::printf("%s: %d entries (%.1f MB) in %.2f s (bound %lld s)\n", c.name, c.entries,
                    static_cast<double>(newcomer.BytesReceived()) / 1e6, seconds,
                    static_cast<long long>(LongBound.count()));
        EXPECT_LT(seconds, static_cast<double>(LongBound.count()));
        EXPECT_EQ(view.Order(), AddedInOrder()) << "the list is not the registry in its order";
        newcomer.Close();
    }
}

TEST_F(ListDeliveryE2E, NewcomerWhileAnotherListIsPendingGetsTheRegistryAsItIsNow) {
    // Newcomers while the registry is unchanged may share one list; one that comes after a
    // change must not be handed the list from before it, even while that one is still pending.
    ZAVTestClient& announcer = Connect();
    std::vector<std::string> texts;
    std::set<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "HELD (" + std::to_string(i) + ")";
        texts.push_back(AnnounceText(name, 5964));
        expected.insert(name);
    }
    SendPaced({&announcer}, texts);
    ZAVTestClient& pending = Connect(4096);
    ASSERT_TRUE(pending.Subscribe());
    ReplayedView pendingView;
    auto first = pending.ReadFrame(Expected);
    ASSERT_TRUE(first && pendingView.Apply(*first)) << pendingView.Fault();
    // Its list is still on its way (far more than the socket buffers) while the registry changes.
    SendPaced({&announcer}, {WithdrawText("HELD (1)", 5964), AnnounceText("HELD (After)", 5964)});
    expected.erase("HELD (1)");
    expected.insert("HELD (After)");

    ZAVTestClient& later = Connect();
    ASSERT_TRUE(later.Subscribe());
    ReplayedView laterView;
    ASSERT_TRUE(ReadUntilHolds(later, laterView, "HELD (After)")) << laterView.Fault();
    EXPECT_EQ(laterView.Entries(), expected) << "handed the list from before the change";
    // And the pending one gets its list, then both changes.
    ASSERT_TRUE(ReadUntilHolds(pending, pendingView, "HELD (After)")) << pendingView.Fault();
    EXPECT_EQ(pendingView.Entries(), expected);
}

TEST_F(ListDeliveryE2E, StalledSubscriberResumesExactOrWasEndedVisibly) {
    // Short texts stay within the backlog's bound; long ones pass it.
    struct Case {
        const char* name;
        std::size_t nameLength;
    } cases[] = {{"short names", 10}, {"long names", 900}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        ZAVTestClient& announcer = Connect();
        ZAVTestClient& stalled = Connect(4096);
        ASSERT_TRUE(stalled.Subscribe());
        const std::string firstMark = "MARK (" + std::to_string(round) + "a)";
        ASSERT_TRUE(announcer.Announce(firstMark, 1));
        ReplayedView view;
        ASSERT_TRUE(ReadUntilHolds(stalled, view, firstMark)) << view.Fault();

        // 6,000 announced and 3,000 of them withdrawn while the subscriber reads nothing.
        std::set<std::string> expected = view.Entries();
        std::vector<std::string> texts;
        const std::string padding(c.nameLength, 'p');
        for (int i = 0; i < 6000; ++i) {
            const std::string name =
                "STALL " + std::to_string(round) + padding + " (" + std::to_string(i) + ")";
            texts.push_back(AnnounceText(name, 5962));
            expected.insert(name);
            if (i % 2 == 1) {
                texts.push_back(WithdrawText(name, 5962));
                expected.erase(name);
            }
        }
        const std::string lastMark = "MARK (" + std::to_string(round) + "b)";
        texts.push_back(AnnounceText(lastMark, 1));
        expected.insert(lastMark);
        SendPaced({&announcer}, texts);

        // It reads again: an exact view, or the end of its connection, never open and wrong.
        const std::string endPoint = stalled.ServerSideEndPointText();
        const bool complete = ReadUntilHolds(stalled, view, lastMark);
        ASSERT_TRUE(view.Fault().empty()) << view.Fault();
        if (complete) {
            EXPECT_EQ(view.Entries(), expected) << "open, and its view is wrong";
            std::printf("%s: exact view after %lld frames\n", c.name,
                        static_cast<long long>(view.Frames()));
        } else {
            // What it still had on its socket is a whole prefix of the right order, then the end.
            std::vector<ZAVTestFrame> rest;
            stalled.WaitForClose(Expected, &rest);
            ASSERT_TRUE(stalled.ClosedByPeer()) << "neither exact nor ended";
            for (const auto& frame : rest) {
                ASSERT_TRUE(view.Apply(frame)) << view.Fault();
            }
            ASSERT_TRUE(WaitForConsoleLine("Disconnected: " + endPoint, Expected));
            const std::string line = "Slow Consumer: " + endPoint + ", more than 4194304 bytes " +
                                     "waiting to be sent; connection closed";
            EXPECT_TRUE(WaitForLogMessage("ZAVChannel.Send", line))
                << "ended without the slow-consumer line";
            std::printf("%s: ended as a slow consumer after %lld frames\n", c.name,
                        static_cast<long long>(view.Frames()));
            // Reconnecting hands it the registry again, whole.
            ZAVTestClient& again = Connect();
            ASSERT_TRUE(again.Subscribe());
            ReplayedView fresh;
            while (fresh.Entries().size() < expected.size()) {
                auto frame = again.ReadFrame(Expected);
                ASSERT_TRUE(frame && fresh.Apply(*frame)) << fresh.Fault();
            }
            EXPECT_EQ(fresh.Entries(), expected);
        }
        announcer.Close();
    }
}

TEST_F(ListDeliveryE2E, LateSubscribersSeeTheListThenEveryChangeExactlyOnce) {
    // A stream of announcements and withdrawals from several connections; subscribers join in
    // the middle of it, two at a time, and at every barrier each one's replayed view must be the
    // registry. The registry's own content is known from what was sent and reported.
    std::vector<ZAVTestClient*> announcers;
    for (int i = 0; i < 4; ++i) {
        announcers.push_back(&Connect());
    }
    ZAVTestClient& marker = Connect();
    struct Subscriber {
        ZAVTestClient* client;
        ReplayedView view;
    };
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    std::set<std::string> registry;
    std::vector<std::string> live; // announced and not withdrawn, oldest first
    int next = 0;
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        // A burst of changes. Only the announcing connection withdraws, so every text about
        // source n goes from announcer n % 4, which keeps its own order.
        std::vector<std::vector<std::string>> perAnnouncer(4);
        std::size_t total = 0;
        for (int i = 0; i < 400; ++i, ++total) {
            if (i % 3 == 2 && !live.empty()) {
                const std::string name = live.front();
                live.erase(live.begin());
                const int n = std::stoi(name.substr(name.find('(') + 1));
                perAnnouncer[n % 4].push_back(WithdrawText(name, 5963));
                registry.erase(name);
            } else {
                const int n = next++;
                const std::string name = "LATE (" + std::to_string(n) + ")";
                perAnnouncer[n % 4].push_back(AnnounceText(name, 5963));
                registry.insert(name);
                live.push_back(name);
            }
        }
        // Two newcomers, greeted now, subscribe a third and two thirds of the way through.
        for (int j = 0; j < 2; ++j) {
            subscribers.push_back(std::make_unique<Subscriber>(Subscriber{&Connect(), {}}));
        }
        int64_t base = 0;
        {
            std::lock_guard<std::mutex> lock(consoleLock_);
            base = static_cast<int64_t>(added_.size()) + removed_;
        }
        const std::size_t subscribeAt[2] = {total / 3, 2 * total / 3};
        std::size_t sent = 0;
        int joined = 0;
        std::vector<std::size_t> cursor(4, 0);
        while (sent < total) {
            for (int a = 0; a < 4; ++a) {
                for (int k = 0; k < Window / 4 && cursor[a] < perAnnouncer[a].size(); ++k) {
                    ASSERT_TRUE(announcers[a]->SendMetadata(perAnnouncer[a][cursor[a]++]));
                    ++sent;
                }
            }
            while (joined < 2 && sent >= subscribeAt[joined]) {
                ASSERT_TRUE(subscribers[subscribers.size() - 2 + joined]->client->Subscribe());
                ++joined;
            }
            // Every subscriber reads what has come, so none falls far behind.
            for (auto& s : subscribers) {
                while (auto frame = s->client->ReadFrame(0ms)) {
                    ASSERT_TRUE(s->view.Apply(*frame)) << s->view.Fault();
                }
            }
            ASSERT_TRUE(WaitForChanges(base + static_cast<int64_t>(sent)));
        }
        // The barrier: a marker from a connection of its own, then every view is the registry.
        const std::string mark = "BARRIER (" + std::to_string(round) + ")";
        ASSERT_TRUE(marker.Announce(mark, 1));
        registry.insert(mark);
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            auto& s = *subscribers[i];
            ASSERT_TRUE(ReadUntilHolds(*s.client, s.view, mark))
                << "subscriber " << i << ": " << s.view.Fault();
            ASSERT_EQ(s.view.Entries(), registry) << "subscriber " << i << " at barrier " << round;
        }
        // The subscribers can see the marker's relay before its console line has been read
        // here; the next round counts its changes from the console, so that line must be in.
        ASSERT_TRUE(WaitForChanges(base + static_cast<int64_t>(sent) + 1));
    }
    std::printf("%zu late subscribers exact at %d barriers; registry of %zu\n", subscribers.size(),
                rounds, registry.size());
}

} // namespace
} // namespace zav
