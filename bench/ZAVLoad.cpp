// The load tool: runs the real server as a child on loopback and loads it the way its users do,
// scenario by scenario, with a fresh server for every run. Prints one table per scenario and,
// when asked, the same figures as JSON. The exit status is 1 when a run lost, reordered or
// garbled a relay, or left a connection unserved; the figures themselves never fail a run.
//
//   ZAVLoad [--server PATH] [--scenarios fanout,latency,sync,storm,idle,scale,burst,flood,restart]
//           [--smoke] [--json FILE] [--threads T] [--fanout-n 10,100,1000] [--publishers P]
//           [--sources M] [--window W] [--latency-n N] [--latency-rate R]
//           [--latency-seconds S] [--sync-k 1000,...] [--sync-rate BYTES_PER_S]
//           [--sync-pending P] [--storm-c 1000,...] [--idle-c C]
//           [--storm-paced 0|1] [--idle-seconds S] [--scale-e 100,...] [--scale-rounds R]
//           [--burst-k 100,1000,10000] [--flood-paced P] [--flood-sources S]
//           [--flood-interval-ms I]
//           [--restart-e 100,...] [--restart-s S] [--restart-limit-ms MS]

#include "ZAVFloodingPeer.h"
#include "ZAVLoadLoop.h"
#include "ZAVLoadPeers.h"
#include "ZAVLoadReport.h"
#include "ZAVLoadServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zav::load {
namespace {

using namespace std::chrono_literals;

struct ZAVLoadOptions {
    std::string Server;
    std::string Storage;
    std::vector<std::string> Scenarios{"fanout", "latency", "sync",  "storm",  "idle",
                                       "scale",  "burst",   "flood", "restart"};
    std::string Json;
    int Threads = 4;
    std::vector<int64_t> FanoutN{10, 100, 1000};
    int Publishers = 4;
    int64_t Sources = 250;
    int Window = 32;
    int64_t LatencyN = 100;
    int64_t LatencyRate = 1000;
    double LatencySeconds = 5;
    std::vector<int64_t> SyncK{1000, 10000, 100000};
    /// The newcomer reads its list no faster than this (bytes per second; 0: as fast as it can),
    /// through a small receive buffer, so that the list waits at the server as it does for a
    /// slow peer.
    int64_t SyncRate = 0;
    /// Newcomers that take their list and then stop reading, each handed a snapshot of its own
    /// (the registry changes between them): the server's memory for a pending list.
    int64_t SyncPending = 8;
    std::vector<int64_t> StormC{1000, 5000, 10000};
    /// Also run each storm paced, to tell the listen backlog's share from the server's.
    bool StormPaced = true;
    /// How long a storm at once is given.
    std::chrono::milliseconds StormLimit = 40s;
    int64_t IdleC = 10000;
    double IdleSeconds = 10;
    std::vector<int64_t> ScaleE{100, 10000, 100000};
    int ScaleRounds = 200;
    /// Sources one peer announces in a single write.
    std::vector<int64_t> BurstK{100, 1000, 10000};
    /// Paced publishers beside the flooding peer, the sources each announces and the pause
    /// between two of one publisher's announcements.
    int FloodPaced = 4;
    int64_t FloodSources = 100;
    int FloodIntervalMs = 5;
    std::vector<int64_t> RestartE{100, 1000, 5000};
    int64_t RestartS = 3;
    /// How long a restart is given before its figure is how many were complete by then.
    std::chrono::milliseconds RestartLimit = 120s;
    /// How long a run may go without progress before it is called stuck.
    std::chrono::milliseconds Stall = 5s;

    /// Small sizes for a short check of every scenario.
    void Smoke() {
        FanoutN = {10, 50};
        Publishers = 2;
        Sources = 100;
        LatencyN = 10;
        LatencyRate = 200;
        LatencySeconds = 1;
        SyncK = {1000};
        SyncPending = 2;
        StormC = {50};
        StormLimit = 10s;
        IdleC = 100;
        IdleSeconds = 1;
        ScaleE = {100, 1000};
        ScaleRounds = 20;
        BurstK = {1000};
        FloodPaced = 2;
        FloodSources = 20;
        RestartE = {50};
    }
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/// Waits until done() holds; false when progress() stood still for stall (or done never came
/// within limit).
bool WaitFor(const std::function<bool()>& done, const std::function<int64_t()>& progress,
             std::chrono::milliseconds stall, std::chrono::milliseconds limit = 600s) {
    const auto start = Clock::now();
    auto lastMove = start;
    int64_t last = progress();
    while (!done()) {
        std::this_thread::sleep_for(1ms);
        const auto now = Clock::now();
        const int64_t current = progress();
        if (current != last) {
            last = current;
            lastMove = now;
        }
        if (now - lastMove > stall || now - start > limit) {
            return done();
        }
    }
    return true;
}

/// Peers spread over a few loops, each loop on a thread of its own that connects its share at
/// once and then serves it until Stop.
class ZAVLoadCrew {
public:
    explicit ZAVLoadCrew(int threads) : shares_(static_cast<size_t>(std::max(1, threads))) {
        for (size_t i = 0; i < shares_.size(); ++i) {
            loops_.push_back(std::make_unique<ZAVLoadLoop>());
        }
    }
    ZAVLoadCrew(const ZAVLoadCrew&) = delete;
    ZAVLoadCrew& operator=(const ZAVLoadCrew&) = delete;
    ~ZAVLoadCrew() { Stop(); }

