// How fast the virtual instrument generates its analog stream, against the
// instrument's top aggregate rate (400 kS/s) and against plain memory copies
// of the same byte count, all measured in this run on one core. Accelerated
// tests stay cheap only while generation runs far ahead of real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulator/analog/analog.h"

namespace {

constexpr double kTopRate = 400000.0;  // samples per second, both channels together
constexpr double kSlice = 0.05;        // virtual seconds generated per iteration

sim::AcquisitionRequest streamRequest(bool eightBit) {
    // orv25 at its top rate: 400 kS/s aggregate, channels A and B interleaved,
    // 1 V/div on A and 2 V/div on B, both inputs open.
    sim::AcquisitionRequest r;
    r.value = 40000;  // tens of Hz
    r.index = 3;
    r.payload = {static_cast<uint8_t>(0x80 | (eightBit ? 0x01 : 0)),
                 0x2C,
                 104,
                 8,
                 8,
                 9,
                 1,
                 1,
                 (5 << 4) | 8,
                 0x50,
                 8,
                 9};
    return r;
}

void configure(sim::AnalogFrontEnd& fe, const char* a, const char* b) {
    fe.setDevice("orv25", {});
    fe.setSource(0, sim::makeSignalSource(nlohmann::json::parse(a)));
    fe.setSource(1, sim::makeSignalSource(nlohmann::json::parse(b)));
}

const char* kDemoA = R"({"type":"sine","frequency":1000,"amplitude":2})";
const char* kDemoB = R"({"type":"square","frequency":250,"amplitude":1})";
const char* kNoisyA = R"({"type":"sum","parts":[{"type":"sine","frequency":1000,"amplitude":2},
                         {"type":"noise","amplitude":0.05,"seed":7}]})";
const char* kNoisyB = R"({"type":"sum","parts":[{"type":"triangle","frequency":333,"amplitude":1},
                         {"type":"sawtooth","frequency":50,"amplitude":0.5}]})";

void generate(benchmark::State& state, bool eightBit, const char* a, const char* b) {
    sim::AnalogFrontEnd fe;
    configure(fe, a, b);
    fe.start(streamRequest(eightBit), 0.0);
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    double now = 0.0;
    int64_t bytes = 0;
    for (auto _ : state) {
        now += kSlice;
        out.clear();
        fe.produce(now, out);
        bytes += static_cast<int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    const double samples = eightBit ? static_cast<double>(bytes) : bytes / 5.0 * 4.0;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.SetBytesProcessed(bytes);
}

void BM_Stream10BitDemo(benchmark::State& s) {
    generate(s, false, kDemoA, kDemoB);
}
void BM_Stream8BitDemo(benchmark::State& s) {
    generate(s, true, kDemoA, kDemoB);
}
void BM_Stream10BitRich(benchmark::State& s) {
    generate(s, false, kNoisyA, kNoisyB);
}

// Baseline: moving the bytes one slice of the stream occupies.
void BM_MemcpySameBytes(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(kTopRate * kSlice / 4 * 5);
    std::vector<uint8_t> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        src[0] = static_cast<uint8_t>(src[0] + 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}

BENCHMARK(BM_Stream10BitDemo);
BENCHMARK(BM_Stream8BitDemo);
BENCHMARK(BM_Stream10BitRich);
BENCHMARK(BM_MemcpySameBytes);

// Keeps the rates of this run so that the ratios can be printed at the end.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto items = run.counters.find("items_per_second");
            const auto bytes = run.counters.find("bytes_per_second");
            rates[run.benchmark_name()] = {items == run.counters.end() ? 0.0 : items->second.value,
                                           bytes == run.counters.end() ? 0.0 : bytes->second.value};
        }
    }
    struct Rates {
        double items;
        double bytes;
    };
    std::map<std::string, Rates> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const auto copy = recorder.rates.find("BM_MemcpySameBytes");
    for (const auto& [name, r] : recorder.rates) {
        if (name == "BM_MemcpySameBytes" || r.items <= 0) continue;
        const double vsTop = r.items / kTopRate;
        std::printf("ratio: %s %.1fx the instrument's 400 kS/s (goal 50x)", name.c_str(), vsTop);
        if (copy != recorder.rates.end() && copy->second.bytes > 0)
            std::printf(", %.4f of memcpy of the same bytes", r.bytes / copy->second.bytes);
        std::printf("\n");
    }
    return 0;
}
