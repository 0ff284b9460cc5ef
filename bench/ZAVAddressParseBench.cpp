// The registry's work per announcement or withdrawal before any relay: the text is read into an
// address record, and the relay's text is written from it. One run of the registry thread takes
// both for every change it relays, so their cost bounds the changes per second it can relay to
// a few subscribers.

#include "ZAVAddress.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// An announcement as endpoints write it: one line, a full name with a long source name, a port,
// and no addresses (the registry takes the connection's own).
std::string Announcement(bool removed) {
    std::string text = "<ZAVAddress><Name>LOADGEN-07 (";
    text.append(120, 'x');
    text += ")</Name><Port>5961</Port>";
    if (removed) {
        text += "<Removed>true</Removed>";
    }
    text += "</ZAVAddress>";
    return text;
}

void ReadAnnouncement(benchmark::State& state) {
    const std::string text = Announcement(state.range(0) != 0);
    for (auto _ : state) {
        auto record = zav::ZAVAddress::FromXML(text);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadAnnouncement)->Arg(0)->Arg(1);

void WriteRelay(benchmark::State& state) {
    auto record = zav::ZAVAddress::FromXML(Announcement(false));
    record->AddAddress(*zav::ZAVIPAddress::TryParse("127.0.0.1"));
    for (auto _ : state) {
        std::string xml = record->ToXML();
        benchmark::DoNotOptimize(xml);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WriteRelay);

} // namespace

BENCHMARK_MAIN();