    void Add(ZAVLoadPeer* peer) { shares_[next_++ % shares_.size()].push_back(peer); }

    /// Starts the threads. With inFlight above 0, each thread keeps at most that many of its
    /// connections unsettled at a time instead of connecting its whole share at once.
    void Start(uint16_t port, size_t inFlight = 0) {
        for (size_t i = 0; i < shares_.size(); ++i) {
            threads_.emplace_back([this, i, port, inFlight] {
                ZAVLoadLoop& loop = *loops_[i];
                std::vector<ZAVLoadPeer*> pending;
                for (ZAVLoadPeer* peer : shares_[i]) {
                    while (inFlight > 0 && pending.size() >= inFlight && !stop_.load()) {
                        loop.RunOnce(1);
                        std::erase_if(pending, [](ZAVLoadPeer* p) { return p->Settled(); });
                    }
                    if (loop.Connect(port, peer) < 0) {
                        failed_.fetch_add(1);
                    } else if (inFlight > 0) {
                        pending.push_back(peer);
                    }
                }
                loop.Run(stop_);
            });
        }
    }

    /// Ends the threads; afterwards the peers may be read from the calling thread.
    void Stop() {
        stop_.store(true);
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        threads_.clear();
    }

    /// Closes every connection (after Stop).
    void CloseAll() {
        for (auto& loop : loops_) {
            loop->CloseAll();
        }
    }

    int64_t FailedConnects() const { return failed_.load(); }

private:
    std::vector<std::unique_ptr<ZAVLoadLoop>> loops_;
    std::vector<std::vector<ZAVLoadPeer*>> shares_;
    size_t next_ = 0;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> failed_{0};
};

void ResetCounts() {
    ZAVSubscribingPeer::SubscribedCount.store(0);
    ZAVCheckingPeer::CompleteCount.store(0);
    ZAVPublishingPeer::DoneCount.store(0);
    ZAVRestartPeer::CompleteCount.store(0);
}

/// A run's server with the marker recorded: a connection that stays open, subscribed, and has
/// announced the marker and seen it relayed.
struct ZAVLoadRun {
    explicit ZAVLoadRun(const ZAVLoadOptions& options) : Server(options.Server, options.Storage) {}

    bool Start(bool marker) {
        ResetCounts();
        if (!Server.Start()) {
            std::cerr << "the server did not start: " << Server.Port() << "\n";
            return false;
        }
        if (!marker) {
            return true;
        }
        if (!Marker.Connect("127.0.0.1", Server.Port()) || !Marker.Subscribe() ||
            !Marker.Announce(MarkerName, SourcePort)) {
            return false;
        }
        const std::string relay = RelayText(MarkerName, SourcePort, LoopbackAddress, false);
        for (;;) {
            auto text = Marker.ReadText(10s);
            if (!text) {
                return false;
            }
            if (*text == relay) {
                return true;
            }
        }
    }

    ZAVLoadServer Server;
    ZAVTestClient Marker;
};

/// Publishers that record entries and stay connected (and read) until destroyed.
struct ZAVPrefill {
    std::vector<ZAVPublisherScript> Scripts;
    std::vector<std::unique_ptr<ZAVPublishingPeer>> Peers;
    std::unique_ptr<ZAVLoadCrew> Crew;

    /// Records count entries from publishers connections; false when they were not all
    /// confirmed.
    bool Run(uint16_t port, int64_t count, int publishers, int window,
             std::chrono::milliseconds stall) {
        publishers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(publishers, count)));
        for (int p = 0; p < publishers; ++p) {
            Scripts.push_back(
                ZAVPublisherScript::Make(p, count / publishers + (p < count % publishers), false));
        }
        Crew = std::make_unique<ZAVLoadCrew>(1);
        for (const auto& script : Scripts) {
            Peers.push_back(std::make_unique<ZAVPublishingPeer>(&script, window));
            Crew->Add(Peers.back().get());
        }
        ZAVPublishingPeer::DoneCount.store(0);
        Crew->Start(port, 1);
        // The publishers' confirmations are the progress; only the done count is shared.
        return WaitFor([&] { return ZAVPublishingPeer::DoneCount.load() == publishers; },
                       [] { return ZAVPublishingPeer::DoneCount.load(); }, stall * 6);
    }
};

template <typename Peer> int64_t SumProgress(const std::vector<std::unique_ptr<Peer>>& peers) {
    int64_t sum = 0;
    for (const auto& peer : peers) {
        sum += peer->Progress.load(std::memory_order_relaxed);
    }
    return sum;
}

double Percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return std::nan("");
    }
    const auto at = static_cast<size_t>(
        std::min<double>(static_cast<double>(sorted.size() - 1),
                         std::ceil(fraction * static_cast<double>(sorted.size())) - 1));
    return sorted[at];
}

ZAVLoadRow NewRow(std::string scenario, std::string size, double value) {
    ZAVLoadRow row;
    row.Scenario = std::move(scenario);
    row.Add(std::move(size), value);
    return row;
}

/// A run that could not be set up.
ZAVLoadRow Failed(ZAVLoadRow row, std::string note) {
    row.Passed = false;
    row.Note = std::move(note);
    return row;
}

