// Faults of the host the server runs on: too few file descriptors for the clients that come,
// and a port that another program holds in one of its forms.

#include "ZAVChaosSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace zav::chaos {
namespace {

constexpr int FileLimit = 64;

/// Whether the server has accepted the connection from clientPort to its serverPort: nothing
/// when the system knows no such connection, false while it waits in the listen queue. A
/// connection that no process has accepted yet has no socket, so its inode reads 0.
std::optional<bool> Accepted(pid_t pid, uint16_t serverPort, uint16_t clientPort) {
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            auto portOf = [](const std::string& address) {
                const auto colon = address.rfind(':');
                return colon == std::string::npos
                           ? 0
                           : std::strtoul(address.c_str() + colon + 1, nullptr, 16);
            };
            if (portOf(local) == serverPort && portOf(remote) == clientPort) {
                return inode != 0;
            }
        }
    }
    return std::nullopt;
}

/// The descriptors below the limit that a process has open, or -1. A new descriptor always
/// takes a free number below the limit, so with all of them open every accept fails (numbers
/// above it can be open as well: inherited ones, which the limit leaves alone).
int DescriptorsBelowLimit(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        count += std::atoi(it->path().filename().c_str()) < FileLimit;
    }
    return error ? -1 : count;
}

bool Greeted(ZAVTestClient& client, std::chrono::milliseconds timeout) {
    auto frame = client.ReadFrame(timeout);
    return frame && IsPlainMetadataFrame(*frame) && frame->Payload == GreetingText;
}

// With RLIMIT_NOFILE at 64 the server runs out of descriptors long before the clients stop
// coming. It must go on serving the connections it holds, wait between failed accepts instead
// of retrying at once, and accept again as soon as descriptors are freed.
TEST(HostFaults, LowDescriptorLimitKeepsServingAndRecovers) {
    ChaosServer server;
    const uint16_t port = server.Start({.FileLimit = FileLimit, .NetNamespace = {}});
    ASSERT_NE(port, 0) << "the server did not start with 64 descriptors";

    ZAVTestClient observer;
    ASSERT_TRUE(observer.Connect("127.0.0.1", port));
    ASSERT_TRUE(Greeted(observer, Expected));
    ASSERT_TRUE(observer.Subscribe());

    // Clients one after another until the server stops taking them: each is either accepted
    // (and then greeted) or waits in the listen queue of a server out of descriptors.
    const pid_t pid = server.Process().Pid();
    std::vector<std::unique_ptr<ZAVTestClient>> served;
    std::vector<std::unique_ptr<ZAVTestClient>> waiting;
    for (int i = 0; i < 120 && waiting.size() < 3; ++i) {
        auto client = std::make_unique<ZAVTestClient>();
        ASSERT_TRUE(client->Connect("127.0.0.1", port, Expected))
            << "client " << i << " could not connect to port " << port;
        const uint16_t local = client->LocalPort();
        bool accepted = false;
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto state = Accepted(pid, port, local);
                accepted = state.value_or(false);
                return accepted || (state && DescriptorsBelowLimit(pid) == FileLimit);
            },
            Expected))
            << "the connection from port " << local << " was neither accepted nor left waiting";
        if (accepted) {
            ASSERT_TRUE(Greeted(*client, Expected))
                << "the accepted connection " << client->ServerSideEndPointText()
                << " was never greeted";
            served.push_back(std::move(client));
        } else {
            waiting.push_back(std::move(client));
        }
    }
    ASSERT_FALSE(waiting.empty()) << served.size() << " clients were all served: no limit reached";
    ASSERT_GE(served.size(), 6u);

    // While accepts fail, the server must not burn a core retrying them. The window only
    // shows that when the server is out of descriptors all through it, with connections
    // waiting in the queue: an idle server that has stopped accepting would look just as calm.
    // It is a window of time by nature: the figure it gives is printed.
    ASSERT_EQ(DescriptorsBelowLimit(pid), FileLimit) << "the server is not out of descriptors";
    const double cpuBefore = CpuSeconds(pid);
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double cpu = CpuSeconds(pid) - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    ASSERT_EQ(DescriptorsBelowLimit(pid), FileLimit) << "descriptors were freed during the window";
    for (auto& client : waiting) {
        ASSERT_EQ(Accepted(pid, port, client->LocalPort()), false)
            << "the waiting connection " << client->ServerSideEndPointText()
            << " was taken up during the window";
        ASSERT_FALSE(client->ReadFrame(0ms) || client->ClosedByPeer())
            << "the waiting connection " << client->ServerSideEndPointText()
            << " was answered during the window";
    }
    std::printf("host faults: %.3f s of CPU in a window of %.2f s out of descriptors\n", cpu, wall);
    EXPECT_LT(cpu, 0.25 * wall) << "the server used " << cpu << " s of CPU in " << wall
                                << " s while its accepts failed";

    // The connections it holds are served as usual.
    ZAVTestClient& announcer = *served.front();
    ASSERT_TRUE(announcer.Announce("FDLIMIT (Cam)", 5960));
    auto relay = observer.ReadFrame(Expected);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->Payload,
              RelayText("FDLIMIT (Cam)", 5960, announcer.ServerSideAddressText(), false));

    // Freed descriptors are taken up by the waiting connections, then by a new one.
    for (int i = 0; i < 6; ++i) {
        served.back()->Close();
        served.pop_back();
    }
    for (auto& client : waiting) {
        EXPECT_TRUE(Greeted(*client, Expected)) << "a waiting connection was never accepted";
    }
    ZAVTestClient late;
    ASSERT_TRUE(late.Connect("::1", port));
    EXPECT_TRUE(Greeted(late, Expected)) << "no connection was accepted after descriptors freed";

    std::vector<std::string> last;
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server.Stop(SIGINT, &last)));
}

// The forms in which another program can hold the port. Each keeps the dual-stack any-address
// from binding; the server must say so and end, never share the port.
struct HolderCase {
    const char* name;
    int family;
    const char* address;
    bool v6Only;
    bool reusePort;
};

class PortInUse : public testing::TestWithParam<HolderCase> {};

TEST_P(PortInUse, EndsWithTheBindFailure) {
    const HolderCase& c = GetParam();
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    int v6Only = c.v6Only ? 1 : 0;
    if (c.family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only));
    }
    if (c.reusePort) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (c.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        ::inet_pton(AF_INET, c.address, &v4->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, c.address, &v6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    const uint16_t port =
        ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);

    ChaosServer server;
    auto lines = server.Launch(port);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ZAVDiscoveryServer", "Command Line: zavdiscoveryserver port",
                         "Socket error: cannot listen on port " + std::to_string(port) +
                             ": the address is already in use."}));
    std::vector<std::string> last;
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server.Process().WaitForExit(Expected, &last)));
    EXPECT_EQ(last, std::vector<std::string>{});
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PortInUse,
    testing::Values(HolderCase{"IPv4Any", AF_INET, "0.0.0.0", false, false},
                    HolderCase{"IPv4Loopback", AF_INET, "127.0.0.1", false, false},
                    HolderCase{"IPv6OnlyAny", AF_INET6, "::", true, false},
                    HolderCase{"IPv6Loopback", AF_INET6, "::1", true, false},
                    HolderCase{"DualStackSharingThePort", AF_INET6, "::", false, true}),
    [](const testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zav::chaos
