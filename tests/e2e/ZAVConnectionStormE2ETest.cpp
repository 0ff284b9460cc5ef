// The server executable under a connection storm, as after a restart, when every peer of a site
// reconnects at once; and the descriptor limit that bounds how many peers it can hold.

#include "ZAVDescriptorLimit.h"
#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"
#include "ZAVServerTest.h"
#include "ZAVTestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What start-up may take (sanitized builds are slow).
constexpr auto Expected = 15000ms;

class ConnectionStormE2E : public ZAVServerTest {
protected:

    /// Starts the server on a free port (another if a race took it); false when it did not run.
    bool StartServer() {
        return StartOnFreePort(server_, ZAV_SERVER_PATH, storage_, FindFreePort, port_, Expected);
    }

};

/// Closes its descriptors when it goes.
struct Descriptors {
    std::vector<int> Fds;
    ~Descriptors() {
        for (int fd : Fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// A short accept queue drops most of a storm's connection attempts, and the system retries
// them only after 1, 3, 7 and 15 s; a server that copied its whole connection list on every
// accept would fall further behind with every peer. Each peer must have its greeting, byte for
// byte, and the console its line, long before the system's first resend of a dropped SYN.
TEST_F(ConnectionStormE2E, AThousandPeersConnectingAtOnceAreAllGreeted) {
    constexpr int Peers = 1000;
    constexpr auto Bound = 20s;
    // The test holds one descriptor per peer, and so does the server, which inherits the limit.
    const uint64_t limit = ZAVDescriptorLimit::RaiseToHard().After;
    if (limit < Peers + 100) {
        GTEST_SKIP() << "the descriptor limit of " << limit << " is below " << Peers + 100;
    }
    ASSERT_TRUE(StartServer());

    const std::string greeting = ZAVTestClient::EncodeFrame(1, 0, GreetingText);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr), 1);

    Descriptors peers;
    const auto start = Clock::now();
    for (int i = 0; i < Peers; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        peers.Fds.push_back(fd);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS)
            << "connect " << i << ": " << std::strerror(errno);
    }

    // Each peer reads until it holds as many bytes as the greeting has.
    std::vector<std::string> received(Peers);
    std::vector<pollfd> waiting;
    std::vector<int> waitingIndex;
    int greeted = 0;
    int connectedLines = 0;
    auto drainConsole = [&](std::chrono::milliseconds wait) {
        while (auto line = server_.ReadLine(wait)) {
            connectedLines += line->rfind("Connected: ", 0) == 0;
            wait = 0ms;
        }
    };
    while (greeted < Peers && Clock::now() - start < Bound) {
        waiting.clear();
        waitingIndex.clear();
        for (int i = 0; i < Peers; ++i) {
            if (peers.Fds[i] >= 0 && received[i].size() < greeting.size()) {
                waiting.push_back({peers.Fds[i], POLLIN, 0});
                waitingIndex.push_back(i);
            }
        }
        // The server's console is read too: a console pipe left full would hold the server.
        drainConsole(1ms);
        if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
            continue;
        }
        for (size_t w = 0; w < waiting.size(); ++w) {
            if (waiting[w].revents == 0) {
                continue;
            }
            const int i = waitingIndex[w];
            char chunk[256];
            const ssize_t n = ::recv(peers.Fds[i], chunk, sizeof chunk, 0);
            if (n > 0) {
                received[i].append(chunk, static_cast<size_t>(n));
                greeted += received[i].size() >= greeting.size();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ADD_FAILURE() << "peer " << i << " was closed or refused: "
                              << (n == 0 ? "end of stream" : std::strerror(errno));
                ::close(peers.Fds[i]);
                peers.Fds[i] = -1;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "[ storm    ] " << greeted << " of " << Peers << " peers greeted in " << seconds
              << " s (bound " << Bound.count() << " s)\n";
    ASSERT_EQ(greeted, Peers) << "within " << Bound.count() << " s";
    for (int i = 0; i < Peers; ++i) {
        EXPECT_EQ(received[i], greeting) << "peer " << i;
    }
    const auto deadline = Clock::now() + Expected;
    while (connectedLines < Peers && Clock::now() < deadline) {
        drainConsole(100ms);
    }
    EXPECT_EQ(connectedLines, Peers) << "console lines \"Connected: \"";
}

// Every connection holds a descriptor; a server that kept a soft limit of a few hundred would
// refuse peers long before its machine has to, and say nothing.
TEST_F(ConnectionStormE2E, TheServerRaisesItsDescriptorLimitAndLogsIt) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr rlim_t Low = 256;
    if (saved.rlim_max <= Low) {
        GTEST_SKIP() << "the hard descriptor limit is only " << saved.rlim_max;
    }
    // The server inherits the lowered soft limit; the test's own is restored at once.
    rlimit lowered{Low, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool started = StartServer();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(started);

    // The soft limit the server now runs with, as the system reports it.
    std::ifstream limits("/proc/" + std::to_string(server_.Pid()) + "/limits");
    std::string row;
    std::optional<std::string> soft;
    while (std::getline(limits, row)) {
        if (row.rfind("Max open files", 0) == 0) {
            std::istringstream fields(row.substr(std::string("Max open files").size()));
            std::string value;
            fields >> value;
            soft = value;
        }
    }
    ASSERT_TRUE(soft.has_value());
    EXPECT_NE(*soft, std::to_string(Low)) << "the soft limit was not raised";

    const std::string expected =
        "Descriptor limit: " + *soft + " (raised from 256), each connection holds one";
    // The log is whole once the server has stopped in order.
    const std::string logPath = server_.LogPath();
    ASSERT_TRUE(server_.Signal(SIGINT));
    ASSERT_TRUE(ZAVServerProcess::ExitedWithZero(server_.WaitForExit(Expected)));
    const auto messages = LogMessagesOf(ReadLogEntries(logPath), "Program.Main");
    EXPECT_EQ(messages, std::vector<std::string>{expected});
}

} // namespace
} // namespace zav