/// n checking subscribers on crew, connected and subscribed; false when not all were.
bool StartSubscribers(const ZAVLoadOptions& options, ZAVLoadRun& run, int64_t n,
                      const std::vector<ZAVPublisherScript>& scripts, bool keepTimes,
                      std::vector<std::unique_ptr<ZAVCheckingPeer>>& subscribers,
                      ZAVLoadCrew& crew) {
    for (int64_t i = 0; i < n; ++i) {
        subscribers.push_back(std::make_unique<ZAVCheckingPeer>(&scripts, keepTimes));
        crew.Add(subscribers.back().get());
    }
    crew.Start(run.Server.Port(), 1);
    return WaitFor([&] { return ZAVSubscribingPeer::SubscribedCount.load() == n; },
                   [] { return ZAVSubscribingPeer::SubscribedCount.load(); }, options.Stall);
}

ZAVLoadRow RunFanout(const ZAVLoadOptions& options, int64_t n) {
    ZAVLoadRow row = NewRow("fanout", "N", static_cast<double>(n));
    row.Add("publishers", options.Publishers);
    ZAVLoadRun run(options);
    if (!run.Start(true)) {
        return Failed(std::move(row), "server or marker did not start");
    }
    std::vector<ZAVPublisherScript> scripts;
    for (int p = 0; p < options.Publishers; ++p) {
        scripts.push_back(ZAVPublisherScript::Make(p, options.Sources, true));
    }
    const int64_t relays = 2 * options.Sources * options.Publishers;
    std::vector<std::unique_ptr<ZAVCheckingPeer>> subscribers;
    ZAVLoadCrew crew(options.Threads);
    const bool ready = StartSubscribers(options, run, n, scripts, false, subscribers, crew);

    std::vector<std::unique_ptr<ZAVPublishingPeer>> publishers;
    ZAVLoadCrew publisherCrew(std::min(options.Publishers, 2));
    for (const auto& script : scripts) {
        publishers.push_back(std::make_unique<ZAVPublishingPeer>(&script, options.Window));
        publisherCrew.Add(publishers.back().get());
    }
    const auto start = Clock::now();
    publisherCrew.Start(run.Server.Port());
    const bool complete =
        ready && WaitFor([&] { return ZAVCheckingPeer::CompleteCount.load() == n; },
                         [&] { return SumProgress(subscribers); }, options.Stall);
    publisherCrew.Stop();
    crew.Stop();

    int64_t missing = 0;
    int64_t outOfOrder = 0;
    int64_t wrong = 0;
    int64_t unexpected = 0;
    auto last = start;
    for (const auto& s : subscribers) {
        missing += s->Missing();
        outOfOrder += s->OutOfOrder;
        wrong += s->WrongText;
        unexpected += s->Unexpected;
        last = std::max(last, s->LastAt);
    }
    const double wall = Seconds(last - start);
    row.Add("relays", static_cast<double>(relays));
    row.Add("wall_s", wall);
    row.Add("deliveries_per_s", wall > 0 ? static_cast<double>(n * relays) / wall : 0);
    row.Add("lost", static_cast<double>(missing));
    row.Add("out_of_order", static_cast<double>(outOfOrder));
    row.Add("wrong_text", static_cast<double>(wrong + unexpected));
    row.Passed = ready && complete && missing == 0 && outOfOrder == 0 && wrong == 0 &&
                 unexpected == 0 && crew.FailedConnects() == 0;
    if (!ready) {
        row.Note = "not every subscriber was subscribed";
    }
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

ZAVLoadRow RunLatency(const ZAVLoadOptions& options) {
    ZAVLoadRow row;
    row.Scenario = "latency";
    const int64_t n = options.LatencyN;
    const auto count =
        static_cast<int64_t>(static_cast<double>(options.LatencyRate) * options.LatencySeconds);
    row.Add("N", static_cast<double>(n));
    row.Add("rate_per_s", static_cast<double>(options.LatencyRate));
    ZAVLoadRun run(options);
    ZAVTestClient publisher;
    if (!run.Start(true) || !publisher.Connect("127.0.0.1", run.Server.Port())) {
        return Failed(std::move(row), "server or marker did not start");
    }
    std::vector<ZAVPublisherScript> scripts{ZAVPublisherScript::Make(0, count, false)};
    std::vector<std::unique_ptr<ZAVCheckingPeer>> subscribers;
    ZAVLoadCrew crew(options.Threads);
    const bool ready = StartSubscribers(options, run, n, scripts, true, subscribers, crew);

    // An absolute schedule: a late send does not push the later ones back.
    std::vector<Clock::time_point> sent(static_cast<size_t>(count));
    const auto start = Clock::now();
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(options.LatencyRate)));
    for (int64_t k = 0; ready && k < count; ++k) {
        std::this_thread::sleep_until(start + interval * k);
        sent[static_cast<size_t>(k)] = Clock::now();
        publisher.SendRaw(scripts[0].Frames[static_cast<size_t>(k)]);
    }
    const bool complete =
        ready && WaitFor([&] { return ZAVCheckingPeer::CompleteCount.load() == n; },
                         [&] { return SumProgress(subscribers); }, options.Stall);
    crew.Stop();

    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(n * count));
    int64_t missing = 0;
    int64_t faults = 0;
    for (const auto& s : subscribers) {
        missing += s->Missing();
        faults += s->OutOfOrder + s->WrongText + s->Unexpected;
        for (int64_t k = 0; k < count; ++k) {
            const auto at = s->Times[0][static_cast<size_t>(k)];
            if (at != Clock::time_point{}) {
                samples.push_back(Milliseconds(at - sent[static_cast<size_t>(k)]));
            }
        }
    }
    std::sort(samples.begin(), samples.end());
    row.Add("samples", static_cast<double>(samples.size()));
    row.Add("p50_ms", Percentile(samples, 0.50));
    row.Add("p99_ms", Percentile(samples, 0.99));
    row.Add("max_ms", samples.empty() ? std::nan("") : samples.back());
    row.Add("lost", static_cast<double>(missing));
    row.Passed = ready && complete && missing == 0 && faults == 0;
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

