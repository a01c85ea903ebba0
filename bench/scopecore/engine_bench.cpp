// Decoding and storing of streamed parts by the Oscilloscope engine against
// a plain copy of the same bytes. Parts of 2000 8-bit samples, both channels
// at the instrument's fastest rate (no averaging), the engine's default
// triggers and statistics on; the output goes into the channel files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "scopecore/engine/oscilloscope.h"

namespace {

constexpr int kPart = 2000;
// The instrument's fastest real-time stream, in samples (bytes) per second.
constexpr double kRealTimeRate = 400000.0;

std::vector<uint8_t> part() {
    std::vector<uint8_t> v(kPart);
    for (int i = 0; i < kPart; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(128 + 100 * ((i * 37) % 17 - 8) / 8);
    return v;
}

void BM_Memcpy(benchmark::State& state) {
    const auto bytes = part();
    std::vector<uint8_t> target(bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPart);
}

void BM_DecodeStore(benchmark::State& state) {
    using namespace scopecore::engine;
    // A ring of 10 million samples per channel: it wraps during the run.
    Oscilloscope osc(EngineFileSizes{80000000, 100000});
    const uint8_t erased[512] = {};
    osc.SetDevice(DeviceFamily{"orvx2", "orvx2"}, erased);
    osc.SetChannelOnOff(kChannelB, true);
    osc.SetSamplingFrequency(kRealTimeRate / 2);
    osc.SetPipeMode(true);
    osc.CreateStreamingFiles();
    osc.SetupStreaming();
    if (osc.GetAveragingFactor() != 1 || !osc.GetChannelFile(0) || !osc.GetChannelFile(1)) {
        state.SkipWithError("cannot set the engine up");
        return;
    }
    const auto bytes = part();
    for (auto _ : state) {
        if (osc.DecodeData(bytes.data(), kPart) != kPart / 2) state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(state.iterations() * kPart);
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/scopecore-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("SCOPECORE_TRACELOG", "none", 1);

    scope_bench::Session session("engine", &argc, &argv);
    benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->MinTime(session.minTime(0.5));
    benchmark::RegisterBenchmark("BM_DecodeStore", BM_DecodeStore)->MinTime(session.minTime(1.0));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session.run();
    rmdir(dir);

    // One core's work, so CPU time: the wall clock of a shared build machine
    // also counts the other programs' turns.
    const scope_bench::Stat copy = session.cpuTime("BM_Memcpy");
    const scope_bench::Stat decode = session.cpuTime("BM_DecodeStore");
    if (decode.valid()) {
        // Seconds of the fastest stream that one second of one core decodes
        // and stores.
        const double multiple = kPart / decode.median / kRealTimeRate;
        char detail[160] = "";
        if (copy.valid())
            std::snprintf(detail, sizeof detail,
                          "%.0f MB/s; memcpy of the same bytes %.0fx faster (%s vs %s per part)",
                          kPart / decode.median / 1e6, decode.median / copy.median,
                          scope_bench::timeText(decode).c_str(),
                          scope_bench::timeText(copy).c_str());
        session.ratio("Decode+store of both channels x the instrument's 400 kS/s", multiple,
                      scope_bench::Goal::AtLeast, 200, detail);
    }
    return 0;
}
