// A peer that vanishes without closing: its machine loses the link, so it neither closes nor
// answers. Only the keepalive the channel sets on every connection can find that out; when it
// does, the peer's sources must be withdrawn and the withdrawal relayed like any other.
//
// The fault is made with two network namespaces of the test's own, joined by a veth pair with
// private addresses that exist inside those namespaces only: the server runs in one, the peer
// connects from the other, and the link is then taken down on the peer's side.

#include "ZAVChaosSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace zav::chaos {
namespace {

constexpr const char* ServerAddress = "10.213.0.1";
constexpr const char* PeerAddress = "10.213.0.2";

// Keepalive idle 10 s and three probes 3 s apart, or the 20 s user timeout: the connection
// ends some 20 s after the link went, and the withdrawal follows at once.
constexpr auto WithdrawalBound = SanitizedBuild ? 40000ms : 32000ms;

bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// A pair of network namespaces joined by a veth pair, removed again when it goes; the server
/// side holds ServerAddress and its loopback, the peer side PeerAddress.
class NamespacePair {
public:
    NamespacePair() {
        const std::string tag = std::to_string(::getpid());
        server_ = "zavvanish" + tag + "s";
        peer_ = "zavvanish" + tag + "p";
        peerLink_ = "zv" + tag + "p";
    }
    ~NamespacePair() {
        // Deleting a namespace takes its end of the veth pair, and so the other end, with it.
        if (created_) {
            Run("ip netns del " + peer_);
            Run("ip netns del " + server_);
        }
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    /// Builds the pair; a reason when this host does not let us, empty when it stands.
    std::string Create() {
        if (::geteuid() != 0) {
            return "network namespaces need root";
        }
        if (!Run("ip -V")) {
            return "the ip tool is not installed";
        }
        created_ = true;
        if (!Run("ip netns add " + server_) || !Run("ip netns add " + peer_)) {
            return "network namespaces are not permitted here";
        }
        const std::string serverLink = "zv" + std::to_string(::getpid()) + "s";
        const bool linked =
            Run("ip link add " + serverLink + " netns " + server_ + " type veth peer name " +
                peerLink_ + " netns " + peer_) &&
            Run("ip -n " + server_ + " addr add " + ServerAddress + "/30 dev " + serverLink) &&
            Run("ip -n " + peer_ + " addr add " + PeerAddress + "/30 dev " + peerLink_) &&
            Run("ip -n " + server_ + " link set " + serverLink + " up") &&
            Run("ip -n " + server_ + " link set lo up") &&
            Run("ip -n " + peer_ + " link set " + peerLink_ + " up");
        return linked ? std::string() : "a veth pair between the namespaces could not be made";
    }

    /// Takes the peer's link down: from now on nothing passes either way, and nobody closes.
    bool Cut() { return Run("ip -n " + peer_ + " link set " + peerLink_ + " down"); }

    std::string ServerPath() const { return "/var/run/netns/" + server_; }
    std::string PeerPath() const { return "/var/run/netns/" + peer_; }

private:
    std::string server_;
    std::string peer_;
    std::string peerLink_;
    bool created_ = false;
};

/// Connects client to host inside the namespace at path: the socket is made on a thread that
/// entered it, and stays in that namespace when used from any other thread.
bool ConnectIn(const std::string& path, ZAVTestClient& client, const std::string& host,
               uint16_t port) {
    bool connected = false;
    std::thread([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
            connected = client.Connect(host, port, Expected);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }).join();
    return connected;
}

TEST(VanishingPeer, SourcesAreWithdrawnWithinTheKeepaliveTime) {
    NamespacePair namespaces;
    if (const std::string reason = namespaces.Create(); !reason.empty()) {
        GTEST_SKIP() << "cannot make a peer vanish: " << reason;
    }
    ChaosServer server;
    const uint16_t port = server.Start({.FileLimit = 0, .NetNamespace = namespaces.ServerPath()});
    ASSERT_NE(port, 0) << "the server did not start in its namespace";
    server.StartDraining();

    ZAVTestClient observer, peer;
    ASSERT_TRUE(ConnectIn(namespaces.ServerPath(), observer, "127.0.0.1", port));
    ASSERT_TRUE(observer.ReadFrame(Expected));
    ASSERT_TRUE(observer.Subscribe());
    ASSERT_TRUE(ConnectIn(namespaces.PeerPath(), peer, ServerAddress, port));
    ASSERT_TRUE(peer.ReadFrame(Expected)) << "no greeting across the veth pair";

    const std::string address = std::string("::ffff:") + PeerAddress;
    ASSERT_TRUE(peer.Announce("VANISH (Cam)", 5960));
    auto added = observer.ReadFrame(Expected);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->Payload, RelayText("VANISH (Cam)", 5960, address, false));

    ASSERT_TRUE(namespaces.Cut());
    const auto cutAt = std::chrono::steady_clock::now();
    auto removed = observer.ReadFrame(WithdrawalBound);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt).count();
    ASSERT_TRUE(removed) << "the vanished peer's source was still there after " << seconds << " s";
    std::printf("vanishing peer: withdrawn %.1f s after the link went\n", seconds);
    EXPECT_EQ(removed->Payload, RelayText("VANISH (Cam)", 5960, address, true));

    // It was the keepalive that ended the connection, not a close or a reset.
    const std::string logPath = server.Process().LogPath();
    auto timedOut = [&] {
        for (const auto& message : LogMessagesOf(ReadLogEntries(logPath), "ZAVChannel.Receive")) {
            if (message == "SocketClosing: TimedOut,0") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(timedOut, Expected)) << "no timed-out receive in the log";
    // And the peer never closed: its own end is still established (a close of its own would
    // have left it in FIN_WAIT, a reset from the server would have closed it).
    EXPECT_EQ(peer.TcpState(), TCP_ESTABLISHED) << "the peer on local port " << peer.LocalPort()
                                                << " (server port " << port << ") closed after all";

    std::vector<std::string> last;
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server.Stop(SIGINT, &last)));
}

} // namespace
} // namespace zav::chaos
