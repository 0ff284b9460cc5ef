#include "ZAVLogging.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

// Logs into a temporary storage folder for the run and removes it afterwards. Set up during
// static initialisation, before any thread exists, so that setenv races with nothing.
struct TemporaryStorage {
    std::string path;
    TemporaryStorage() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zavlogging-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
            ::setenv("ZAV_STORAGE_PATH", path.c_str(), 1);
        }
    }
    ~TemporaryStorage() {
        zav::ZAVLogging::Flush();
        std::error_code ec;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ec);
        }
    }
} storage;

void BM_Write(benchmark::State& state) {
    const std::string message = "AddConnection: [::ffff:127.0.0.1]:51234";
    for (auto _ : state) {
        zav::ZAVLogging::Write(message, "ZAVSend.OnAccept");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Drained between runs, so that one run's backlog does not slow the next.
        zav::ZAVLogging::Flush(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_Write)->Threads(1)->Threads(8)->UseRealTime();

void BM_FormatLine(benchmark::State& state) {
    std::tm t{};
    t.tm_year = 127;
    t.tm_mon = 1;
    t.tm_mday = 1;
    t.tm_hour = 9;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            zav::ZAVLogging::FormatLine(t, "ZAVSend.OnAccept", "AddConnection: [::1]:51234"));
    }
}
BENCHMARK(BM_FormatLine);

} // namespace

BENCHMARK_MAIN();
