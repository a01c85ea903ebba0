// Lines per second queued into TraceLog from two threads, against the plainest
// alternative: a std::vector of copied lines behind a std::mutex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_report.h"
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

}  // namespace

int main(int argc, char** argv) {
    scope_bench::Session session("tracelog", &argc, &argv);
    // Wall-clock time of both threads together: contention is the point.
    benchmark::RegisterBenchmark("BM_TraceLogQueue", BM_TraceLogQueue)
        ->Threads(2)
        ->Iterations(session.iterations(kLinesPerThread))
        ->UseRealTime()
        ->Setup(openLog)
        ->Teardown(closeLog);
    benchmark::RegisterBenchmark("BM_MutexVectorPush", BM_MutexVectorPush)
        ->Threads(2)
        ->Iterations(session.iterations(kLinesPerThread))
        ->UseRealTime()
        ->Setup(clearLines)
        ->Teardown(clearLines);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session.run();

    const scope_bench::Stat tracelog = session.counter("BM_TraceLogQueue", "items_per_second");
    const scope_bench::Stat baseline = session.counter("BM_MutexVectorPush", "items_per_second");
    if (tracelog.valid() && baseline.valid()) {
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      "TraceLog %.0f lines/s (±%.0f%%), mutex+vector %.0f lines/s (±%.0f%%), "
                      "2 threads",
                      tracelog.median, 100 * tracelog.spread(), baseline.median,
                      100 * baseline.spread());
        // The log sits on ScopeCore's error paths: queueing a line should cost
        // no more than the plainest locked container.
        session.ratio("TraceLog queue rate / mutex+vector rate", tracelog.median / baseline.median,
                      scope_bench::Goal::AtLeast, 1.0, detail);
    }
    return 0;
}