/// A newcomer read through a blocking client, no faster than rate bytes per second; its frames
/// go to peer as the crew's would.
void ReadListPaced(const ZAVLoadOptions& options, uint16_t port, int64_t rate,
                   ZAVCheckingPeer& peer) {
    ZAVTestClient client;
    client.SetReceiveBuffer(16384);
    if (!client.Connect("127.0.0.1", port) ||
        !client.SendRaw(ZAVSubscribingPeer::SubscribeFrame())) {
        return;
    }
    const auto start = Clock::now();
    while (!peer.Complete()) {
        auto frame = client.ReadFrame(options.Stall);
        if (!frame) {
            return;
        }
        peer.OnFrame(frame->Type, frame->Timestamp, frame->Payload, Clock::now());
        // What it has taken in may not run ahead of the rate.
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(static_cast<int64_t>(client.BytesReceived()) *
                                              1000000 / rate));
    }
}

/// The server's resident memory per entry of a pending list: pending newcomers subscribe,
/// take the first frame of their list and read no more, each after a change of the registry
/// so that no two share a snapshot. Includes each connection's own upkeep. NaN when it could
/// not be measured.
double PendingListBytesPerEntry(const ZAVLoadOptions& options, ZAVLoadRun& run, int64_t k) {
    if (options.SyncPending <= 0 || k <= 0) {
        return std::nan("");
    }
    ZAVTestClient changer;
    if (!changer.Connect("127.0.0.1", run.Server.Port()) || !changer.Subscribe()) {
        return std::nan("");
    }
    const auto before = run.Server.ResidentBytes();
    std::vector<std::unique_ptr<ZAVTestClient>> pending;
    for (int64_t i = 0; i < options.SyncPending; ++i) {
        const std::string name = "PENDING (" + std::to_string(i) + ")";
        const std::string relay = RelayText(name, SourcePort, LoopbackAddress, false);
        if (!changer.Announce(name, SourcePort)) {
            return std::nan("");
        }
        while (auto text = changer.ReadText(options.Stall)) {
            if (*text == relay) {
                break;
            }
        }
        pending.push_back(std::make_unique<ZAVTestClient>());
        auto& newcomer = *pending.back();
        newcomer.SetReceiveBuffer(4096);
        if (!newcomer.Connect("127.0.0.1", run.Server.Port()) ||
            !newcomer.ReadFrame(options.Stall) || !newcomer.Subscribe() ||
            !newcomer.ReadFrame(options.Stall)) {
            return std::nan("");
        }
    }
    const auto after = run.Server.ResidentBytes();
    if (!before || !after) {
        return std::nan("");
    }
    return static_cast<double>(*after - *before) / static_cast<double>(options.SyncPending) /
           static_cast<double>(k);
}

