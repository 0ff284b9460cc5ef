// Cutting cost of the receive loop: 1 MiB of 300-byte metadata frames written through a loopback
// connection into one channel; the figure is the time per frame, with a thread taking the texts
// as the registry does, so the queue of 60 fills, pauses the receive and resumes it all along.

#include "ZAVChannel.h"

#include "../tests/ZAVChannelTestSupport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace zav;
using namespace zav::channeltest;

namespace {

void BM_CutOneMebibyteOf300ByteFrames(benchmark::State& state) {
    constexpr std::size_t frameBytes = 300;
    const std::string text = "<B>" + std::string(frameBytes - 16 - 7, 'x') + "</B>";
    Bytes block;
    const std::size_t frames = ZAVConstants::ReceiveBufferSize / frameBytes - 1;
    for (std::size_t i = 0; i < frames; ++i) {
        Append(block, MetaFrame(text));
    }
    // A tally command closes each block; its Changed marks the block as cut.
    Bytes blockOn = block;
    Append(blockOn, MetaFrame(ZAVCommands::TallyPreview));
    Bytes blockOff = block;
    Append(blockOff, MetaFrame(ZAVCommands::TallyNone));

    Connection conn = Connect();
    auto channel =
        std::make_shared<ZAVChannel>(conn.socket, ZAVFrameType::Metadata, nullptr, nullptr, true);
    std::mutex lock;
    std::condition_variable changed;
    int tallies = 0;
    auto handler = std::make_shared<const ZAVChannel::ChangedEventHandler>(
        [&](ZAVChannel*, ZAVEventArgs& args) {
            if (args.Kind == ZAVEventArgs::TallyChanged) {
                std::lock_guard<std::mutex> guard(lock);
                ++tallies;
                changed.notify_all();
            }
        });
    channel->add_Changed(handler);
    channel->StartReceive();
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (!channel->ReceiveMetadata()) {
                std::this_thread::yield();
            }
        }
    });

    int expected = 0;
    for (auto _ : state) {
        conn.peer.Write(expected % 2 == 0 ? blockOn : blockOff);
        ++expected;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return tallies >= expected; });
    }
    stop.store(true);
    taker.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frames + 1));
    state.counters["time_per_frame"] = benchmark::Counter(
        static_cast<double>(frames + 1),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    channel->remove_Changed(handler);
    channel->Dispose();
}
BENCHMARK(BM_CutOneMebibyteOf300ByteFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
