// Lines per second queued into TraceLog from two threads, against the plainest
// alternative: a std::vector of copied lines behind a std::mutex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tracelog/tracelog.h"

namespace {

// A typical diagnostic line of ScopeCore.
const std::u16string kLine =
    u"ScopeDevice::ReadBlock: short reply, got 412 of 512 bytes  -  ReadBlock in "
    u"device.cpp:218\r\n";

constexpr int64_t kLinesPerThread = 200000;  // bounded: nothing is drained during a run

TraceLog* gLog = nullptr;

void openLog(const benchmark::State&) {
    GetInterface(&gLog);
}
void closeLog(const benchmark::State&) {
    FreeInterface(&gLog);
}

void BM_TraceLogQueue(benchmark::State& state) {
    for (auto _ : state) gLog->table->Message(gLog, kLine.c_str());
    state.SetItemsProcessed(state.iterations());
}

std::mutex gMutex;
std::vector<std::u16string> gLines;

void clearLines(const benchmark::State&) {
    std::vector<std::u16string>().swap(gLines);
}

void BM_MutexVectorPush(benchmark::State& state) {
    for (auto _ : state) {
        std::lock_guard guard(gMutex);
        gLines.push_back(kLine);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TraceLogQueue)
    ->Threads(2)
    ->Iterations(kLinesPerThread)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true)
    ->Setup(openLog)
    ->Teardown(closeLog);
BENCHMARK(BM_MutexVectorPush)
    ->Threads(2)
    ->Iterations(kLinesPerThread)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true)
    ->Setup(clearLines)
    ->Teardown(clearLines);

// Keeps the median rate of each benchmark for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double tracelog = reporter.rates["BM_TraceLogQueue"];
    const double baseline = reporter.rates["BM_MutexVectorPush"];
    if (tracelog > 0 && baseline > 0) {
        std::printf("TraceLog: %.0f lines/s, mutex+vector: %.0f lines/s (2 threads)\n", tracelog,
                    baseline);
        std::printf("ratio: %.3f\n", tracelog / baseline);
    }
    return 0;
}