ZAVLoadRow RunSync(const ZAVLoadOptions& options, int64_t k) {
    ZAVLoadRow row = NewRow("sync", "K", static_cast<double>(k));
    row.Add("rate_Bps", static_cast<double>(options.SyncRate));
    ZAVLoadRun run(options);
    ZAVPrefill prefill;
    if (!run.Start(false) || !prefill.Run(run.Server.Port(), k, 8, options.Window, options.Stall)) {
        return Failed(std::move(row), "the entries could not be recorded");
    }
    ResetCounts();
    std::vector<std::unique_ptr<ZAVCheckingPeer>> peers;
    peers.push_back(std::make_unique<ZAVCheckingPeer>(&prefill.Scripts, false));
    const auto start = Clock::now();
    if (options.SyncRate > 0) {
        ReadListPaced(options, run.Server.Port(), options.SyncRate, *peers.front());
    } else {
        ZAVLoadCrew crew(1);
        crew.Add(peers.back().get());
        crew.Start(run.Server.Port(), 1);
        // The list streams without a pause; a stall without a frame means the rest is not
        // coming.
        WaitFor([&] { return ZAVCheckingPeer::CompleteCount.load() == 1; },
                [&] { return SumProgress(peers); }, options.Stall);
        crew.Stop();
    }
    const auto& peer = *peers.front();
    const int64_t missing = peer.Missing();
    row.Add("received", static_cast<double>(peer.Received));
    row.Add("missed", static_cast<double>(missing));
    row.Add("time_ms", peer.Received > 0 ? Milliseconds(peer.LastAt - start) : std::nan(""));
    row.Add("per_entry_us", peer.Received > 0 ? Milliseconds(peer.LastAt - start) * 1000 /
                                                    static_cast<double>(peer.Received)
                                              : std::nan(""));
    row.Add("pending_B_per_entry", PendingListBytesPerEntry(options, run, k));
    row.Passed = peer.Greeted && missing == 0 && peer.OutOfOrder == 0 && peer.WrongText == 0;
    if (missing > 0) {
        row.Note = "K=" + std::to_string(k) + ": " + std::to_string(missing) +
                   " entries never reached the new connection";
    }
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

/// C connections that connect and subscribe; the time until all are greeted and subscribed.
/// At once, every connect starts together; paced, each of the crew's threads keeps one
/// connection in flight, so that the server's accept queue (its listen backlog) never
/// overflows. With idle, also the server's memory and processor use while they sit idle.
ZAVLoadRow RunConnections(const ZAVLoadOptions& options, int64_t c, bool idle, bool paced) {
    ZAVLoadRow row = NewRow(idle ? "idle" : "storm", "C", static_cast<double>(c));
    row.Add("paced", paced ? 1 : 0);
    ZAVLoadRun run(options);
    if (!run.Start(true)) {
        return Failed(std::move(row), "server or marker did not start");
    }
    const auto before = run.Server.ResidentBytes().value_or(0);
    std::vector<std::unique_ptr<ZAVSubscribingPeer>> peers;
    ZAVLoadCrew crew(options.Threads);
    for (int64_t i = 0; i < c; ++i) {
        peers.push_back(std::make_unique<ZAVSubscribingPeer>());
        crew.Add(peers.back().get());
    }
    const auto start = Clock::now();
    crew.Start(run.Server.Port(), paced ? 1 : 0);
    // Connects refused by a full accept queue are retried by the system after 1, 3, 7, 15 s
    // and so on, so a storm at once may stand still for a while and still come through.
    const bool all =
        WaitFor([&] { return ZAVSubscribingPeer::SubscribedCount.load() == c; },
                [] { return ZAVSubscribingPeer::SubscribedCount.load(); },
                paced ? options.Stall * 2 : options.StormLimit, paced ? 600s : options.StormLimit);
    if (idle) {
        // Let the accept path settle, then nothing happens for the measured while.
        std::this_thread::sleep_for(500ms);
        const auto resident = run.Server.ResidentBytes().value_or(0);
        const auto cpuBefore = run.Server.CpuSeconds().value_or(0);
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.IdleSeconds));
        const auto cpuAfter = run.Server.CpuSeconds().value_or(0);
        const double idleWall = Seconds(Clock::now() - idleStart);
        row.Add("rss_before_mib", static_cast<double>(before) / 1048576.0);
        row.Add("rss_mib", static_cast<double>(resident) / 1048576.0);
        const int64_t open = ZAVSubscribingPeer::SubscribedCount.load();
        row.Add("open", static_cast<double>(open));
        row.Add("kib_per_connection", static_cast<double>(resident - before) / 1024.0 /
                                          static_cast<double>(std::max<int64_t>(1, open)));
        row.Add("cpu_percent", (cpuAfter - cpuBefore) / idleWall * 100.0);
    }
    crew.Stop();
    int64_t greeted = 0;
    int64_t subscribed = 0;
    int64_t closed = 0;
    auto lastGreeted = start;
    auto lastSubscribed = start;
    for (const auto& peer : peers) {
        greeted += peer->Greeted;
        subscribed += peer->Subscribed;
        closed += peer->Closed;
        if (peer->Greeted) {
            lastGreeted = std::max(lastGreeted, peer->GreetedAt);
        }
        if (peer->Subscribed) {
            lastSubscribed = std::max(lastSubscribed, peer->SubscribedAt);
        }
    }
    if (!idle) {
        row.Add("greeted", static_cast<double>(greeted));
        row.Add("subscribed", static_cast<double>(subscribed));
        row.Add("all_greeted_s", Seconds(lastGreeted - start));
        row.Add("all_subscribed_s", Seconds(lastSubscribed - start));
    }
    row.Add("failed", static_cast<double>(crew.FailedConnects() + closed));
    // A connection the server closed or never served is a fault; one still waiting for the
    // system's next connect attempt after a storm at once is a figure (the listen backlog's).
    row.Passed = closed == 0 && crew.FailedConnects() == 0 && (all || !paced);
    if (subscribed < c) {
        row.Note = std::to_string(c - subscribed) + " of " + std::to_string(c) +
                   " connections were not subscribed within " +
                   std::to_string(Seconds(Clock::now() - start)) + " s";
    }
    crew.CloseAll();
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

