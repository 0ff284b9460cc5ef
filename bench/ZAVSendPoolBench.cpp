// Send pool figures: frames of 300 bytes per second through a channel-sized pool to a loopback
// peer that reads as fast as it can, and the resident memory that ten thousand idle pools cost.

#include "ZAVSocketAsyncPool.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zav;

// Measures two costs of ZAVSocketAsyncPool with Google Benchmark. The first benchmark connects a
// loopback pair, lets a second thread drain the receiving end, and pushes frames through one pool
// as fast as objects can be had. The second builds ten thousand pools and compares the process's
// resident memory before, after, and once a frame has been written into each. Both report through
// the benchmark's counters.
constexpr int32_t kFrameLength = 300;

// Reads the resident size from procfs. The number follows the six characters of "VmRSS:"; stol
// skips the blanks before it and stops at the unit. Gives -1 when no such line is found.
long VmRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void BM_SendFramesThroughPool(benchmark::State& state) {
    // Port 0 lets the kernel choose a free port, which is read back below for the connect.
    auto listener = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0), 1);
    const int peer = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(listener->LocalEndPoint().Port()));
    in6.sin6_addr = in6addr_loopback;
    if (::connect(peer, reinterpret_cast<sockaddr*>(&in6), sizeof in6) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
    if (listener->AcceptAsync(accept)) {
        // On loopback the connection is waiting already; a pending accept means trouble.
        state.SkipWithError("accept did not complete at once");
        return;
    }
    ZAVSocketPtr socket = accept->AcceptSocket;
    socket->SetNoDelay(true);
    socket->SetSendBufferSize(65536);

    std::atomic<bool> reading{true};
    // Without this drain the socket buffers would fill and the figure would show a stalled peer.
    // The loop ends when recv reports end of stream or an error.
    std::thread reader([&] {
        std::vector<uint8_t> sink(1 << 20);
        while (reading.load(std::memory_order_relaxed)) {
            if (::recv(peer, sink.data(), sink.size(), 0) <= 0) {
                break;
            }
        }
    });

    ZAVSocketAsyncPool pool(64, 1024);
    int64_t sent = 0;
    int64_t dropped = 0;
    for (auto _ : state) {
        auto operation = pool.GetEventArgs();
        if (!operation) {
            // The channel drops a frame when no object is free; count it and go on.
            ++dropped;
            std::this_thread::yield();
            continue;
        }
        std::memset(operation->Buffer(), 0x5A, kFrameLength);
        operation->SetBuffer(0, kFrameLength);
        pool.SendAsync(socket, operation);
        ++sent;
    }
    // The rate counts sent frames, not iterations, because an iteration that found no free object
    // sent nothing.
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetBytesProcessed(sent * kFrameLength);

    // The shutdown wakes a reader blocked in recv, so it must come before the join; the descriptor
    // is closed only after the join, when no thread uses it.
    reading.store(false);
    socket->Close();
    ::shutdown(peer, SHUT_RDWR);
    reader.join();
    ::close(peer);
    pool.Dispose();
}
BENCHMARK(BM_SendFramesThroughPool)->MinTime(1.0)->UseRealTime();

void BM_ResidentMemoryOfTenThousandPools(benchmark::State& state) {
    constexpr int kPools = 10000;
    for (auto _ : state) {
        const long before = VmRssKiB();
        std::vector<std::unique_ptr<ZAVSocketAsyncPool>> pools;
        pools.reserve(kPools);
        for (int i = 0; i < kPools; ++i) {
            pools.push_back(std::make_unique<ZAVSocketAsyncPool>(64, 1024));
        }
        const long after = VmRssKiB();
        // Growth of 40960 KiB, for example, gives 40 MiB in total and 4.096 KiB per pool.
        state.counters["rss_total_MiB"] = static_cast<double>(after - before) / 1024.0;
        state.counters["rss_per_pool_KiB"] = static_cast<double>(after - before) / kPools;
        // What writing one frame into every pool costs on top (one page each).
        for (auto& pool : pools) {
            auto operation = pool->GetEventArgs();
            std::memset(operation->Buffer(), 1, kFrameLength);
            pool->ReturnEventArgs(operation);
        }
        const long touched = VmRssKiB();
        state.counters["rss_after_one_frame_each_MiB"] =
            static_cast<double>(touched - before) / 1024.0;
        for (auto& pool : pools) {
            pool->Dispose();
        }
    }
}
// One iteration only: memory freed by a first pass may stay resident and would distort the next
// pass's starting value.
BENCHMARK(BM_ResidentMemoryOfTenThousandPools)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
