// SendMetadata of one 300-byte record to 1,000 metadata-subscribed loopback connections whose
// peers read as fast as they can. The figure is deliveries per second: frames actually read by
// the peers, counted from the bytes they received, over the time from the first send until the
// peers have read everything that was sent.

#include "ZAVSend.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int Peers = 1000;
// Also the stride by which the peers are shared out: reader t takes peers t, t + 4, t + 8 and so
// on, so each of the four reads 250 sockets.
constexpr int ReaderThreads = 4;
constexpr int RecordLength = 300;

// Connects to the IPv6 loopback with a blocking socket, so the connection is established on
// return. The caller owns the descriptor.
int ConnectPeer(int32_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("connect failed");
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Sends a 16-byte header followed by the text. The text length goes into bytes 12 to 15, lowest
// byte first: 300 (0x12C) is stored as 2C 01 00 00.
void WriteFrame(int fd, const std::string& text) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = 1;
    bytes[1] = 1;
    const auto n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) {
        bytes[12 + i] = static_cast<uint8_t>((n >> (8 * i)) & 0xFF);
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
    // There is no loop for the remainder: a partial send counts as a failure. This suits the small
    // subscribe frame on a socket that is still blocking.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("send failed");
    }
}

/// The peers and the threads that read them; counts every byte received.
class PeerSet {
public:
    // The order matters: subscriptions are written before the sockets become non-blocking, and
    // readers start only once fds_ is complete, because they walk it without a lock.
    explicit PeerSet(int32_t port) {
        for (int i = 0; i < Peers; ++i) {
            fds_.push_back(ConnectPeer(port));
        }
        for (int fd : fds_) {
            WriteFrame(fd, std::string(zav::ZAVCommands::SubscribeMetadata));
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        for (int t = 0; t < ReaderThreads; ++t) {
            readers_.emplace_back([this, t] { ReadLoop(t); });
        }
    }
    ~PeerSet() {
        // Readers must be joined before the descriptors are closed, or one could still be
        // receiving on a closed or reused number.
        stop_ = true;
        for (auto& r : readers_) {
            r.join();
        }
        for (int fd : fds_) {
            ::close(fd);
        }
    }

    // A running total that is never reset and includes greetings, so a measurement has to subtract
    // an earlier reading.
    uint64_t Bytes() const { return bytes_.load(std::memory_order_acquire); }

private:
    void ReadLoop(int index) {
        const int ep = ::epoll_create1(0);
        for (size_t i = static_cast<size_t>(index); i < fds_.size(); i += ReaderThreads) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fds_[i];
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
        }
        std::vector<uint8_t> chunk(262144);
        epoll_event events[64];
        while (!stop_) {
            // The 20 ms timeout lets an idle reader notice stop_.
            const int n = ::epoll_wait(ep, events, 64, 20);
            for (int i = 0; i < n; ++i) {
                // Empties the socket before moving on. This relies on O_NONBLOCK: recv then
                // returns -1 when nothing is left, where a blocking socket would stall this
                // reader's other peers.
                for (;;) {
                    const ssize_t got = ::recv(events[i].data.fd, chunk.data(), chunk.size(), 0);
                    if (got <= 0) {
                        break;
                    }
                    bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_acq_rel);
                }
            }
        }
        ::close(ep);
    }

    std::vector<int> fds_;
    std::vector<std::thread> readers_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
};

std::shared_ptr<zav::ZAVSend> listener;
std::unique_ptr<PeerSet> peers;
uint64_t greetingBytes = 0;

void BM_SendMetadataToSubscribedPeers(benchmark::State& state) {
    const zav::ZAVMetadata record(0, std::string(RecordLength, 'x'), nullptr);
    const uint64_t frameLength = 16 + RecordLength;
    // Leaves the greetings and any earlier traffic out of the count.
    const uint64_t bytesBefore = peers->Bytes();
    uint64_t sentBytes = 0;
    uint64_t attempts = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // The return value is used as the bytes accepted across all connections; a send that
        // reaches everyone adds 1000 * 316 = 316,000.
        sentBytes += static_cast<uint64_t>(listener->SendMetadata(record));
        ++attempts;
    }
    // Deliveries count once the peers have read them.
    const auto drainEnd = Clock::now() + 30s;
    while (peers->Bytes() - bytesBefore < sentBytes && Clock::now() < drainEnd) {
        std::this_thread::sleep_for(100us);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double delivered = static_cast<double>(peers->Bytes() - bytesBefore) / frameLength;
    state.counters["deliveries_per_s"] = delivered / seconds;
    state.counters["delivered"] = delivered;
    // Deliveries that were attempted but not accepted. With 3,000 sends and 947,684,000 bytes
    // accepted, 3,000,000 - 2,999,000 = 1,000 refused.
    state.counters["refused"] =
        static_cast<double>(attempts * Peers) - static_cast<double>(sentBytes / frameLength);
}
// A fixed iteration count bounds the traffic to at most 3000 * 316,000 = 948,000,000 bytes.
BENCHMARK(BM_SendMetadataToSubscribedPeers)->Iterations(3000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Two descriptors per connection, one on each side.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // Port 0 lets the system pick a free port, which is read back for the peers.
    listener = zav::ZAVSend::Create(zav::ZAVEndPoint(zav::ZAVIPAddress::IPv6Loopback(), 0), {});
    peers = std::make_unique<PeerSet>(listener->LocalEndPoint().Port());
    // One greeting frame is expected per peer. Waiting for them all keeps late greetings from
    // being counted as deliveries.
    greetingBytes = static_cast<uint64_t>(Peers) * (16 + zav::ZAVCommands::TallyNone.size());
    const auto ready = Clock::now() + 60s;
    for (;;) {
        auto channels = listener->Channels();
        size_t subscribed = 0;
        for (const auto& ch : *channels) {
            subscribed += ch->IsMetadata() ? 1 : 0;
        }
        if ((subscribed == Peers && peers->Bytes() >= greetingBytes) || Clock::now() > ready) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (peers->Bytes() < greetingBytes) {
        std::fprintf(stderr, "the peers were not all connected and greeted\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The listener is disposed while the peers are still connected and reading; resetting peers
    // then stops the readers and closes the client sockets.
    listener->Dispose();
    peers.reset();
    listener.reset();
    return 0;
}