/// E endpoints come back at once after a restart: each connects, subscribes and announces S
/// sources. The figure is the time until every one of them holds the whole registry (its own
/// sources and everybody else's), whether by the list or by relays.
ZAVLoadRow RunRestart(const ZAVLoadOptions& options, int64_t e) {
    ZAVLoadRow row = NewRow("restart", "E", static_cast<double>(e));
    row.Add("S", static_cast<double>(options.RestartS));
    ZAVLoadRun run(options);
    if (!run.Start(false)) {
        return Failed(std::move(row), "the server did not start");
    }
    std::vector<ZAVPublisherScript> scripts;
    for (int64_t p = 0; p < e; ++p) {
        scripts.push_back(ZAVPublisherScript::Make(static_cast<int>(p), options.RestartS, false));
    }
    std::vector<std::unique_ptr<ZAVRestartPeer>> peers;
    ZAVLoadCrew crew(options.Threads);
    for (int64_t p = 0; p < e; ++p) {
        peers.push_back(std::make_unique<ZAVRestartPeer>(&scripts, static_cast<int>(p)));
        crew.Add(peers.back().get());
    }
    const auto start = Clock::now();
    crew.Start(run.Server.Port());
    const bool complete =
        WaitFor([&] { return ZAVRestartPeer::CompleteCount.load() == e; },
                [&] { return SumProgress(peers); }, options.Stall, options.RestartLimit);
    crew.Stop();
    int64_t held = 0;
    int64_t duplicates = 0;
    int64_t wrong = 0;
    int64_t closed = 0;
    int64_t completeCount = 0;
    auto lastGreeted = start;
    auto lastComplete = start;
    for (const auto& peer : peers) {
        held += peer->Held;
        duplicates += peer->Duplicates;
        wrong += peer->WrongText + peer->Unexpected;
        closed += peer->Closed;
        if (peer->Greeted) {
            lastGreeted = std::max(lastGreeted, peer->GreetedAt);
        }
        if (peer->Complete()) {
            ++completeCount;
            lastComplete = std::max(lastComplete, peer->CompleteAt);
        }
    }
    const int64_t owed = e * e * options.RestartS;
    row.Add("all_greeted_s", Seconds(lastGreeted - start));
    row.Add("complete", static_cast<double>(completeCount));
    row.Add("all_complete_s", complete ? Seconds(lastComplete - start) : std::nan(""));
    row.Add("missing", static_cast<double>(owed - held));
    row.Add("duplicates", static_cast<double>(duplicates));
    row.Add("wrong_text", static_cast<double>(wrong));
    row.Passed = complete && wrong == 0 && closed == 0 && crew.FailedConnects() == 0;
    if (!complete) {
        row.Note = std::to_string(e - completeCount) + " of " + std::to_string(e) +
                   " endpoints did not hold the whole registry within " +
                   std::to_string(Seconds(Clock::now() - start)) + " s (" +
                   std::to_string(owed - held) + " entries missing)";
    }
    crew.CloseAll();
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

ZAVLoadRow RunScale(const ZAVLoadOptions& options, int64_t entries) {
    ZAVLoadRow row = NewRow("scale", "entries", static_cast<double>(entries));
    ZAVLoadRun run(options);
    ZAVPrefill prefill;
    ZAVTestClient probe;
    if (!run.Start(false) ||
        !prefill.Run(run.Server.Port(), entries, 8, options.Window, options.Stall) ||
        !probe.Connect("127.0.0.1", run.Server.Port()) || !probe.Subscribe()) {
        return Failed(std::move(row), "the entries could not be recorded");
    }
    // The greeting and the list come first; they end when the line goes quiet.
    while (probe.ReadFrame(300ms)) {
    }
    std::vector<double> adds;
    std::vector<double> removes;
    bool allSeen = true;
    auto timeRelay = [&](const std::string& frame, const std::string& relay) {
        const auto sentAt = Clock::now();
        probe.SendRaw(frame);
        while (auto text = probe.ReadText(5s)) {
            if (*text == relay) {
                return Milliseconds(Clock::now() - sentAt) * 1000.0;
            }
        }
        allSeen = false;
        return std::nan("");
    };
    for (int r = 0; r < options.ScaleRounds && allSeen; ++r) {
        const std::string name = "LOADX (R" + std::to_string(r) + ")";
        adds.push_back(
            timeRelay(AnnounceFrame(name), RelayText(name, SourcePort, LoopbackAddress, false)));
        removes.push_back(
            timeRelay(WithdrawFrame(name), RelayText(name, SourcePort, LoopbackAddress, true)));
    }
    std::sort(adds.begin(), adds.end());
    std::sort(removes.begin(), removes.end());
    row.Add("rounds", static_cast<double>(adds.size()));
    row.Add("announce_p50_us", Percentile(adds, 0.5));
    row.Add("announce_p90_us", Percentile(adds, 0.9));
    row.Add("withdraw_p50_us", Percentile(removes, 0.5));
    row.Add("withdraw_p90_us", Percentile(removes, 0.9));
    row.Passed = allSeen;
    probe.Close();
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

/// One peer announces k sources in a single write, as a device with many outputs does when it
/// connects; a subscriber checks that every one is relayed, in order, and how long they took.
ZAVLoadRow RunBurst(const ZAVLoadOptions& options, int64_t k) {
    ZAVLoadRow row = NewRow("burst", "K", static_cast<double>(k));
    ZAVLoadRun run(options);
    ZAVTestClient device;
    if (!run.Start(true) || !device.Connect("127.0.0.1", run.Server.Port())) {
        return Failed(std::move(row), "server or marker did not start");
    }
    std::vector<ZAVPublisherScript> scripts{ZAVPublisherScript::Make(0, k, false)};
    std::vector<std::unique_ptr<ZAVCheckingPeer>> subscribers;
    ZAVLoadCrew crew(1);
    const bool ready = StartSubscribers(options, run, 1, scripts, false, subscribers, crew);
    std::string burst;
    for (const auto& frame : scripts[0].Frames) {
        burst += frame;
    }
    const auto start = Clock::now();
    const bool written = ready && device.SendRaw(burst);
    const auto writtenAt = Clock::now();
    const bool complete =
        written && WaitFor([&] { return ZAVCheckingPeer::CompleteCount.load() == 1; },
                           [&] { return SumProgress(subscribers); }, options.Stall);
    crew.Stop();
    const auto& peer = *subscribers.front();
    row.Add("received", static_cast<double>(peer.Received));
    row.Add("lost", static_cast<double>(peer.Missing()));
    row.Add("write_ms", Milliseconds(writtenAt - start));
    row.Add("all_relayed_ms", peer.Received > 0 ? Milliseconds(peer.LastAt - start) : std::nan(""));
    row.Add("per_source_us", peer.Received > 0 ? Milliseconds(peer.LastAt - start) * 1000 /
                                                     static_cast<double>(peer.Received)
                                               : std::nan(""));
    row.Passed = ready && complete && peer.Missing() == 0 && peer.OutOfOrder == 0 &&
                 peer.WrongText == 0 && peer.Unexpected == 0;
    if (!ready) {
        row.Note = "the subscriber was not subscribed";
    }
    device.Close();
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

/// A peer accepted first writes texts as fast as the server takes them, while paced publishers
/// announce beside it; the latency from each paced announcement to its relay.
ZAVLoadRow RunFlood(const ZAVLoadOptions& options) {
    ZAVLoadRow row;
    row.Scenario = "flood";
    const int publishers = std::max(1, options.FloodPaced);
    const int64_t sources = options.FloodSources;
    row.Add("paced", publishers);
    row.Add("interval_ms", options.FloodIntervalMs);
    ZAVLoadRun run(options);
    ZAVTestClient flooding;
    if (!run.Start(true) || !flooding.Connect("127.0.0.1", run.Server.Port())) {
        return Failed(std::move(row), "server or marker did not start");
    }
    std::vector<ZAVPublisherScript> scripts;
    std::vector<std::unique_ptr<ZAVTestClient>> paced;
    for (int p = 0; p < publishers; ++p) {
        scripts.push_back(ZAVPublisherScript::Make(p, sources, false));
        paced.push_back(std::make_unique<ZAVTestClient>());
        if (!paced.back()->Connect("127.0.0.1", run.Server.Port())) {
            return Failed(std::move(row), "a paced publisher could not connect");
        }
    }
    std::vector<std::unique_ptr<ZAVCheckingPeer>> subscribers;
    ZAVLoadCrew crew(1);
    const bool ready = StartSubscribers(options, run, 1, scripts, true, subscribers, crew);

    const auto floodStart = Clock::now();
    ZAVFloodingPeer flood(flooding);
    // The flood is on once far more has gone out than the server's buffers for it hold. The
    // server takes it in steps of its receive buffer, so its rate is measured over the whole.
    WaitFor([&] { return flood.Written() >= 4 * 1048576 || flood.Ended(); },
            [&] { return flood.Written(); }, options.Stall);
    const auto start = Clock::now();
    // An absolute schedule, the publishers spread evenly over each interval.
    std::vector<std::vector<Clock::time_point>> sent(
        static_cast<size_t>(publishers),
        std::vector<Clock::time_point>(static_cast<size_t>(sources)));
    const auto interval = std::chrono::milliseconds(std::max(1, options.FloodIntervalMs));
    for (int64_t k = 0; ready && k < sources; ++k) {
        for (int p = 0; p < publishers; ++p) {
            std::this_thread::sleep_until(start + interval * k + interval * p / publishers);
            sent[static_cast<size_t>(p)][static_cast<size_t>(k)] = Clock::now();
            paced[static_cast<size_t>(p)]->SendRaw(
                scripts[static_cast<size_t>(p)].Frames[static_cast<size_t>(k)]);
        }
    }
    const bool complete =
        ready && WaitFor([&] { return ZAVCheckingPeer::CompleteCount.load() == 1; },
                         [&] { return SumProgress(subscribers); }, options.Stall);
    const double floodSeconds = Seconds(Clock::now() - floodStart);
    const int64_t floodBytes = flood.Written();
    const bool floodEnded = flood.Ended();
    flood.Stop();
    crew.Stop();

    const auto& peer = *subscribers.front();
    std::vector<double> samples;
    for (int p = 0; p < publishers; ++p) {
        for (int64_t k = 0; k < sources; ++k) {
            const auto at = peer.Times[static_cast<size_t>(p)][static_cast<size_t>(k)];
            if (at != Clock::time_point{}) {
                samples.push_back(
                    Milliseconds(at - sent[static_cast<size_t>(p)][static_cast<size_t>(k)]));
            }
        }
    }
    std::sort(samples.begin(), samples.end());
    row.Add("samples", static_cast<double>(samples.size()));
    row.Add("p50_ms", Percentile(samples, 0.50));
    row.Add("p99_ms", Percentile(samples, 0.99));
    row.Add("max_ms", samples.empty() ? std::nan("") : samples.back());
    row.Add("lost", static_cast<double>(peer.Missing()));
    row.Add("flood_mib_per_s", static_cast<double>(floodBytes) / 1048576.0 / floodSeconds);
    row.Passed = ready && complete && peer.Missing() == 0 && peer.OutOfOrder == 0 &&
                 peer.WrongText == 0 && peer.Unexpected == 0;
    if (floodEnded) {
        row.Note = "the server ended the flooding connection";
    }
    row.Passed = run.Server.Stop() && row.Passed;
    return row;
}

std::vector<int64_t> ParseList(const std::string& text) {
    std::vector<int64_t> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        values.push_back(std::stoll(item));
    }
    return values;
}

std::vector<std::string> ParseNames(const std::string& text) {
    std::vector<std::string> names;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        names.push_back(item);
    }
    return names;
}

bool ParseOptions(int argc, char** argv, ZAVLoadOptions& o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --smoke sets the small sizes first, so that sizes given beside it still win.
    if (std::find(args.begin(), args.end(), "--smoke") != args.end()) {
        o.Smoke();
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--smoke") {
            continue;
        }
        if (i + 1 >= args.size()) {
            std::cerr << "missing value after " << a << "\n";
            return false;
        }
        const std::string& v = args[++i];
        if (a == "--server")
            o.Server = v;
        else if (a == "--storage")
            o.Storage = v;
        else if (a == "--scenarios")
            o.Scenarios = ParseNames(v);
        else if (a == "--json")
            o.Json = v;
        else if (a == "--threads")
            o.Threads = std::stoi(v);
        else if (a == "--fanout-n")
            o.FanoutN = ParseList(v);
        else if (a == "--publishers")
            o.Publishers = std::stoi(v);
        else if (a == "--sources")
            o.Sources = std::stoll(v);
        else if (a == "--window")
            o.Window = std::stoi(v);
        else if (a == "--latency-n")
            o.LatencyN = std::stoll(v);
        else if (a == "--latency-rate")
            o.LatencyRate = std::stoll(v);
        else if (a == "--latency-seconds")
            o.LatencySeconds = std::stod(v);
        else if (a == "--sync-k")
            o.SyncK = ParseList(v);
        else if (a == "--sync-rate")
            o.SyncRate = std::stoll(v);
        else if (a == "--sync-pending")
            o.SyncPending = std::stoll(v);
        else if (a == "--storm-c")
            o.StormC = ParseList(v);
        else if (a == "--storm-limit-ms")
            o.StormLimit = std::chrono::milliseconds(std::stoll(v));
        else if (a == "--storm-paced")
            o.StormPaced = v != "0";
        else if (a == "--idle-c")
            o.IdleC = std::stoll(v);
        else if (a == "--idle-seconds")
            o.IdleSeconds = std::stod(v);
        else if (a == "--scale-e")
            o.ScaleE = ParseList(v);
        else if (a == "--scale-rounds")
            o.ScaleRounds = std::stoi(v);
        else if (a == "--burst-k")
            o.BurstK = ParseList(v);
        else if (a == "--flood-paced")
            o.FloodPaced = std::stoi(v);
        else if (a == "--flood-sources")
            o.FloodSources = std::stoll(v);
        else if (a == "--flood-interval-ms")
            o.FloodIntervalMs = std::stoi(v);
        else if (a == "--restart-e")
            o.RestartE = ParseList(v);
        else if (a == "--restart-limit-ms")
            o.RestartLimit = std::chrono::milliseconds(std::stoll(v));
        else if (a == "--restart-s")
            o.RestartS = std::max<int64_t>(1, std::stoll(v));
        else if (a == "--stall-ms")
            o.Stall = std::chrono::milliseconds(std::stoll(v));
        else {
            std::cerr << "unknown option " << a << "\n";
            return false;
        }
    }
    // A window past the server's queue of 60 texts would overflow it by design.
    o.Window = std::clamp(o.Window, 1, 60);
    return true;
}

