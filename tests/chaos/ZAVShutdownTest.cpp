// Ctrl+C while hundreds of clients send: the program stops in order within a bounded time,
// with status 0, and every line it queued for its log is in the file.

#include "ZAVChaosSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace zav::chaos {
namespace {

// Additions on the console that show the registry busy. Under a sanitizer on a loaded machine
// the senders' flood leaves far fewer of them than the texts sent (the queue of 60 texts per
// connection drops the rest), so the bar is what the check of the log needs, not more.
constexpr int BusyAdditions = 20;

TEST(ShutdownUnderLoad, InterruptStopsInOrderWithTheWholeLog) {
    ChaosServer server;
    const uint16_t port = server.Start();
    ASSERT_NE(port, 0);
    server.StartDraining();

    // The server listens with a short queue: a connect beyond it is dropped and its SYN sent
    // again a second later. So only a few connects are ahead of the greetings (each greeting
    // shows its connection accepted), never more than the queue holds.
    const int clientCount = 200;
    const int ahead = 4;
    std::vector<std::unique_ptr<ZAVTestClient>> clients;
    for (int i = 0; i < clientCount + ahead; ++i) {
        if (i < clientCount) {
            clients.push_back(std::make_unique<ZAVTestClient>());
            ASSERT_TRUE(clients.back()->Connect(i % 2 ? "::1" : "127.0.0.1", port));
        }
        if (i >= ahead) {
            auto greeting = clients[static_cast<size_t>(i - ahead)]->ReadFrame(Expected);
            ASSERT_TRUE(greeting && greeting->Payload == GreetingText)
                << "client " << i - ahead << " was never greeted";
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            for (long round = 0; !stop; ++round) {
                for (int i = t; i < clientCount && !stop; i += 8) {
                    const std::string name =
                        "LOAD" + std::to_string(i) + " (" + std::to_string(round % 4) + ")";
                    auto& c = *clients[static_cast<size_t>(i)];
                    const bool ok = round % 3 == 2 ? c.SendMetadata("<NotAnAddress />")
                                    : round % 2    ? c.Withdraw(name, 5960)
                                                   : c.Announce(name, 5960);
                    if (ok) {
                        ++sent;
                    }
                }
            }
        });
    }
    // Stop once the registry is busy: some additions have reached the console. A stop before
    // that would show nothing about a stop under load.
    int added = 0;
    const bool busy = WaitUntil(
        [&] {
            added = 0;
            for (const auto& line : server.DrainedLines()) {
                added += line.find(" ADDED ") != std::string::npos;
            }
            return added >= BusyAdditions;
        },
        Expected);
    if (!busy) {
        stop = true;
        for (auto& s : senders) {
            s.join();
        }
    }
    ASSERT_TRUE(busy) << "only " << added << " additions reached the console of the server on port "
                      << port << " within " << Expected.count() << " ms; " << sent << " texts sent";

    const std::string logPath = server.Process().LogPath();
    std::vector<std::string> last;
    const auto stopAt = std::chrono::steady_clock::now();
    const auto status = server.Stop(SIGINT, &last);
    std::printf("shutdown under load: %.0f ms from the interrupt to the exit\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAt)
                    .count());
    stop = true;
    for (auto& s : senders) {
        s.join();
    }
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(status))
        << "wait status " << status.value_or(-1) << " after " << sent << " texts";

    // Every addition and removal on the console was logged before the exit, and the log
    // ends with a whole line.
    auto lines = server.DrainedLines();
    lines.insert(lines.end(), last.begin(), last.end());
    std::multiset<std::string> console, logged;
    for (const auto& line : lines) {
        for (const char* word : {" ADDED ", " REMOVED "}) {
            const auto at = line.find(word);
            if (at != std::string::npos) {
                const std::string verb = word[1] == 'A' ? "Added " : "Removed ";
                console.insert(verb + line.substr(at + std::strlen(word)) + " From " +
                               line.substr(0, at));
            }
        }
    }
    const auto entries = ReadLogEntries(logPath);
    for (const auto& message : LogMessagesOf(entries, "ZAVDiscoveryServer")) {
        if (message.rfind("Added ", 0) == 0 || message.rfind("Removed ", 0) == 0) {
            logged.insert(message);
        }
    }
    EXPECT_GE(console.size(), static_cast<size_t>(BusyAdditions)) << "the registry never got busy";
    EXPECT_EQ(logged, console) << "log lines queued before the exit are missing";
    std::ifstream log(logPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the log ends in the middle of a line";
}

} // namespace
} // namespace zav::chaos