std::string Today() {
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", std::localtime(&now));
    return text;
}

int Main(int argc, char** argv) {
    ZAVLoadOptions options;
#ifdef ZAV_SERVER_PATH
    options.Server = ZAV_SERVER_PATH;
#endif
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    if (options.Storage.empty()) {
        options.Storage = MakeStorageFolder();
    }
    std::signal(SIGPIPE, SIG_IGN);
    const rlim_t limit = RaiseDescriptorLimit();
    std::cout << "ZAVLoad " << Today() << ", server " << options.Server << "\n"
              << "descriptor limit " << limit
              << " (the tool and the server each need one per connection, and a few more)\n";

    std::vector<ZAVLoadRow> rows;
    std::map<std::string, std::vector<ZAVLoadRow>> tables;
    auto record = [&](ZAVLoadRow row) {
        rows.push_back(row);
        tables[row.Scenario].push_back(std::move(row));
    };
    for (const auto& scenario : options.Scenarios) {
        if (scenario == "fanout") {
            for (int64_t n : options.FanoutN) {
                record(RunFanout(options, n));
            }
        } else if (scenario == "latency") {
            record(RunLatency(options));
        } else if (scenario == "sync") {
            for (int64_t k : options.SyncK) {
                record(RunSync(options, k));
            }
        } else if (scenario == "storm" || scenario == "idle") {
            const bool idle = scenario == "idle";
            for (int64_t c : idle ? std::vector<int64_t>{options.IdleC} : options.StormC) {
                if (static_cast<rlim_t>(c) + 64 > limit) {
                    std::cout << scenario << " C=" << c << " needs a descriptor limit of at least "
                              << c + 64 << " in the tool and the server\n";
                }
                // Idle connections arrive paced: what is measured is their upkeep.
                record(RunConnections(options, c, idle, idle));
                if (!idle && options.StormPaced) {
                    record(RunConnections(options, c, false, true));
                }
            }
        } else if (scenario == "restart") {
            for (int64_t e : options.RestartE) {
                record(RunRestart(options, e));
            }
        } else if (scenario == "scale") {
            for (int64_t e : options.ScaleE) {
                record(RunScale(options, e));
            }
        } else if (scenario == "burst") {
            for (int64_t k : options.BurstK) {
                record(RunBurst(options, k));
            }
        } else if (scenario == "flood") {
            record(RunFlood(options));
        } else {
            std::cerr << "unknown scenario " << scenario << "\n";
            return 2;
        }
        if (tables.count(scenario) != 0) {
            PrintTable(std::cout, tables[scenario]);
        }
    }
    if (!options.Json.empty() && !WriteJson(options.Json, Today(), rows)) {
        std::cerr << "cannot write " << options.Json << "\n";
        return 2;
    }
    const bool passed =
        std::all_of(rows.begin(), rows.end(), [](const ZAVLoadRow& r) { return r.Passed; });
    std::cout << (passed ? "\nall runs passed\n" : "\nSOME RUNS FAILED\n");
    return passed ? 0 : 1;
}

} // namespace
} // namespace zav::load

int main(int argc, char** argv) {
    try {
        return zav::load::Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "ZAVLoad: " << e.what() << "\n";
        return 2;
    }
}
